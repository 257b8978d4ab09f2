// Lower-casing of user-typed text (room codes) by the default Unicode rules.
#pragma once

#include <string>
#include <string_view>

namespace quorbel {

// Full lower case of UTF-8 text: one-to-many mappings (U+0130 becomes "i" and a
// combining dot) and the final form of a word-ending capital sigma included.
// Bytes that are not valid UTF-8 are copied through unchanged.
std::string to_lower_full(std::string_view utf8);

}  // namespace quorbel
