/*
 * Works on UTF-8 text without any library. decode checks the lead byte, each continuation byte,
 * overlong forms, the upper limit and surrogates. trim_white_space uses it to find the first and
 * last characters outside a fixed white-space table, and displayable copies each valid sequence
 * while replacing every invalid byte. An invalid byte counts as a one-byte character that is never
 * white space.
 */
#include "app/display_text.h"

#include <algorithm>
#include <array>
#include <filesystem>

namespace quorbel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one UTF-8 character at `i`; returns its length, or 0 for an invalid sequence.
std::size_t decode(std::string_view text, std::size_t i, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  if (code_point < min || code_point > 0x10FFFF || surrogate) return 0;
  return length;
}

bool is_white_space(char32_t c) {
  static constexpr std::array<char32_t, 25> kWhiteSpace = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), c) != kWhiteSpace.end();
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen_text = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t length = decode(text, i, c);
    const bool space = length > 0 && is_white_space(c);
    // An invalid byte is kept as a one-byte non-space character, so it is never trimmed.
    if (length == 0) length = 1;
    if (!space) {
      if (!seen_text) begin = i;
      seen_text = true;
      end = i + length;
    }
    i += length;
  }
  // Empty or all-white-space input gives an empty string.
  return seen_text ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string displayable(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    const std::size_t length = decode(bytes, i, c);
    // Only one byte is replaced and decoding resumes at the next one. A trailing E2 82 therefore
    // gives two replacements: E2 needs 3 bytes but only 2 remain, and 82 is not a lead byte.
    if (length == 0) {
      text += kReplacement;
      ++i;
    } else {
      text.append(bytes.substr(i, length));
      i += length;
    }
  }
  return text;
}

std::string last_path_component(const std::string& path) {
  // A path ending in a separator, such as "dir/", has an empty filename, so the whole text is
  // used.
  const std::string name = std::filesystem::path(path).filename().string();
  return displayable(name.empty() ? path : name);
}

}  // namespace quorbel
