/*
 * Checks the configuration loader from end to end: built-in defaults, laying a TOML file over
 * them, parse errors that name line and column, the order of validation rules, the duration
 * grammar behind trash_period, provider settings filled from the environment, loading an
 * environment file, command-line overrides and resolving the memory budget. The ConfigTest fixture
 * gives each test a fresh temporary directory as HOME, with XDG_CONFIG_HOME pointed at its xdg
 * subdirectory. It records the earlier values so TearDown can restore or unset them and then
 * delete the directory. Tests that change further variables register them with saveEnv first. Most
 * checks compare exact error messages, so rewording a message in the config code means updating
 * the strings here.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace kelmor;
using namespace std::chrono_literals;

namespace {

// A temporary directory with HOME and XDG_CONFIG_HOME pointed at it.
class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
  // string literal.
  void SetUp() override {
    char tmpl[] = "/tmp/kelmor-config-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // Both variables are saved before they are overwritten; saving afterwards would make TearDown
    // restore the temporary values.
    saveEnv("HOME");
    saveEnv("XDG_CONFIG_HOME");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
  }
  // Puts back every variable saved during the test. One that had a value gets it again and one
  // that was unset is unset again, so later tests see the process environment unchanged.
  void TearDown() override {
    for (auto& [name, value] : saved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(dir);
  }
  // Records the current value, or nullopt when the variable is unset. It must be called before the
  // test changes the variable.
  void saveEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Writes text under the temporary directory, creating parent directories such as xdg/kelmor
  // first. An existing file is overwritten, and the full path is returned.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace

TEST_F(ConfigTest, MissingDefaultFileGivesDefaults) {
  // An empty path means the default location. No file exists there yet, so Load returns the
  // built-in defaults, and those defaults also pass Validate.
  auto cfg = config::Load("");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->archive.prefix, "kelmor");
  EXPECT_EQ(cfg->archive.compression, "xz");
  EXPECT_EQ(cfg->archive.level, 6);
  EXPECT_EQ(cfg->archive.mode, "auto");
  EXPECT_EQ(cfg->workers.hash, 4);
  EXPECT_EQ(cfg->workers.transfer, 4);
  EXPECT_EQ(cfg->backup.trashPeriod, "24h");
  EXPECT_EQ(cfg->aws.kind, "aws");
  EXPECT_EQ(cfg->b2.kind, "b2");
  EXPECT_TRUE(cfg->catalog.encrypted);
  EXPECT_EQ(cfg->catalog.prefix, "kelmor/v2");
  EXPECT_EQ(cfg->cold.days, 3);
  EXPECT_EQ(cfg->cold.tier, "Bulk");
  EXPECT_TRUE(cfg->memory.max.empty());
  EXPECT_TRUE(config::Validate(*cfg).has_value());

  // A named file must exist.
  auto missing = config::Load(dir + "/nope.toml");
  // Unlike the default path, an explicit path that does not exist is an error, and the message
  // carries the path.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir + "/nope.toml: no such file or directory");
}

TEST_F(ConfigTest, DefaultPathAndHomeExpansion) {
  // With XDG_CONFIG_HOME set, the default is <XDG_CONFIG_HOME>/kelmor/config.toml. Without it,
  // HOME/.config takes its place.
  EXPECT_EQ(*config::DefaultPath(), dir + "/xdg/kelmor/config.toml");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*config::DefaultPath(), dir + "/.config/kelmor/config.toml");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  // A relative XDG_CONFIG_HOME gives no default path at all, rather than one resolved against the
  // working directory.
  EXPECT_FALSE(config::DefaultPath().has_value());
  ::setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);

  write("xdg/kelmor/config.toml", "[archive]\ncompression = \"gzip\"\n");
  // Load("") now finds the file just written at the default path.
  EXPECT_EQ(config::Load("")->archive.compression, "gzip");
  write("other.toml", "[archive]\ncompression = \"bzip2\"\n");
  // A leading ~ in the path given to Load is expanded to HOME, which here is the temporary
  // directory.
  EXPECT_EQ(config::Load("~/other.toml")->archive.compression, "bzip2");
  EXPECT_EQ(*config::ExpandHome("~"), dir);
  // Only a bare ~ or a ~/ prefix is expanded. The ~user form and a ~ in the middle of a path are
  // returned as written.
  EXPECT_EQ(*config::ExpandHome("~user/x"), "~user/x");
  EXPECT_EQ(*config::ExpandHome("a/~/b"), "a/~/b");
}

TEST_F(ConfigTest, FileOverDefaults) {
  // The file holds unknown keys (unknown_top, archive.extra), which must be ignored, alongside a
  // value for each section. The [remotes.aws] table is a separate remote and leaves the top-level
  // [aws] alone.
  auto path = write("c.toml", R"(
unknown_top = 1
[archive]
prefix = "plov"
compression_level = 9
mode = ""
extra = "ignored"
[memory]
max = "512MiB"
[workers]
hash = 2
transfer = 8
[backup]
full_storage_class = "GLACIER"
incremental_storage_class = "STANDARD_IA"
trash_period = "0"
[aws]
kind = "b2"
bucket = "main"
region = "eu-west-1"
storage_class = "DEEP_ARCHIVE"
[b2]
bucket = "b"
endpoint = "s3.eu-central-003.backblazeb2.com"
[catalog]
encrypted = false
directory = "~/state"
prefix = "cat"
[cold]
days = 7
tier = "EXPEDITED"
[remotes.office]
kind = "aws"
bucket = "office-bucket"
endpoint = "http://127.0.0.1:9000"
allow_insecure_http = true
[remotes.aws]
kind = "aws"
bucket = "replacement"
)");
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->archive.prefix, "plov");
  // The file has no archive.compression key, so the default "xz" survives the overlay.
  EXPECT_EQ(cfg->archive.compression, "xz");  // absent: default kept
  EXPECT_EQ(cfg->archive.level, 9);
  EXPECT_EQ(cfg->archive.mode, "");  // present but empty: replaces the default
  EXPECT_EQ(cfg->memory.max, "512MiB");
  EXPECT_EQ(cfg->workers.hash, 2);
  EXPECT_EQ(cfg->workers.transfer, 8);
  EXPECT_EQ(cfg->backup.fullClass, "GLACIER");
  EXPECT_EQ(cfg->backup.incrementalClass, "STANDARD_IA");
  EXPECT_EQ(cfg->backup.trashPeriod, "0");
  // Provider fields compare in the order kind, bucket, region, endpoint, storage class. The file's
  // kind "b2" replaces the "aws" default of this section.
  EXPECT_EQ(cfg->aws, (config::Provider{"b2", "main", "eu-west-1", "", "DEEP_ARCHIVE"}));
  EXPECT_EQ(cfg->b2.endpoint, "s3.eu-central-003.backblazeb2.com");
  EXPECT_FALSE(cfg->catalog.encrypted);
  EXPECT_EQ(cfg->catalog.directory, "~/state");
  EXPECT_EQ(cfg->catalog.prefix, "cat");
  EXPECT_EQ(cfg->cold.days, 7);
  EXPECT_EQ(cfg->cold.tier, "EXPEDITED");
  // Exactly the two [remotes.*] tables become entries, keyed by the part after "remotes.".
  ASSERT_EQ(cfg->remotes.size(), 2u);
  EXPECT_EQ(cfg->remotes["office"],
            (config::Provider{"aws", "office-bucket", "", "http://127.0.0.1:9000", "", true}));
  EXPECT_EQ(cfg->remotes["aws"].bucket, "replacement");
  EXPECT_FALSE(cfg->remotes["aws"].allowInsecureHttp);  // absent: off
  // The empty mode is then rejected by validation.
  EXPECT_EQ(config::Validate(*cfg).error().message(),
            "config: archive mode must be auto, memory or stream");
}

// Each case must fail with a message that starts with want. Type errors point at the value: in
// "compression_level = \"9\"" there are 20 characters before the value, so the column is 21.
// Likewise "days = " has 7 characters before the value, giving column 8.
TEST_F(ConfigTest, ParseErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string want;  // prefix of the message
  } cases[] = {
      {"[archive]\ncompression = \"xz\"\nlevel = = 3\n", "config: parse TOML: line 3, column "},
      {"[archive\n", "config: parse TOML: line 1, column "},
      {"[archive]\n\n\ncompression_level = \"9\"\n",
       "config: parse TOML: line 4, column 21: archive.compression_level: expected integer, found "
       "string"},
      {"archive = 5\n",
       "config: parse TOML: line 1, column 11: archive: expected table, found integer"},
      {"[b2]\nallow_insecure_http = 1\n",
       "config: parse TOML: line 2, column 23: b2.allow_insecure_http: expected boolean, found "
       "integer"},
      {"[catalog]\nencrypted = \"yes\"\n",
       "config: parse TOML: line 2, column 13: catalog.encrypted: expected boolean, found string"},
      {"[cold]\ndays = 3000000000\n",
       "config: parse TOML: line 2, column 8: cold.days: 3000000000 out of range"},
      {"[remotes]\noffice = \"x\"\n",
       "config: parse TOML: line 2, column 10: remotes.office: expected table"},
      {"[remotes.office]\nbucket = 5\n",
       "config: parse TOML: line 2, column 10: remotes.office.bucket: expected string"},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same bad.toml, so no case can see an earlier file.
    auto cfg = config::Load(write("bad.toml", c.text));
    ASSERT_FALSE(cfg.has_value()) << c.text;
    EXPECT_TRUE(cfg.error().message().starts_with(c.want)) << c.text << "\n"
                                                           << cfg.error().message();
  }
}

// Each case starts from Defaults and changes some fields; an empty want means the result must be
// valid. The last two cases show that prefix is checked before compression and cold days, and
// compression level before cold days.
TEST(Validate, RulesInOrder) {
  struct Case {
    std::function<void(config::Config&)> change;
    std::string want;  // empty: valid
  } cases[] = {
      {[](auto&) {}, ""},
      {[](auto& c) { c.archive.prefix = "Kelmor"; }, "config: prefix must be kelmor or plov"},
      {[](auto& c) { c.archive.prefix = "plov"; }, ""},
      {[](auto& c) { c.archive.compression = "XZ"; },
       "config: compression must be xz, gzip or bzip2"},
      {[](auto& c) { c.archive.compression = "bzip2"; }, ""},
      {[](auto& c) { c.archive.level = 0; }, "config: compression level must be 1..9"},
      {[](auto& c) { c.archive.level = 10; }, "config: compression level must be 1..9"},
      {[](auto& c) { c.archive.mode = "Stream"; },
       "config: archive mode must be auto, memory or stream"},
      {[](auto& c) { c.workers.transfer = 0; }, "config: worker counts must be positive"},
      {[](auto& c) { c.workers.hash = -1; }, "config: worker counts must be positive"},
      {[](auto& c) { c.cold.tier = "EXPEDITED"; }, ""},
      {[](auto& c) { c.cold.tier = "fast"; }, "config: unsupported retrieval tier"},
      {[](auto& c) { c.cold.days = 0; }, "config: cold days must be positive"},
      {[](auto& c) { c.backup.trashPeriod = "500ms"; },
       "config: trash_period must be 0 or a duration of at least 1s, such as 24h"},
      // First failure wins.
      {[](auto& c) {
         c.cold.days = 0;
         c.archive.compression = "zstd";
         c.archive.prefix = "x";
       },
       "config: prefix must be kelmor or plov"},
      {[](auto& c) {
         c.cold.days = 0;
         c.archive.level = 11;
       },
       "config: compression level must be 1..9"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto cfg = config::Defaults();
    // std::function lets each case mutate the same fresh copy of the defaults.
    cases[i].change(cfg);
    auto st = config::Validate(cfg);
    if (cases[i].want.empty())
      EXPECT_TRUE(st.has_value()) << i << ": " << st.error().message();
    else
      EXPECT_EQ(st ? std::string("ok") : st.error().message(), cases[i].want) << i;
  }
}

// trash_period must be 0, bare or with a unit, or at least 1s. Parts are number-plus-unit pairs,
// for example "1h30m" is 3600s + 1800s = 90min and ".5m" is 30s. "1.000000001s" shows that
// nanosecond precision is kept. Bare non-zero numbers, unknown or upper-case units, inner spaces
// and negative values are refused. So is overflow: 9999999999h is about 3.6e22ns, beyond the
// roughly 9.2e18ns a signed 64-bit count holds.
TEST(TrashPeriod, DurationGrammar) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"24h", 24h},
      {"0", 0s},
      {"0s", 0s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"90s", 90s},
      {"1s", 1s},
      {"+2m", 2min},
      {"1m0.5s", 60500ms},
      {"2h45m30.5s", 2h + 45min + 30500ms},
      {".5m", 30s},
      {"1000ms", 1s},
      {"1.000000001s", 1000000001ns},
      {"500ms", std::nullopt},
      {"999999999ns", std::nullopt},
      {"-1h", std::nullopt},
      {"", std::nullopt},
      {"24", std::nullopt},
      {"h", std::nullopt},
      {"1d", std::nullopt},
      {".s", std::nullopt},
      {"1.5", std::nullopt},
      {"24H", std::nullopt},
      {"1h 30m", std::nullopt},
      {"9999999999h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto cfg = config::Defaults();
    cfg.backup.trashPeriod = c.text;
    // Every rejected form, whether too small or unparsable, yields the same message checked below.
    auto d = config::TrashPeriod(cfg);
    if (c.want) {
      ASSERT_TRUE(d.has_value()) << c.text;
      EXPECT_EQ(*d, *c.want) << c.text;
    } else {
      ASSERT_FALSE(d.has_value()) << c.text;
      EXPECT_EQ(d.error().message(),
                "config: trash_period must be 0 or a duration of at least 1s, such as 24h");
    }
  }
  // The grammar itself also takes small and negative durations and both micro signs.
  EXPECT_EQ(*config::ParseDuration("500ms"), 500ms);
  // ParseDuration allows a sign, and the 1s minimum belongs only to TrashPeriod: -1.5h is -90min.
  EXPECT_EQ(*config::ParseDuration("-1.5h"), -90min);
  EXPECT_EQ(*config::ParseDuration("3\xc2\xb5s"), 3us);
  EXPECT_EQ(*config::ParseDuration("3\xce\xbcs"), 3us);
  // Units can mix at any scale: 4us5ns is 4000ns + 5ns = 4005ns.
  EXPECT_EQ(*config::ParseDuration("4us5ns"), 4005ns);
  // A parse failure quotes the original text in its message.
  EXPECT_EQ(config::ParseDuration("1x").error().message(), "config: invalid duration \"1x\"");
}

TEST_F(ConfigTest, ProviderEnvironment) {
  // These variables are saved and unset so that settings from the machine running the tests cannot
  // change the expected values.
  for (const char* v : {"AWS_BUCKET_NAME", "AWS_REGION", "AWS_STORAGE_CLASS", "B2_BUCKET_NAME",
                        "B2_BUCKET_ENDPOINT"}) {
    saveEnv(v);
    ::unsetenv(v);
  }
  auto cfg = config::Defaults();
  // With nothing in the environment, aws gains region us-east-1 and storage class STANDARD, while
  // every b2 field except kind stays empty.
  config::ProviderEnv(cfg);
  EXPECT_EQ(cfg.aws, (config::Provider{"aws", "", "us-east-1", "", "STANDARD"}));
  EXPECT_EQ(cfg.b2, (config::Provider{"b2", "", "", "", ""}));

  ::setenv("AWS_BUCKET_NAME", "env-bucket", 1);
  ::setenv("AWS_REGION", "eu-west-1", 1);
  ::setenv("AWS_STORAGE_CLASS", "GLACIER_IR", 1);
  ::setenv("B2_BUCKET_NAME", "b2-bucket", 1);
  ::setenv("B2_BUCKET_ENDPOINT", "s3.eu-central-003.backblazeb2.com", 1);
  // The environment fills only fields that are still empty. The bucket and storage class come from
  // the variables, but a region already set keeps its value.
  cfg = config::Defaults();
  cfg.aws.region = "us-west-2";  // the file wins over AWS_REGION
  cfg.remotes["office"] = config::Provider{"aws", "", "", "", ""};
  config::ProviderEnv(cfg);
  EXPECT_EQ(cfg.aws, (config::Provider{"aws", "env-bucket", "us-west-2", "", "GLACIER_IR"}));
  EXPECT_EQ(cfg.b2, (config::Provider{"b2", "b2-bucket", "eu-central-003",
                                      "https://s3.eu-central-003.backblazeb2.com", ""}));
  // Named remotes are never filled from the environment, even when their fields are empty.
  EXPECT_EQ(cfg.remotes["office"], (config::Provider{"aws", "", "", "", ""}));

  struct Case {
    std::string endpoint, wantEndpoint, wantRegion;
  } cases[] = {
      {"localhost:9000", "https://localhost:9000", ""},
      {"https://s3.us-west-004.example.com", "https://s3.us-west-004.example.com", "us-west-004"},
      {"http://s3.us-west-004.example.com", "http://s3.us-west-004.example.com", "us-west-004"},
      {"a.b", "https://a.b", "b"},
  };
  ::unsetenv("B2_BUCKET_ENDPOINT");
  for (const auto& c : cases) {
    cfg = config::Defaults();
    cfg.b2.endpoint = c.endpoint;
    config::ProviderEnv(cfg);
    EXPECT_EQ(cfg.b2.endpoint, c.wantEndpoint) << c.endpoint;
    EXPECT_EQ(cfg.b2.region, c.wantRegion) << c.endpoint;
  }
}

TEST_F(ConfigTest, EnvironmentFile) {
  // Every variable the file may set is saved and cleared first. KELMOR_T_SET and KELMOR_T_EMPTY
  // are then preset to show that existing values, even empty ones, are not replaced.
  const char* names[] = {"KELMOR_T_A",     "KELMOR_T_B",     "KELMOR_T_C", "KELMOR_T_D",
                         "KELMOR_T_E",     "KELMOR_T_F",     "KELMOR_T_G", "KELMOR_T_SET",
                         "KELMOR_T_EMPTY", "KELMOR_T_AFTER", "KELMOR_T_H"};
  for (const char* n : names) {
    saveEnv(n);
    ::unsetenv(n);
  }
  ::setenv("KELMOR_T_SET", "from-shell", 1);
  ::setenv("KELMOR_T_EMPTY", "", 1);
  // Comment, blank and whitespace-only lines are skipped. The other lines cover an export prefix,
  // a CRLF ending, spaces around name and value, an '=' inside the value, backslashes, an empty
  // value, an export glued to the name and a last line without a newline.
  auto path = write("creds.env",
                    "# comment\n"
                    "\n"
                    "   \t\n"
                    "export KELMOR_T_A=\"eu-west-1\"\n"
                    "KELMOR_T_B='bar\"\r\n"
                    "  KELMOR_T_C = spaced value  \n"
                    "KELMOR_T_D=a=b\n"
                    "KELMOR_T_E=\"in\\\"ner\\\\\"\n"
                    "KELMOR_T_F=\n"
                    "KELMOR_T_SET=replaced\n"
                    "KELMOR_T_EMPTY=replaced\n"
                    "exportKELMOR_T_G=x\n"
                    "KELMOR_T_H=last-without-newline");
  // Env expands a leading ~ like Load does.
  auto st = config::Env("~/creds.env");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Expected results: B loses its CRLF and the quote characters around bar. C is trimmed on both
  // sides of '='. D splits only at the first '='. E keeps its backslashes verbatim, with only the
  // outer quotes removed. F is set to an empty string. Without a space, "export" becomes part of
  // G's name.
  struct Want {
    const char* name;
    const char* value;
  } wants[] = {
      {"KELMOR_T_A", "eu-west-1"},     {"KELMOR_T_B", "bar"},
      {"KELMOR_T_C", "spaced value"},  {"KELMOR_T_D", "a=b"},
      {"KELMOR_T_E", "in\\\"ner\\\\"}, {"KELMOR_T_F", ""},
      {"KELMOR_T_SET", "from-shell"},  {"KELMOR_T_EMPTY", ""},
      {"exportKELMOR_T_G", "x"},       {"KELMOR_T_H", "last-without-newline"},
  };
  saveEnv("exportKELMOR_T_G");
  for (const auto& w : wants) {
    const char* v = std::getenv(w.name);
    ASSERT_NE(v, nullptr) << w.name;
    EXPECT_STREQ(v, w.value) << w.name;
  }

  // A malformed line stops the load; earlier lines stay set.
  for (const char* bad : {"=x", "NOEQUALS", "export =x", "  = spaced"}) {
    ::unsetenv("KELMOR_T_AFTER");
    ::unsetenv("KELMOR_T_A");
    // The line before the malformed one is applied and the line after it is never reached. Each
    // bad form has an empty name or no '=' at all.
    auto p = write("bad.env", std::string("KELMOR_T_A=1\n") + bad + "\nKELMOR_T_AFTER=1\n");
    auto r = config::Env(p);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "config: invalid environment assignment") << bad;
    EXPECT_STREQ(std::getenv("KELMOR_T_A"), "1");
    EXPECT_EQ(std::getenv("KELMOR_T_AFTER"), nullptr) << bad;
  }

  // Lines longer than 64 KiB fail; an empty path does nothing; a missing file fails.
  auto longPath = write("long.env", "KELMOR_T_AFTER=" + std::string(70000, 'x') + "\n");
  ::unsetenv("KELMOR_T_AFTER");
  EXPECT_FALSE(config::Env(longPath).has_value());
  EXPECT_EQ(std::getenv("KELMOR_T_AFTER"), nullptr);
  // An empty path is a successful no-op, unlike a named file that is missing.
  EXPECT_TRUE(config::Env("").has_value());
  EXPECT_EQ(config::Env(dir + "/none.env").error().message(),
            "open " + dir + "/none.env: no such file or directory");
}

TEST(Overrides, LaidOverTheFileAndValidated) {
  // ApplyOverrides copies only the fields that were given and then validates the whole config.
  // Hash workers were not given, so they keep the default of 4.
  auto cfg = config::Defaults();
  config::Overrides o;
  o.compression = "gzip";
  o.prefix = "plov";
  o.archiveMode = "stream";
  o.memoryMax = "1GiB";
  o.compressionLevel = 9;
  o.transferWorkers = 8;
  ASSERT_TRUE(config::ApplyOverrides(cfg, o).has_value());
  EXPECT_EQ(cfg.archive.compression, "gzip");
  EXPECT_EQ(cfg.archive.prefix, "plov");
  EXPECT_EQ(cfg.archive.mode, "stream");
  EXPECT_EQ(cfg.memory.max, "1GiB");
  EXPECT_EQ(cfg.archive.level, 9);
  EXPECT_EQ(cfg.workers.transfer, 8);
  EXPECT_EQ(cfg.workers.hash, 4);

  // Nothing given: the configured values stay.
  auto kept = config::Defaults();
  kept.archive.level = 3;
  // A default-constructed Overrides sets nothing, so the configured level 3 stays.
  ASSERT_TRUE(config::ApplyOverrides(kept, {}).has_value());
  EXPECT_EQ(kept.archive.level, 3);

  // A zero or negative numeric override fails with the cli message before validation runs. A level
  // of 12 is positive, so it passes that check and then fails the 1..9 range in validation.
  struct Case {
    config::Overrides o;
    std::string want;
  } cases[] = {
      {{.compression = "zstd"}, "config: compression must be xz, gzip or bzip2"},
      {{.prefix = "other"}, "config: prefix must be kelmor or plov"},
      {{.archiveMode = "disk"}, "config: archive mode must be auto, memory or stream"},
      {{.compressionLevel = 0}, "cli: numeric overrides must be positive"},
      {{.compressionLevel = 12}, "config: compression level must be 1..9"},
      {{.hashWorkers = 0}, "cli: numeric overrides must be positive"},
      {{.transferWorkers = -2}, "cli: numeric overrides must be positive"},
  };
  for (const auto& c : cases) {
    auto cfg2 = config::Defaults();
    auto st = config::ApplyOverrides(cfg2, c.o);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // A bad configured value is reported even without overrides.
  auto bad = config::Defaults();
  // Validation covers the whole config, so a bad configured tier is reported even though no
  // override touches it.
  bad.cold.tier = "none";
  EXPECT_EQ(config::ApplyOverrides(bad, {}).error().message(),
            "config: unsupported retrieval tier");
}

TEST(ResolveBudget, FromTheConfiguration) {
  // The budget is taken from the merged configuration: total from memory.max and worker counts
  // from the workers section.
  auto cfg = config::Defaults();
  config::Overrides o;
  o.memoryMax = "256MiB";
  o.transferWorkers = 8;
  ASSERT_TRUE(config::ApplyOverrides(cfg, o).has_value());
  // A probe that always fails, so any total must come from the configuration or from a fixed
  // fallback.
  auto none = []() -> base::Result<std::int64_t> {
    return base::fail("memory: available memory unavailable");
  };
  auto b = config::ResolveBudget(cfg, none);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->total, 256 * memory::MiB);
  EXPECT_EQ(b->transferWorkers, 8);
  EXPECT_EQ(b->hashWorkers, 4);
  // A value that parses below the 48MiB minimum is an error, not clamped up.
  cfg.memory.max = "10";
  EXPECT_EQ(config::ResolveBudget(cfg, none).error().message(),
            "memory: budget requires at least 48MiB");
  cfg.memory.max = "";
  // With memory.max empty and the probe failing, the total falls back to 128 MiB.
  EXPECT_EQ(config::ResolveBudget(cfg, none)->total, 128 * memory::MiB);
}
