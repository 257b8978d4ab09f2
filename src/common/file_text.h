// Whole-file text reads and writes without iostreams, whose read errors throw.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel {

// The file's bytes, or none when it cannot be opened or read (missing, a folder, no permission).
std::optional<std::string> read_file_text(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes; false on any failure.
bool write_file_text(const std::filesystem::path& path, std::string_view text);

}  // namespace quorbel
