/*
 * Finds the per-user folders: the home folder from $HOME or the account database, and the
 * application-data and music folders from fixed places on macOS or, on Linux, from XDG_CONFIG_HOME
 * and the user-dirs.dirs file. On Linux, music_folder builds on the other two: app_data_folder
 * locates the file, home_folder resolves "$HOME" in it, and parse_music_line reads each line. When
 * a source is missing, each function returns nothing.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_text.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> account_home() {
  // sysconf can report no limit (-1), and the buffer then falls back to 16384 bytes. A lookup
  // error, a missing entry or an empty home field all give nothing.
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

#ifndef __APPLE__

// One line of user-dirs.dirs: XDG_MUSIC_DIR="$HOME/Music" or XDG_MUSIC_DIR="/absolute/path",
// optional blanks around the '=', backslash escaping the next character inside the quotes.
// Lines of any other shape are skipped, as the freedesktop lookup does.
std::optional<fs::path> parse_music_line(std::string_view line, const std::optional<fs::path>& home) {
  // Both lambdas capture `line` by reference and consume it, so after each successful step only
  // the unparsed rest remains.
  auto skip_blanks = [&line] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  auto take = [&line](std::string_view word) {
    if (!line.starts_with(word)) return false;
    line.remove_prefix(word.size());
    return true;
  };
  skip_blanks();
  if (!take("XDG_MUSIC_DIR")) return std::nullopt;
  skip_blanks();
  if (!take("=")) return std::nullopt;
  skip_blanks();
  if (!take("\"")) return std::nullopt;

  bool relative_to_home = false;
  if (take("$HOME")) {
    // "$HOME" must be followed by '/', the closing quote or the end of the line, so "$HOMEDIR" is
    // rejected rather than read as home plus "DIR".
    if (!line.empty() && line.front() != '/' && line.front() != '"') return std::nullopt;
    relative_to_home = true;
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }

  std::string value;
  // Copies up to the closing quote, or to the end of the line when there is none. A backslash is
  // dropped and the next character is kept; a lone backslash at the very end is kept itself.
  while (!line.empty() && line.front() != '"') {
    if (line.front() == '\\' && line.size() > 1) line.remove_prefix(1);
    value.push_back(line.front());
    line.remove_prefix(1);
  }
  if (!relative_to_home) return fs::path(value);
  if (!home) return std::nullopt;
  std::string_view below_home = value;
  while (below_home.starts_with('/')) below_home.remove_prefix(1);
  return below_home.empty() ? *home : *home / below_home;
}

#endif

}  // namespace

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  // An empty $HOME counts as unset.
  if (home != nullptr && home[0] != '\0') return fs::path(home);
  return account_home();
}

#ifdef __APPLE__

std::optional<fs::path> app_data_folder() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
}

std::optional<fs::path> music_folder() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / "Music";
}

#else

std::optional<fs::path> app_data_folder() {
  // A relative XDG_CONFIG_HOME is invalid and ignored, like an unset one.
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && config_home[0] == '/') return fs::path(config_home);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<fs::path> music_folder() {
  auto config = app_data_folder();
  if (!config) return std::nullopt;
  const auto text = read_file_text(*config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  const auto home = home_folder();
  std::optional<fs::path> music;
  std::string_view rest = *text;
  // The last line naming the folder wins.
  while (!rest.empty()) {
    // find returns npos when no line feed is left, and min turns that into the rest's length;
    // remove_prefix then empties the rest after the final line. Without a home folder only the
    // "$HOME" lines are skipped, and absolute ones still count.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (auto found = parse_music_line(rest.substr(0, end), home)) music = std::move(found);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return music;
}

#endif

}  // namespace quorbel
