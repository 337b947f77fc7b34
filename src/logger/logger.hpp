#pragma once
// Diagnostics on standard error: four message kinds at five levels, as text or as
// one JSON object per line, coordinated with a live progress line.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "logger/display.hpp"

namespace kelmor::logger {

enum class Level { Debug, Info, Warn, Error, Silent };
enum class ColorMode { Auto, Always, Never };

// "normal" means info; otherwise debug, info, warn, error or silent in any case.
base::Result<Level> ParseLevel(std::string_view text);
// "yes" means always, "no" never; otherwise auto, always or never in any case.
base::Result<ColorMode> ParseColorMode(std::string_view text);
std::string_view levelName(Level level);

base::Status SetLevelFromString(std::string_view text);
base::Status SetColorModeFromString(std::string_view text);
void SetLevel(Level level);
void SetColorMode(ColorMode mode);
void SetStructuredDiagnostics(bool on);
Level CurrentLevel();
bool StructuredDiagnostics();

// Whether colours apply to an output: always; for auto, when it is a terminal.
bool ColorEnabled(bool outputIsTerminal);
// Progress is shown at levels info and debug only.
bool ProgressEnabled();

void Info(std::string_view text);
void Warn(std::string_view text);
void Error(std::string_view text);
void Debug(std::string_view text);

// One diagnostic object {"version":1,"kind":kind,"data":value} and a line feed.
base::Status WriteDiagnostic(std::string_view kind, const base::json::Value& value);

// The escaped text, in yellow for warn and red for error when colours apply.
std::string HumanTextAtLevel(std::string_view text, bool outputIsTerminal, Level level);
// Writes HumanTextAtLevel and a line feed; a progress line in the context is cleared
// first and kept off the screen while writing.
base::Status WriteHumanText(const base::Context& ctx, base::Writer& out, std::string_view text,
                            bool outputIsTerminal, Level level);
// The same with the level named ("info", "warn" or "error").
base::Status WriteHumanText(const base::Context& ctx, base::Writer& out, std::string_view text,
                            bool outputIsTerminal, std::string_view level);
// Clears and holds the context's progress line (around a prompt); call the returned
// function to let it draw again. Without a renderer the function does nothing.
std::function<void()> PauseProgress(const base::Context& ctx);

// Where diagnostics go: standard error unless replaced (tests, captures).
// nullptr restores standard error.
void SetDiagnosticOutput(std::shared_ptr<base::Writer> out, bool isTerminal);

}  // namespace kelmor::logger
