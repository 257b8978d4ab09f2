// Where a new recording goes: "<room>_<Mon>-<DD>-<YYYY>_<h>-<MM><am|pm>-utc.wav".
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorbel {

// The room code comes from the server: every character but ASCII letters, digits,
// "-" and "_" becomes "_", so the name can never leave the recordings folder.
std::string file_name_safe_room_code(std::string_view room_code);

// The file name for a recording started at `now` (UTC, minutes precision; a clock
// before 1970 counts as 1970-01-01 00:00).
std::string recording_file_name(std::string_view room_code, std::chrono::system_clock::time_point now);

// `folder` / `file_name`, or, when that exists already, the first free name with
// "-2", "-3", ... before ".wav", so a second recording in the same minute keeps the first.
std::filesystem::path unused_recording_path(const std::filesystem::path& folder,
                                            const std::string& file_name);

}  // namespace quorbel
