// Hands a web address or a folder to the desktop's default handler
// (xdg-open on Linux, open on macOS).
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace quorbel {

// Only http and https addresses without spaces or control characters are opened,
// so nothing but a web page can be started this way.
bool is_openable_web_address(const std::string& address);
Result<void> open_web_address(const std::string& address);

// Opens an existing folder in the file manager. The path is made absolute first
// so that the opener can never read it as an option.
Result<void> open_folder(const std::filesystem::path& folder);

}  // namespace quorbel
