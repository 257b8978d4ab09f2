// Turning typed text and file names into what the screens use and show.
#pragma once

#include <string>
#include <string_view>

namespace quorbel {

// Without leading and trailing white space (the Unicode White_Space characters).
std::string trim_white_space(std::string_view text);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string displayable(std::string_view bytes);

// The last component of a path, or the whole text when it has none; displayable.
std::string last_path_component(const std::string& path);

}  // namespace quorbel
