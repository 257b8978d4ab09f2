// The desktop's native folder-picker dialog (zenity or kdialog on Linux,
// AppleScript on macOS). Modal: the call returns when the dialog closes.
#pragma once

#include <filesystem>
#include <optional>

namespace quorbel {

// The chosen folder, or nothing when the user cancelled or no dialog program exists.
std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start);

}  // namespace quorbel
