#pragma once
// Every text shown to a person passes through here, so that file names and texts
// from remotes can never carry control sequences to the terminal.

#include <string>
#include <string_view>

namespace kelmor::logger {

// Printable ASCII, line feed and tab stay; everything else is written as a quoted
// string would escape it, without the quotes: \a \b \f \r \v, \xHH below 0x20 and
// for 0x7f, \uHHHH up to U+FFFF, \UHHHHHHHH above, \ufffd for invalid UTF-8.
std::string displayText(std::string_view text);

}  // namespace kelmor::logger
