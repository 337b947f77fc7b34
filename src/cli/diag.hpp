#pragma once
// The few diagnostics the command line needs from the logger: levels, colour, display
// cleaning, the error line and JSON diagnostics on standard error.
//
// A stand-in kept private to cli until the logger module provides these; each function
// mirrors the logger operation of the same name so the switch is a one-line change each.

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"

namespace kelmor::cli::diag {

// Escapes everything but printable ASCII, line feed and tab (\x1b, \u00e9, \ufffd ...).
std::string displayText(std::string_view text);

void setStructuredDiagnostics(bool on);
base::Status setLevelFromString(std::string_view text);
base::Status setColorModeFromString(std::string_view text);
// Whether the level lets progress through ("info" or "debug").
bool progressEnabled();
bool colorEnabled(bool terminal);

// "error: <message>" on standard error, a leading "cli: " dropped; nothing at "silent".
void error(std::string_view text);
// "debug: <message>" at level "debug".
void debug(std::string_view text);
// One JSON object {version 1, kind, data} on standard error.
base::Status writeDiagnostic(std::string_view kind, const base::json::Value& data);
// The cleaned (and, for warn/error, possibly coloured) text and a line feed.
base::Status writeHumanText(const base::Context& ctx, base::Writer& out, std::string_view text,
                            bool terminal, std::string_view level);

}  // namespace kelmor::cli::diag
