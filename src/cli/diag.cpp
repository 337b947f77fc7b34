/*
 * Sends the command line's diagnostics to standard error, controlled by one process-wide state of
 * level, color mode and a structured flag, all guarded by a single mutex. The setters parse user
 * text into that state, and error and debug read it under the lock. Each message then becomes
 * either a one-line JSON object through writeDiagnostic or escaped human text. The lock is taken
 * again only around the final write, so concurrent lines never interleave.
 */
#include "cli/diag.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <mutex>

#include "base/format.hpp"

namespace kelmor::cli::diag {

namespace {

enum class Level { Debug, Info, Warn, Error, Silent };
enum class Color { Auto, Always, Never };

struct State {
  std::mutex mu;
  Level level = Level::Info;
  Color color = Color::Auto;
  bool structured = false;
};

// Created on first use as a function-local static; every field is read or written under mu.
State& state() {
  static State s;
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Retries partial writes until all bytes are out; on an error or a zero-byte write it returns
// silently and drops the rest.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool stderrIsTerminal() { return ::isatty(2) == 1; }

}  // namespace

std::string displayText(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    std::int32_t cp = base::decodeUtf8(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if ((cp >= 0x20 && cp < 0x7F) || cp == '\n' || cp == '\t') {
      out += static_cast<char>(cp);
    } else if (cp == 7) {
      out += "\\a";
    } else if (cp == 8) {
      out += "\\b";
    } else if (cp == 12) {
      out += "\\f";
    } else if (cp == 13) {
      out += "\\r";
    } else if (cp == 11) {
      out += "\\v";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else {
      int digits = cp <= 0xFFFF ? 4 : 8;
      out += digits == 4 ? "\\u" : "\\U";
      for (int d = digits - 1; d >= 0; --d) out += hex[(cp >> (4 * d)) & 15];
    }
    i += len;
  }
  return out;
}

void setStructuredDiagnostics(bool on) {
  std::lock_guard lock(state().mu);
  state().structured = on;
}

base::Status setLevelFromString(std::string_view text) {
  // The alias is matched before lowercasing, so only exact "normal" maps to info and "NORMAL" is
  // rejected; the same holds for "yes" and "no" below.
  std::string_view t = text == "normal" ? std::string_view("info") : text;
  std::string l = lower(t);
  Level level;
  if (l == "debug") level = Level::Debug;
  else if (l == "info") level = Level::Info;
  else if (l == "warn") level = Level::Warn;
  else if (l == "error") level = Level::Error;
  else if (l == "silent") level = Level::Silent;
  else return base::fail(base::Errorf("logger: unknown level %q", t));
  std::lock_guard lock(state().mu);
  state().level = level;
  return base::ok();
}

base::Status setColorModeFromString(std::string_view text) {
  std::string_view t = text == "yes" ? std::string_view("always")
                       : text == "no" ? std::string_view("never")
                                      : text;
  std::string l = lower(t);
  Color color;
  if (l == "auto") color = Color::Auto;
  else if (l == "always") color = Color::Always;
  else if (l == "never") color = Color::Never;
  else return base::fail(base::Errorf("logger: unknown color mode %q", t));
  std::lock_guard lock(state().mu);
  state().color = color;
  return base::ok();
}

// Progress output is on only at the Info and Debug levels.
bool progressEnabled() {
  std::lock_guard lock(state().mu);
  return state().level == Level::Info || state().level == Level::Debug;
}

bool colorEnabled(bool terminal) {
  std::lock_guard lock(state().mu);
  return state().color == Color::Always || (state().color == Color::Auto && terminal);
}

// Always returns ok, even if the write to standard error fails.
base::Status writeDiagnostic(std::string_view kind, const base::json::Value& data) {
  base::json::Value obj;
  obj["version"] = 1;
  obj["kind"] = std::string(kind);
  obj["data"] = data;
  std::string line = base::json::dump(obj) + "\n";
  std::lock_guard lock(state().mu);
  writeAll(2, line);
  return base::ok();
}

void error(std::string_view text) {
  // The prefix is stripped before escaping; structured output carries the unescaped text, while
  // human output carries the escaped text.
  if (text.starts_with("cli: ")) text.remove_prefix(5);
  std::string msg = displayText(text);
  bool structured, silent;
  {
    std::lock_guard lock(state().mu);
    structured = state().structured;
    silent = state().level == Level::Silent;
  }
  if (silent) return;
  if (structured) {
    (void)writeDiagnostic("error", base::json::Value{{"message", std::string(text)}});
    return;
  }
  std::string line = "error: " + msg;
  // colorEnabled takes the non-recursive mutex itself, so it must be called outside any held lock.
  if (colorEnabled(stderrIsTerminal())) line = "\x1b[31m" + line + "\x1b[0m";
  line += "\n";
  std::lock_guard lock(state().mu);
  writeAll(2, line);
}

void debug(std::string_view text) {
  bool structured, on;
  {
    std::lock_guard lock(state().mu);
    structured = state().structured;
    on = state().level == Level::Debug;
  }
  if (!on) return;
  if (structured) {
    (void)writeDiagnostic("debug", base::json::Value{{"message", std::string(text)}});
    return;
  }
  std::string line = "debug: " + displayText(text) + "\n";
  std::lock_guard lock(state().mu);
  writeAll(2, line);
}

// The caller supplies whether the target is a terminal, and only the "warn" and "error" levels get
// color.
base::Status writeHumanText(const base::Context&, base::Writer& out, std::string_view text,
                            bool terminal, std::string_view level) {
  std::string line = displayText(text);
  if (colorEnabled(terminal)) {
    if (level == "warn") line = "\x1b[33m" + line + "\x1b[0m";
    else if (level == "error") line = "\x1b[31m" + line + "\x1b[0m";
  }
  line += "\n";
  return out.write({reinterpret_cast<const unsigned char*>(line.data()), line.size()});
}

}  // namespace kelmor::cli::diag
