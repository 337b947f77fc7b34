/*
 * Implements the commands that work on single files and bucket objects without a backup set, each
 * taking the shared Runtime and its positional arguments. archive inventories its roots into a
 * temporary scratch catalog and writes one encrypted full archive; decrypt and extract turn such
 * archives back into a tar file or a directory. upload, download and check first install a backup
 * service without a set, resolve the named remotes and build their stores. A successful command
 * ends in rt.completed, rt.emit or rt.emitAtLevel with its plain text and JSON data.
 */
#include "cli/local.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <memory>

#include "archive/create.hpp"
#include "archive/extract.hpp"
#include "archive/inventory.hpp"
#include "archive/names.hpp"
#include "archive/scan.hpp"
#include "backup/service.hpp"
#include "base/format.hpp"
#include "base/io.hpp"
#include "cli/app.hpp"
#include "cli/services.hpp"
#include "cloud/progress.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/source.hpp"
#include "repository/catalog.hpp"
#include "repository/registry.hpp"

namespace kelmor::cli {

using base::Error;
using base::Errorf;
using base::fail;
using base::Result;
using base::SecretBuffer;
using base::Sprintf;
using base::Status;

namespace {

// The one prompt label used for every passphrase asked in this file.
constexpr std::string_view kArchiveLabel = "Archive passphrase";
// Content of the probe file that check writes and uploads.
constexpr std::string_view kCheckContent = "kelmor provider check\n";

// 20250304T170512.123456789Z: names default archives and their snapshot.
std::string timeText(const base::Time& t) {
  // Broken down in UTC with gmtime_r; fixed-width fields with nanoseconds padded to nine digits
  // keep every stamp the same length.
  std::time_t secs = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return Sprintf("%04d%02d%02dT%02d%02d%02d.%09dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, t.nsec);
}

// Anything other than xz or gzip, including an empty value, gets the bzip2 extension.
std::string tarExtension(std::string_view compression) {
  if (compression == "xz") return ".tar.xz";
  if (compression == "gzip") return ".tar.gz";
  return ".tar.bz2";
}

// Whether something (of any type) is at path; false only when nothing is there.
Result<bool> present(const std::string& path) {
  // lstat does not follow links, so a dangling symlink counts as present. Any error other than
  // ENOENT is returned rather than taken as absence.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(fsutil::pathError("lstat", path, errno));
}

// A scratch catalog in a temporary file, removed with its side files when it goes away.
class ScratchCatalog {
 public:
  // path_ is set before the catalog opens, so if opening fails, destroying scratch on the early
  // return still unlinks the temporary file.
  static Result<std::unique_ptr<ScratchCatalog>> open(const base::Context& ctx,
                                                      const std::string& dir) {
    auto [path, fd] = TRY(archive::createTemp(dir));
    auto scratch = std::make_unique<ScratchCatalog>();
    scratch->path_ = path;
    auto catalog = repository::NewCatalogRepository(ctx, path);
    if (!catalog) return fail(catalog.error());
    scratch->catalog_ = std::move(*catalog);
    return scratch;
  }
  ScratchCatalog() = default;
  ScratchCatalog(const ScratchCatalog&) = delete;
  ScratchCatalog& operator=(const ScratchCatalog&) = delete;
  // Closes the database before unlinking the file and the "-wal", "-shm" and "-journal" side files
  // named after it; errors from both are ignored.
  ~ScratchCatalog() {
    if (catalog_) (void)catalog_->Close();
    if (path_.empty()) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      (void)::unlink((path_ + suffix).c_str());
  }
  const std::string& path() const { return path_; }
  repository::Cataloger& catalog() { return *catalog_; }

 private:
  std::string path_;
  std::unique_ptr<repository::Cataloger> catalog_;
};

// The first three bytes of gzip (any third byte), bzip2 and xz streams.
bool compressedTar(const std::array<unsigned char, 3>& b) {
  // gzip is recognised by its first two bytes alone.
  if (b[0] == 0x1f && b[1] == 0x8b) return true;
  if (b[0] == 'B' && b[1] == 'Z' && b[2] == 'h') return true;
  return b[0] == 0xfd && b[1] == 0x37 && b[2] == 0x7a;
}

// Reads just the first three bytes, which extract uses to tell an unencrypted compressed tar from
// an encrypted archive.
Result<std::array<unsigned char, 3>> signature(const base::Context& ctx, const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fsutil::pathError("open", path, errno));
  base::FdReader in(fd.get(), ctx);
  std::array<unsigned char, 3> head{};
  TRY(base::readFull(in, head));
  return head;
}

// A backup service without a set, holding what the object commands need.
void setLessService(Runtime& rt) {
  // Copies configuration, budget and registry from the runtime and replaces any earlier
  // rt.service; stores() builds the remotes' stores into it afterwards.
  auto service = std::make_unique<backup::Service>();
  service->Config = rt.config;
  service->Budget = rt.budget;
  service->Registry = rt.registry;
  rt.service = std::move(service);
}

// Removes a file when the scope ends.
struct RemoveOnExit {
  std::string path;
  // An empty path removes nothing.
  ~RemoveOnExit() {
    if (!path.empty()) (void)::unlink(path.c_str());
  }
};

}  // namespace

// Order: resolve roots, choose and check the output, inventory the sources into the scratch
// catalog, ask for the passphrase, then create the archive from that catalog.
Status localArchive(Runtime& rt, const std::vector<std::string>& args) {
  const auto roots = TRY(archive::Roots(args));
  const base::Time now = base::Time::now();
  const std::string stamp = timeText(now);
  const std::string& compression = rt.config.archive.compression;

  std::string output = rt.env.output;
  // Default name: prefix, "-", stamp, tar extension and ".gpg"; prefix kelmor with xz gives
  // "kelmor-STAMP.tar.xz.gpg".
  if (output.empty()) output = rt.config.archive.prefix + "-" + stamp + tarExtension(compression) + ".gpg";
  output = TRY(absolutePath(output));
  auto exists = present(output);
  // Refuses an existing output and also a failed check, so an existing file is not replaced.
  if (!exists || *exists) return fail("cli: archive output exists or cannot be inspected");

  // The scratch catalog sits in the output's directory. It and the output, plus the state root
  // when set, are excluded so the archive does not contain itself or its catalog.
  auto scratch = TRY(ScratchCatalog::open(rt.ctx, fsutil::dirName(output)));
  std::vector<std::string> exclusions{output, scratch->path()};
  if (!rt.root.empty()) exclusions.push_back(rt.root);
  auto sources = fsutil::NewSourceReader();
  TRY(archive::InventorySources(rt.ctx, *sources, scratch->catalog(), stamp,
                                rt.budget.hashWorkers, roots, exclusions));

  SecretBuffer passphrase = TRY(password(rt, rt.env.passphraseFile, kArchiveLabel, true));

  archive::Options o;
  o.Timestamp = now;
  o.Output = output;
  o.Compression = compression;
  o.Mode = rt.config.archive.mode;
  o.Level = static_cast<int>(rt.config.archive.level);
  o.Password = &passphrase;
  o.Budget = rt.budget;
  // The manifest describes one full snapshot whose ID is the same stamp that named the inventory
  // and the default output.
  o.Manifest.Version = 1;
  o.Manifest.ID = stamp;
  o.Manifest.Full = true;
  o.Manifest.Roots = model::List<model::Root>(roots);
  o.Manifest.Compression = compression;
  o.Catalog = &scratch->catalog();
  o.Exclusions = exclusions;
  TRY(archive::Create(rt.ctx, std::move(o)));
  return rt.completed(output, "", Sprintf("Created %q.", output));
}

Status decrypt(Runtime& rt, const std::vector<std::string>& args) {
  TRY(count(args, 1));
  // Asked before the file is looked at, so a wrong name costs no second prompt later.
  SecretBuffer passphrase = TRY(password(rt, rt.env.passphraseFile, kArchiveLabel, false));
  const std::string input = TRY(fsutil::Expand(args[0]));
  // The returned kind is the compression found inside the archive; it picks the extension of the
  // reported path.
  const std::string kind = TRY(archive::DecryptFile(rt.ctx, input, rt.env.output, passphrase));
  std::string path = rt.env.output;
  // Without --output, the reported path is in the input's directory, built from the stem of the
  // input's base name and the found kind's extension.
  if (path.empty())
    path = fsutil::joinPath(fsutil::dirName(input),
                            archive::Stem(fsutil::baseName(input)) + tarExtension(kind));
  return rt.completed(path, "", Sprintf("Decrypted to %q.", path));
}

Status extract(Runtime& rt, const std::vector<std::string>& args) {
  TRY(count(args, 1));
  if (rt.env.into.empty()) return fail("cli: extract requires --into");
  const std::string input = TRY(fsutil::Expand(args[0]));
  // An existing target is refused before the input is read or a passphrase is asked.
  if (TRY(present(rt.env.into))) return fail("archive: extraction output already exists");
  const auto head = TRY(signature(rt.ctx, input));
  SecretBuffer passphrase;
  // Unencrypted gzip, bzip2 or xz input needs no passphrase; anything else is taken as encrypted
  // and prompts. The empty buffer is still passed for plain input.
  if (!compressedTar(head))
    passphrase = TRY(password(rt, rt.env.passphraseFile, kArchiveLabel, false));
  archive::ExtractOptions o;
  o.Input = input;
  o.Output = rt.env.into;
  o.Password = &passphrase;
  TRY(archive::Extract(rt.ctx, o));
  return rt.completed(rt.env.into, "", Sprintf("Extracted to %q.", rt.env.into));
}

Status upload(Runtime& rt, const std::vector<std::string>& args) {
  TRY(count(args, 1));
  if (rt.env.to.empty()) return fail("cli: upload requires --to");
  setLessService(rt);
  const auto ids = TRY(remoteIDs(rt, rt.env.to.names()));
  TRY(stores(rt, ids));
  // Without --key, the key is the base name of the argument as typed, before Expand.
  const std::string key = rt.env.key.empty() ? fsutil::baseName(args[0]) : rt.env.key;
  const std::string storageClass = rt.env.storageClass.empty() ? "STANDARD" : rt.env.storageClass;
  const std::string file = TRY(fsutil::Expand(args[0]));
  // Meters read "Uploading file to ...", not the archive default.
  const base::Context ctx = cloud::withTransferLabel(rt.ctx, "file");
  TRY(rt.service->Upload(ctx, ids, key, rt.env.force, file, storageClass));
  return rt.completed(file, key, Sprintf("Uploaded %q to %s as %q.", file,
                                         base::join(rt.env.to.names(), ", "), key));
}

Status download(Runtime& rt, const std::vector<std::string>& args) {
  TRY(count(args, 1));
  if (rt.env.from.empty()) return fail("cli: download requires --from");
  setLessService(rt);
  const auto ids = TRY(remoteIDs(rt, rt.env.from.names()));
  const std::string& key = args[0];
  // Without --output, the file is named after the base name of the key.
  std::string output = rt.env.output.empty() ? fsutil::baseName(key) : rt.env.output;
  output = TRY(fsutil::Expand(output));
  // The stores are built only after the output path has expanded successfully.
  TRY(stores(rt, ids));
  const cloud::Object object = TRY(rt.service->Download(rt.ctx, ids, key, "", output));
  base::json::Value data;
  data["path"] = output;
  data["object"] = cloud::objectToJson(object);
  return rt.emit("download", data, Sprintf("Downloaded %q to %q.", key, output));
}

Result<ProviderCheck> checkProvider(Runtime& rt, const model::Remote& remote) {
  ProviderCheck pc;
  pc.remote = remote;
  // All five steps are listed up front, so a record for a remote whose store could not be built
  // still shows them; checkAccess's report replaces them.
  for (const char* name : {"Safety", "Write", "Metadata", "Read", "Cleanup"})
    pc.report.steps.push_back(cloud::CheckStep{name});
  // A store that cannot be built fails this remote only: it returns a record, not an error, so
  // check goes on with the next remote.
  if (auto built = stores(rt, {remote.ID}); !built) {
    pc.setupError = built.error().message();
    pc.error = built.error();
    return pc;
  }
  // The probe file is created under the state root and unlinked on every return from here on, by
  // RemoveOnExit's destructor.
  auto [tmp, fd] = TRY(archive::createTemp(rt.root));
  RemoveOnExit removeTmp{tmp};
  {
    base::FdWriter w(fd.get());
    Status written = w.write({reinterpret_cast<const unsigned char*>(kCheckContent.data()),
                              kCheckContent.size()});
    if (written) written = w.close();
    if (!written) {
      pc.error = written.error();
      return pc;
    }
  }
  cloud::Store* store = rt.service->store(remote.ID);
  cloud::CheckResult result =
      cloud::checkAccess(rt.ctx, *store, "kelmor/check/" + fsutil::baseName(tmp), tmp);
  pc.report = std::move(result.report);
  pc.error = std::move(result.error);
  return pc;
}

// The result line is PASS when there is no error; just FAIL when the connection or a listed step
// already showed the failure; otherwise FAIL with the error message. A remaining object is
// reported when a temporary key was recorded and the Cleanup step is missing or not OK.
std::string text(const ProviderCheck& pc) {
  std::string s = Sprintf("Provider %q (%s)\n", pc.remote.Name, pc.remote.Kind);
  if (!pc.setupError.empty()) s += Sprintf("  Connection  FAILED: %s\n", pc.setupError);
  bool failedStep = false;
  const cloud::CheckStep* cleanup = nullptr;
  for (const auto& step : pc.report.steps) {
    // Step name padded to 10 columns and status to 7.
    s += Sprintf("  %-10s %-7s", step.name, step.status);
    if (step.status == "FAILED") {
      failedStep = true;
      if (!step.detail.empty()) s += Sprintf("  %s", step.detail);
    }
    s += "\n";
    if (step.name == "Cleanup") cleanup = &step;
  }
  if (pc.passed())
    s += "  Result      PASS\n";
  else if (!pc.setupError.empty() || failedStep)
    s += "  Result      FAIL\n";
  else
    s += Sprintf("  Result      FAIL: %s\n", pc.error->message());
  if (!pc.report.temporaryKey.empty() && (!cleanup || cleanup->status != "OK"))
    s += Sprintf("  Remaining object: %s (version %s)\n", pc.report.temporaryKey,
                 pc.report.versionId);
  return s;
}

base::json::Value providerCheckJson(const ProviderCheck& pc) {
  base::json::Value v;
  v["provider"] = pc.remote.Name;
  v["passed"] = pc.passed();
  // setup_error appears only when building the store failed.
  if (!pc.setupError.empty()) v["setup_error"] = pc.setupError;
  v["report"] = cloud::checkReportToJson(pc.report);
  return v;
}

// Checks each named remote in turn and emits one provider_check per remote, then a check_summary.
Status check(Runtime& rt, const std::vector<std::string>& args) {
  TRY(count(args, 0));
  if (rt.env.to.empty()) return fail("cli: check requires --to");
  setLessService(rt);
  const auto ids = TRY(remoteIDs(rt, rt.env.to.names()));
  std::int64_t passed = 0, failed = 0;
  for (const auto& id : ids) {
    model::Remote remote = TRY(rt.registry->Remote(rt.ctx, id));
    ProviderCheck pc = TRY(checkProvider(rt, remote));
    pc.passed() ? ++passed : ++failed;
    std::string plain = text(pc);
    plain.pop_back();  // the output adds the line end
    // Passing remotes are emitted at level info, failing ones at error.
    TRY(rt.emitAtLevel("provider_check", providerCheckJson(pc), plain,
                       pc.passed() ? "info" : "error"));
    // Cancellation is checked only after a remote's result has been emitted, so a cancelled run
    // still reports the remote in progress.
    if (rt.ctx.cancelled()) return rt.ctx.err();
  }
  base::json::Value summary;
  summary["passed"] = passed;
  summary["failed"] = failed;
  TRY(rt.emitAtLevel("check_summary", summary,
                     Sprintf("Summary: %d passed, %d failed.", passed, failed),
                     failed ? "error" : "info"));
  // The failure comes after the summary, so every result is reported before the command returns
  // its error.
  if (failed) return fail(Errorf("cloud: %d provider checks failed; see summary", failed));
  return base::ok();
}

}  // namespace kelmor::cli
