/*
 * Keeps the process-wide logger settings and output writer in one lazily created State guarded by
 * a single mutex. Each message function locks it, filters by level, then writes either a JSON
 * diagnostic line or escaped, optionally coloured text. A registered progress renderer is paused
 * around each of these writes, so messages do not mix with the live line; the logger mutex is
 * taken before the renderer's lock. The WriteHumanText and PauseProgress helpers find a renderer
 * through the context instead.
 */
#include "logger/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/format.hpp"
#include "logger/progress.hpp"

namespace kelmor::logger {

namespace internal {
// The live renderer on standard error, paused by every message.
void registerRenderer(ProgressRenderer* r);
void unregisterRenderer(ProgressRenderer* r);
}  // namespace internal

namespace {

constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// Read and written only under mu. renderer is set and cleared by the renderer itself. out is
// replaced whole by SetDiagnosticOutput.
struct State {
  std::mutex mu;
  Level level = Level::Info;
  ColorMode color = ColorMode::Auto;
  bool structured = false;
  ProgressRenderer* renderer = nullptr;
  std::shared_ptr<base::Writer> out;
  bool outIsTerminal = false;
  bool outReplaced = false;
};

State& state() {
  // Created on first use and never freed, so logging still works during static destruction. The
  // default output is descriptor 2, and whether it is a terminal is checked once here.
  static State* s = [] {
    auto* st = new State;
    st->out = std::make_shared<base::FdWriter>(2);
    st->outIsTerminal = ::isatty(2) == 1;
    return st;
  }();
  return *s;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool colorFor(const State& s, bool terminal) {
  return s.color == ColorMode::Always || (s.color == ColorMode::Auto && terminal);
}

// Writes one message under the logger mutex, with the live line cleared meanwhile.
void emitLocked(State& s, std::string_view text) {
  std::unique_lock<std::mutex> paused;
  // pause clears the live line and returns a lock on the renderer that is held until the write
  // ends, so the ticker cannot redraw in the middle of a message. Write failures are discarded.
  if (s.renderer) paused = s.renderer->pause();
  (void)s.out->write(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

base::Status diagnosticLocked(State& s, std::string_view kind, const base::json::Value& data) {
  base::json::Value v = base::json::Value::object();
  v["version"] = 1;
  v["kind"] = std::string(kind);
  v["data"] = data;
  // The line ends with a line feed, so each diagnostic is one line a reader can split on.
  std::string line = base::json::dump(v) + "\n";
  std::unique_lock<std::mutex> paused;
  if (s.renderer) paused = s.renderer->pause();
  return s.out->write(std::span(reinterpret_cast<const unsigned char*>(line.data()), line.size()));
}

base::json::Value messageData(std::string_view text) {
  base::json::Value d = base::json::Value::object();
  d["message"] = std::string(text);
  return d;
}

}  // namespace

namespace internal {
void registerRenderer(ProgressRenderer* r) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.renderer = r;
}
void unregisterRenderer(ProgressRenderer* r) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Only the renderer currently registered is removed, so a late unregister from an older renderer
  // leaves a newer one in place.
  if (s.renderer == r) s.renderer = nullptr;
}
}  // namespace internal

base::Result<Level> ParseLevel(std::string_view text) {
  // The alias is matched before lowering, so only lowercase "normal" means info. "Normal" lowers
  // to "normal" and is rejected, and the error quotes the text after the alias step.
  std::string_view t = text == "normal" ? std::string_view("info") : text;
  auto l = lower(t);
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "silent") return Level::Silent;
  return base::fail(base::Errorf("logger: unknown level %q", t));
}

base::Result<ColorMode> ParseColorMode(std::string_view text) {
  // As for levels, the aliases match only exactly: "YES" lowers to "yes" and fails.
  std::string_view t = text == "yes"  ? std::string_view("always")
                       : text == "no" ? std::string_view("never")
                                      : text;
  auto l = lower(t);
  if (l == "auto") return ColorMode::Auto;
  if (l == "always") return ColorMode::Always;
  if (l == "never") return ColorMode::Never;
  return base::fail(base::Errorf("logger: unknown color mode %q", t));
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Silent:
      return "silent";
  }
  // Reached only for a value outside the enumerators.
  return "info";
}

base::Status SetLevelFromString(std::string_view text) {
  SetLevel(TRY(ParseLevel(text)));
  return base::ok();
}

base::Status SetColorModeFromString(std::string_view text) {
  SetColorMode(TRY(ParseColorMode(text)));
  return base::ok();
}

void SetLevel(Level level) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.level = level;
}

void SetColorMode(ColorMode mode) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.color = mode;
}

