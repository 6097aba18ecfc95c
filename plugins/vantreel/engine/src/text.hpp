// Text checks for what comes from the Engine.
#pragma once

#include <string_view>

namespace vantreel::engine {

// True when the text is empty or made only of Unicode white space. The text
// is valid UTF-8.
bool is_blank(std::string_view text);

}  // namespace vantreel::engine
