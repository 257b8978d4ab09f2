#include "platform/folder_picker.h"

#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"

namespace quorbel {
namespace {

constexpr const char* kTitle = "Choose a recordings folder";

// Dialog programs print the chosen path followed by a line feed.
std::optional<std::filesystem::path> chosen_path(const Result<ProgramOutput>& output) {
  if (!output.ok() || output->exit_status != 0) return std::nullopt;
  std::string text = output->standard_output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return std::filesystem::path(text);
}

}  // namespace

std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start) {
  // The dialogs refuse a start folder that does not exist yet: begin at its nearest existing parent.
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(start, error);
  if (error) folder = "/";
  while (folder.has_relative_path() && !std::filesystem::is_directory(folder, error)) {
    folder = folder.parent_path();
  }
#ifdef __APPLE__
  // The start folder travels as a script argument, never inside the script text.
  return chosen_path(run_and_capture(
      "osascript",
      {"-e", "on run argv",
       "-e", std::string("return POSIX path of (choose folder with prompt \"") + kTitle +
                 "\" default location (POSIX file (item 1 of argv)))",
       "-e", "end run", folder.string()}));
#else
  // zenity opens inside a folder given with a trailing slash.
  Result<ProgramOutput> zenity =
      run_and_capture("zenity", {"--file-selection", "--directory", std::string("--title=") + kTitle,
                                 "--filename=" + (folder / "").string()});
  if (zenity.ok()) return chosen_path(zenity);
  return chosen_path(
      run_and_capture("kdialog", {"--title", kTitle, "--getexistingdirectory", folder.string()}));
#endif
}

}  // namespace quorbel
