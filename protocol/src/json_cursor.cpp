/*
 * Implements JsonCursor's reading methods over a byte span, where pos_ is the only state that
 * changes. The caller peeks at the next byte and chooses read_string, read_bool, read_null or
 * skip_value; each of these consumes bytes by advancing pos_. Strings are decoded and
 * UTF-8-checked, while numbers are only checked for syntax and returned as written. skip_value and
 * describe_value walk through nested arrays and objects without building them. Many error paths
 * first step past the offending byte, so that error() reports the column just after it.
 */
#include "json_cursor.h"

#include <algorithm>

namespace quorbel::proto {
namespace {

// Nesting depth of skipped members; deeper input is refused rather than
// risking the stack on hostile frames.
constexpr int kMaxDepth = 128;

// Only ASCII digits count, with no locale dependence.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Encodes a code point as 1 to 4 UTF-8 bytes. For example, U+00E9 is below 0x800, so it becomes
// 0xC0|3 = 0xC3 followed by 0x80|0x29 = 0xA9. Callers pass only values that are not surrogates and
// are at most 0x10FFFF.
void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

}  // namespace

// Skips only the four whitespace bytes JSON allows; any other byte, including form feed, stops the
// scan.
void JsonCursor::skip_whitespace() {
  while (pos_ < text_.size()) {
    const uint8_t c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

std::optional<char> JsonCursor::peek() const {
  if (pos_ >= text_.size()) return std::nullopt;
  return static_cast<char>(text_[pos_]);
}

quorbel::Error JsonCursor::error(std::string_view text) const {
  const std::size_t end = std::min(pos_, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return make_error(std::string(text) + " at line " + std::to_string(line) + " column " +
                        std::to_string(end - line_start),
                    ErrorKind::InvalidData);
}

quorbel::Error JsonCursor::eof_error(std::string_view what) const {
  return error("EOF while parsing " + std::string(what));
}

// The byte is consumed even when it does not match, so the reported column lands just after the
// wrong character.
Result<void> JsonCursor::expect(char expected, std::string_view what) {
  skip_whitespace();
  const auto c = peek();
  if (!c) return eof_error("a value");
  ++pos_;
  if (*c != expected) return error("expected `" + std::string(what) + "`");
  return {};
}

// Whitespace is not skipped, so callers must already be at the literal's first letter. A mismatch
// fails at the first differing byte, for example "nul" followed by "x".
Result<void> JsonCursor::read_literal(std::string_view word) {
  for (char expected : word) {
    const auto c = peek();
    if (!c) return eof_error("a value");
    ++pos_;
    if (*c != expected) return error("expected ident");
  }
  return {};
}

Result<void> JsonCursor::read_null() { return read_literal("null"); }

// Any byte other than 't' is read as an attempt at "false", so input like "x" fails with "expected
// ident".
Result<bool> JsonCursor::read_bool() {
  const bool value = peek() == 't';
  if (auto r = read_literal(value ? "true" : "false"); !r) return r.error();
  return value;
}

// Reads exactly four hex digits of either case and consumes each one. For example, "00e9" yields
// 0xE9.
Result<uint32_t> JsonCursor::read_hex4() {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto c = peek();
    if (!c) return eof_error("a string");
    ++pos_;
    uint32_t digit;
    if (*c >= '0' && *c <= '9') digit = static_cast<uint32_t>(*c - '0');
    else if (*c >= 'a' && *c <= 'f') digit = static_cast<uint32_t>(*c - 'a' + 10);
    else if (*c >= 'A' && *c <= 'F') digit = static_cast<uint32_t>(*c - 'A' + 10);
    else return error("invalid escape");
    value = value * 16 + digit;
  }
  return value;
}

// Copies one multi-byte UTF-8 sequence starting at pos_, refusing overlong
// forms, surrogates and values above U+10FFFF.
Result<void> JsonCursor::copy_utf8_sequence(std::string& out) {
  // The lead byte's high bits give the sequence length, and its low bits start the value. A stray
  // continuation byte or a byte from 0xF8 up matches no case and is refused.
  const uint8_t lead = text_[pos_];
  std::size_t length;
  uint32_t min_value;
  uint32_t value;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min_value = 0x80, value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min_value = 0x800, value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min_value = 0x10000, value = lead & 0x07;
  } else {
    ++pos_;
    return error("invalid unicode code point");
  }
  // For a sequence cut short, pos_ moves to the end so that the error reports end-of-input.
  if (text_.size() - pos_ < length) {
    pos_ = text_.size();
    return eof_error("a string");
  }
  for (std::size_t i = 1; i < length; ++i) {
    const uint8_t next = text_[pos_ + i];
    if ((next & 0xC0) != 0x80) {
      pos_ += i;
      return error("invalid unicode code point");
    }
    value = (value << 6) | (next & 0x3F);
  }
  pos_ += length;
  // Checked after decoding. For example, the bytes C0 80 decode to 0, which is below min_value
  // 0x80, so this overlong form is refused.
  if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return error("invalid unicode code point");
  // The bytes have been validated, so they are copied as they appear in the input rather than
  // re-encoded.
  out.append(reinterpret_cast<const char*>(text_.data() + pos_ - length), length);
  return {};
}

// Precondition: pos_ is on the opening quote, which is skipped without being checked.
Result<std::string> JsonCursor::read_string() {
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    if (at_end()) return eof_error("a string");
    const uint8_t c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Raw control bytes must appear escaped; a literal newline inside a string is an error.
    if (c < 0x20) {
      ++pos_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Non-ASCII bytes are handled by copy_utf8_sequence, which advances pos_ itself.
    if (c >= 0x80) {
      if (auto r = copy_utf8_sequence(out); !r) return r.error();
      continue;
    }
    ++pos_;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    const auto escape = peek();
    if (!escape) return eof_error("a string");
    ++pos_;
    switch (*escape) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto unit = read_hex4();
        if (!unit) return unit.error();
        uint32_t code_point = *unit;
        // A low surrogate with no high surrogate before it is refused.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) return error("invalid unicode code point");
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          if (peek() != '\\') return error("lone leading surrogate in hex escape");
          ++pos_;
          if (peek() != 'u') return error("lone leading surrogate in hex escape");
          ++pos_;
          auto low = read_hex4();
          if (!low) return low.error();
          if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, code_point);
        break;
      }
      default:
        return error("invalid escape");
    }
  }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; returns the text as written.
