/*
 * Lowercases UTF-8 text with full case mappings. decode turns the bytes into units, keeping each
 * undecodable byte as its own unit, and to_lower_full maps every unit in turn: bad bytes are
 * copied through, capital sigma gets the small or final form from its neighbours, code points with
 * a multi-character lowercase take a whole string from kLowerMulti, and the rest go through the
 * kLowerRuns arithmetic or stay as they are. The binary searches need the included tables sorted
 * by first and non-overlapping.
 */
#include "nat/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorbel {
namespace {

// A code point cp in first to last whose distance from first is a multiple of stride lowers to cp
// plus delta; for example first 0x100, last 0x104, stride 2, delta 1 maps 0x102 to 0x103 and
// leaves 0x101 alone.
struct LowerRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint32_t stride;
};

// A lowercase form given whole as UTF-8 text, appended as it stands.
struct LowerMulti {
  char32_t code_point;
  const char* utf8;
};

// Both ends inclusive.
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "nat/unicode_lower_data.inc"

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;

// The range just before the first one starting past cp is the only candidate; for ranges 10 to 20
// and 30 to 40, cp 25 lands on 10 to 20 and fails since 25 exceeds 20.
bool in_ranges(std::span<const CodeRange> ranges, char32_t cp) {
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                      [](char32_t value, const CodeRange& r) { return value < r.first; });
  return after != ranges.begin() && cp <= std::prev(after)->last;
}

std::optional<char32_t> simple_lower(char32_t cp) {
  const std::span<const LowerRun> runs(kLowerRuns);
  const auto after = std::upper_bound(runs.begin(), runs.end(), cp,
                                      [](char32_t value, const LowerRun& r) { return value < r.first; });
  if (after == runs.begin()) return std::nullopt;
  const LowerRun& run = *std::prev(after);
  if (cp > run.last || (cp - run.first) % run.stride != 0) return std::nullopt;
  // The sum is taken in int64_t so a negative delta cannot wrap the unsigned code point.
  return static_cast<char32_t>(static_cast<int64_t>(cp) + run.delta);
}

// One decoded unit: a code point, or a byte that starts no valid sequence.
struct Unit {
  // cp is meaningful only when valid, raw only when not.
  char32_t cp;
  bool valid;
  uint8_t raw;
};

// A stray continuation byte or a lead of 0xF8 or more gets length 0 and so is invalid. A bad unit
// consumes just its lead byte, so each byte of a broken sequence comes out as its own invalid
// unit.
std::vector<Unit> decode(std::string_view text) {
  std::vector<Unit> units;
  units.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if (lead < 0x80) length = 1, cp = lead;
    else if ((lead & 0xE0) == 0xC0) length = 2, cp = lead & 0x1F, least = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, cp = lead & 0x0F, least = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, cp = lead & 0x07, least = 0x10000;
    // Rejects a sequence cut off by the end of the text.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      // Bits keep accumulating after a bad continuation byte, but valid is already false, so cp is
      // discarded.
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not text.
    valid = valid && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (valid) {
      units.push_back({cp, true, 0});
      i += length;
    } else {
      units.push_back({0, false, lead});
      ++i;
    }
  }
  return units;
}

// Given only valid code points; for example 0x3C3 becomes 0xCF 0x83.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// An invalid byte is neither ignorable nor cased, so it breaks the sigma context on either side.
bool is_case_ignorable(const Unit& u) { return u.valid && in_ranges(kCaseIgnorable, u.cp); }
bool is_cased(const Unit& u) { return u.valid && in_ranges(kCased, u.cp); }

// A capital sigma ends a word when a cased letter comes before it and none after,
// case-ignorable characters (apostrophes, combining marks) skipped on both sides.
bool ends_word(const std::vector<Unit>& units, std::size_t at) {
  // In "ΟΔΟΣ" the last Σ follows cased Ο and nothing follows it, so it becomes final sigma; a
  // leading Σ has no cased letter before it and stays small sigma.
  std::size_t before = at;
  while (before > 0 && is_case_ignorable(units[before - 1])) --before;
  if (before == 0 || !is_cased(units[before - 1])) return false;
  std::size_t after = at + 1;
  while (after < units.size() && is_case_ignorable(units[after])) ++after;
  return after == units.size() || !is_cased(units[after]);
}

}  // namespace

std::string to_lower_full(std::string_view utf8) {
  const std::vector<Unit> units = decode(utf8);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (!u.valid) {
      // The original byte goes out unchanged, so bytes that are not UTF-8 pass through untouched.
      out += static_cast<char>(u.raw);
      continue;
    }
    if (u.cp == kCapitalSigma) {
      append_utf8(out, ends_word(units, i) ? kFinalSigma : kSmallSigma);
      continue;
    }
    // Checked before the run table, so an entry here wins over any run covering the same code
    // point.
    const auto multi = std::find_if(std::begin(kLowerMulti), std::end(kLowerMulti),
                                    [&](const LowerMulti& m) { return m.code_point == u.cp; });
    if (multi != std::end(kLowerMulti)) {
      out += multi->utf8;
      continue;
    }
    // Without a mapping the code point is written back as it was.
    append_utf8(out, simple_lower(u.cp).value_or(u.cp));
  }
  return out;
}

}  // namespace quorbel
