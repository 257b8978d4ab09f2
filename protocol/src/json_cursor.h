// A strict, position-aware JSON reader over untrusted bytes, used only by the
// message decoder. Every failure names the line and column where it was found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorbel::proto {

class JsonCursor {
 public:
  explicit JsonCursor(std::span<const uint8_t> text) : text_(text) {}

  void skip_whitespace();
  // The next byte without consuming it; nullopt at the end.
  std::optional<char> peek() const;
  bool at_end() const { return pos_ >= text_.size(); }
  void advance() { ++pos_; }

  // Consumes `expected` or fails with "expected `<what>`".
  Result<void> expect(char expected, std::string_view what);
  // At an opening quote: the decoded, UTF-8-checked string.
  Result<std::string> read_string();
  // At `null`.
  Result<void> read_null();
  // At `true` or `false`.
  Result<bool> read_bool();
  // Any value, checked for syntax and discarded.
  Result<void> skip_value();
  // Consumes any value and describes it for a type error: "integer `5`", "map".
  Result<std::string> describe_value();

  // "<text> at line L column C", position just after the last consumed byte.
  quorbel::Error error(std::string_view text) const;
  // The error for running out of input while reading `what` ("a string").
  quorbel::Error eof_error(std::string_view what) const;

 private:
  Result<void> skip_value_at_depth(int depth);
  Result<void> read_literal(std::string_view word);
  Result<std::string> read_number();
  Result<uint32_t> read_hex4();
  Result<void> copy_utf8_sequence(std::string& out);

  std::span<const uint8_t> text_;
  std::size_t pos_ = 0;
};

}  // namespace quorbel::proto
