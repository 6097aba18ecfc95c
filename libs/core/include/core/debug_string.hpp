// Texts as fault texts and debug renderings quote them.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Appends `s` in double quotes, with `"`, `\`, newline, carriage return, tab
// and NUL escaped as \" \\ \n \r \t \0, the other control bytes and DEL as
// \u{hex} (lowercase, no leading zeros), and every other byte as it is.
void append_debug_string(std::string& out, std::string_view s);

}  // namespace core
