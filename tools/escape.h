// Text from outside (a machine's name, a settings value, what a driver named
// its objects) made safe to print: in a report read on a terminal, a control
// character must neither drive the terminal nor start a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace zelk_host {

// The text with every control character written as an escape: \n, \r, \t,
// \\ for the backslash itself, \xNN for other control bytes and for bytes
// that are no part of valid UTF-8, \u0080 to \u009f for the C1 controls.
// Valid UTF-8 otherwise stays as it is.
std::string printable(std::string_view text);

// printable() in double quotes, with a quote inside written \".
std::string quoted(std::string_view text);

// The text as valid UTF-8, for JSON: each byte that is no part of a valid
// sequence stands for the Latin-1 character of its value.
std::string valid_utf8(std::string_view text);

}  // namespace zelk_host
