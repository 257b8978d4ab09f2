// JSON string writing shared by the settings file and the signaling messages.
#pragma once

#include <string>
#include <string_view>

namespace quorbel {

// Appends `text` as a JSON string: quote, backslash and control characters
// escaped; everything else, non-ASCII included, copied as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorbel
