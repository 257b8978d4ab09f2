// The per-user folders the program stores things in, as the platform reports them.
#pragma once

#include <filesystem>
#include <optional>

namespace quorbel {

// The user's home folder: $HOME when set, else the account database's entry.
std::optional<std::filesystem::path> home_folder();

// Where per-user application data lives. Linux: $XDG_CONFIG_HOME when it is an absolute path,
// else ~/.config. macOS: ~/Library/Application Support.
std::optional<std::filesystem::path> app_data_folder();

// The user's music folder. Linux: XDG_MUSIC_DIR from user-dirs.dirs in the application-data
// folder, none when that file does not name one. macOS: ~/Music.
std::optional<std::filesystem::path> music_folder();

}  // namespace quorbel
