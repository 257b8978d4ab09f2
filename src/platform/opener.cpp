/*
 * Checks web addresses and folders and hands them to the platform's opener program. The opener is
 * started detached through launch_detached, so the caller never waits for the window it opens.
 */
#include "platform/opener.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/process.h"

namespace quorbel {
namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

bool starts_with_ignoring_case(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

bool is_openable_web_address(const std::string& address) {
  std::size_t rest = 0;
  if (starts_with_ignoring_case(address, "https://")) {
    rest = 8;
  } else if (starts_with_ignoring_case(address, "http://")) {
    rest = 7;
  } else {
    return false;
  }
  if (address.size() == rest || address[rest] == '/') return false;  // no host
  // A space, a control byte or DEL anywhere refuses the address; bytes above 0x7f pass.
  return std::none_of(address.begin(), address.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

Result<void> open_web_address(const std::string& address) {
  if (!is_openable_web_address(address)) return make_error("Not a web address: " + address);
  return launch_detached(kOpener, {address});
}

Result<void> open_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // A relative "-x" becomes "<current folder>/-x", which no longer starts with '-'.
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (error) return make_error("Cannot open folder: " + error.message());
  // is_directory also returns false when it hits an error, so a missing or unreadable path is
  // reported as "Not a folder".
  if (!std::filesystem::is_directory(absolute, error)) {
    return make_error("Not a folder: " + absolute.string());
  }
  return launch_detached(kOpener, {absolute.string()});
}

}  // namespace quorbel