Result<std::string> JsonCursor::read_number() {
  // Only the prefix that matches the pattern is consumed. For example, "01" returns "0" and leaves
  // the '1' for the caller to reject.
  const std::size_t start = pos_;
  auto digits = [this]() -> bool {
    if (!peek() || !is_digit(*peek())) return false;
    while (peek() && is_digit(*peek())) ++pos_;
    return true;
  };
  if (peek() == '-') ++pos_;
  if (peek() == '0') {
    ++pos_;
  } else if (!digits()) {
    // Running out of input is reported as EOF; a wrong character is reported as an invalid number.
    if (at_end()) return eof_error("a value");
    ++pos_;
    return error("invalid number");
  }
  if (peek() == '.') {
    ++pos_;
    if (!digits()) {
      if (at_end()) return eof_error("a value");
      ++pos_;
      return error("invalid number");
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!digits()) {
      if (at_end()) return eof_error("a value");
      ++pos_;
      return error("invalid number");
    }
  }
  return std::string(reinterpret_cast<const char*>(text_.data() + start), pos_ - start);
}

Result<void> JsonCursor::skip_value() { return skip_value_at_depth(0); }

// A top-level value is at depth 0, and each nested array or object adds one. An opening bracket
// that would bring the depth past kMaxDepth is refused before recursing.
Result<void> JsonCursor::skip_value_at_depth(int depth) {
  skip_whitespace();
  const auto c = peek();
  if (!c) return eof_error("a value");
  switch (*c) {
    case '"': {
      auto s = read_string();
      if (!s) return s.error();
      return {};
    }
    case 't':
    case 'f': {
      auto b = read_bool();
      if (!b) return b.error();
      return {};
    }
    case 'n':
      return read_null();
    case '[':
    case '{': {
      if (depth + 1 > kMaxDepth) {
        ++pos_;
        return error("recursion limit exceeded");
      }
      const bool is_object = *c == '{';
      const char close = is_object ? '}' : ']';
      const std::string_view what = is_object ? "an object" : "a list";
      ++pos_;
      skip_whitespace();
      // An empty container closes at once. After this point, a close bracket before any value
      // would be an error.
      if (peek() == close) {
        ++pos_;
        return {};
      }
      for (;;) {
        if (is_object) {
          skip_whitespace();
          if (at_end()) return eof_error(what);
          if (peek() != '"') {
            ++pos_;
            return error("key must be a string");
          }
          // Keys are decoded only to check their syntax, and then discarded. Duplicate keys are
          // not detected here.
          if (auto key = read_string(); !key) return key.error();
          if (auto colon = expect(':', ":"); !colon) return colon.error();
        }
        if (auto r = skip_value_at_depth(depth + 1); !r) return r;
        skip_whitespace();
        const auto next = peek();
        if (!next) return eof_error(what);
        ++pos_;
        if (*next == close) return {};
        if (*next != ',') return error(is_object ? "expected `,` or `}`" : "expected `,` or `]`");
        skip_whitespace();
        // A comma followed directly by the closing bracket is refused as a trailing comma.
        if (peek() == close) {
          ++pos_;
          return error("trailing comma");
        }
      }
    }
    default: {
      if (*c == '-' || is_digit(*c)) {
        auto n = read_number();
        if (!n) return n.error();
        return {};
      }
      ++pos_;
      return error("expected value");
    }
  }
}

// Consumes the value exactly as skip_value would, but returns a phrase for error messages.
// Containers are not described beyond "map" or "sequence".
Result<std::string> JsonCursor::describe_value() {
  skip_whitespace();
  const auto c = peek();
  if (!c) return eof_error("a value");
  switch (*c) {
    case '"': {
      auto s = read_string();
      if (!s) return s.error();
      return "string \"" + *s + "\"";
    }
    case 't':
    case 'f': {
      auto b = read_bool();
      if (!b) return b.error();
      return std::string(*b ? "boolean `true`" : "boolean `false`");
    }
    case 'n': {
      if (auto r = read_null(); !r) return r.error();
      return std::string("null");
    }
    case '[':
    case '{': {
      if (auto r = skip_value(); !r) return r.error();
      return std::string(*c == '{' ? "map" : "sequence");
    }
    default: {
      if (*c != '-' && !is_digit(*c)) {
        ++pos_;
        return error("expected value");
      }
      auto n = read_number();
      if (!n) return n.error();
      // The classification follows the written text. For example, "5" gives "integer `5`", while
      // "5.0" and "5e0" give "floating point".
      const bool is_integer = n->find_first_of(".eE") == std::string::npos;
      return (is_integer ? "integer `" : "floating point `") + *n + "`";
    }
  }
}

}  // namespace quorbel::proto
