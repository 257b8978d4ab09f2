/*
 * Reads and writes whole files through C stdio, with a deleter that closes the FILE on every
 * return path.
 */
#include "common/file_text.h"

#include <cstdio>
#include <memory>

namespace quorbel {
namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

}  // namespace

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[8192];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, count);
  // A zero fread means either end of file or an error; ferror tells them apart, so a partial read
  // is not returned as the text.
  if (std::ferror(file.get())) return std::nullopt;
  return text;
}

bool write_file_text(const std::filesystem::path& path, std::string_view text) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  // Closed explicitly, through release so the deleter does not close it again, because fclose can
  // fail while flushing buffered bytes.
  return std::fclose(file.release()) == 0 && written;
}

}  // namespace quorbel