void SetStructuredDiagnostics(bool on) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.structured = on;
}

Level CurrentLevel() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.level;
}

bool StructuredDiagnostics() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.structured;
}

bool ColorEnabled(bool outputIsTerminal) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return colorFor(s, outputIsTerminal);
}

bool ProgressEnabled() {
  auto l = CurrentLevel();
  return l == Level::Info || l == Level::Debug;
}

void Info(std::string_view text) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Info shows at Info and Debug. Warn also shows at Warn. Error shows at every level but Silent.
  // Debug shows only at Debug.
  if (s.level != Level::Info && s.level != Level::Debug) return;
  if (s.structured) {
    (void)diagnosticLocked(s, "info", messageData(text));
    return;
  }
  emitLocked(s, displayText(text) + "\n");
}

void Warn(std::string_view text) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.level == Level::Error || s.level == Level::Silent) return;
  if (s.structured) {
    (void)diagnosticLocked(s, "warning", messageData(text));
    return;
  }
  std::string word = "warning:";
  // Only the prefix word is coloured, and only when colours apply to the current output.
  if (colorFor(s, s.outIsTerminal)) word = std::string(kYellow) + word + std::string(kReset);
  emitLocked(s, word + " " + displayText(text) + "\n");
}

void Error(std::string_view text) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.level == Level::Silent) return;
  // A leading "cli: " is dropped before escaping. The structured data then carries the escaped
  // message.
  if (text.starts_with("cli: ")) text.remove_prefix(5);
  std::string msg = displayText(text);
  if (s.structured) {
    (void)diagnosticLocked(s, "error", messageData(msg));
    return;
  }
  std::string line = "error: " + msg;
  // The whole line is red, unlike a warning, where only the prefix is yellow.
  if (colorFor(s, s.outIsTerminal)) line = std::string(kRed) + line + std::string(kReset);
  emitLocked(s, line + "\n");
}

void Debug(std::string_view text) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.level != Level::Debug) return;
  std::string msg = displayText(text);
  if (s.structured) {
    (void)diagnosticLocked(s, "debug", messageData(msg));
    return;
  }
  emitLocked(s, "debug: " + msg + "\n");
}

base::Status WriteDiagnostic(std::string_view kind, const base::json::Value& value) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // No level check applies, so this is written even at Silent.
  return diagnosticLocked(s, kind, value);
}

std::string HumanTextAtLevel(std::string_view text, bool outputIsTerminal, Level level) {
  std::string t = displayText(text);
  // ColorEnabled takes the logger mutex, so this must not be called while that mutex is held.
  if ((level == Level::Warn || level == Level::Error) && ColorEnabled(outputIsTerminal))
    return std::string(level == Level::Warn ? kYellow : kRed) + t + std::string(kReset);
  return t;
}

base::Status WriteHumanText(const base::Context& ctx, base::Writer& out, std::string_view text,
                            bool outputIsTerminal, Level level) {
  std::string line = HumanTextAtLevel(text, outputIsTerminal, level) + "\n";
  std::unique_lock<std::mutex> paused;
  // The line is built before pausing, so the logger mutex is already released when the renderer's
  // lock is taken.
  if (auto r = RendererFrom(ctx)) paused = r->pause();
  return out.write(std::span(reinterpret_cast<const unsigned char*>(line.data()), line.size()));
}

base::Status WriteHumanText(const base::Context& ctx, base::Writer& out, std::string_view text,
                            bool outputIsTerminal, std::string_view level) {
  auto l = ParseLevel(level);
  // An unknown level name falls back to Info, which is never coloured.
  return WriteHumanText(ctx, out, text, outputIsTerminal, l ? *l : Level::Info);
}

std::function<void()> PauseProgress(const base::Context& ctx) {
  auto r = RendererFrom(ctx);
  if (!r) return [] {};
  // std::function needs a copyable callable, so the move-only lock lives behind a shared_ptr.
  // Capturing r keeps the renderer alive while the lock is held. If the function is never called,
  // the lock is released when its last copy is destroyed.
  auto held = std::make_shared<std::unique_lock<std::mutex>>(r->pause());
  return [held, r] {
    // owns_lock makes a second call do nothing.
    if (held->owns_lock()) held->unlock();
  };
}

void SetDiagnosticOutput(std::shared_ptr<base::Writer> out, bool isTerminal) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // nullptr restores descriptor 2 and checks again whether it is a terminal.
  if (out) {
    s.out = std::move(out);
    s.outIsTerminal = isTerminal;
  } else {
    s.out = std::make_shared<base::FdWriter>(2);
    s.outIsTerminal = ::isatty(2) == 1;
  }
}

}  // namespace kelmor::logger
