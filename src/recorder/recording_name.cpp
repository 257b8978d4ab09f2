/*
 * Builds recording file names from a room code sent by the server and a UTC time, and finds a free
 * path for them. The room code is reduced to ASCII letters, digits, '-' and '_', one UTF-8
 * character at a time. The time is split into a civil date by integer arithmetic and shown on a
 * 12-hour clock.
 */
#include "recorder/recording_name.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace quorbel {
namespace {

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01 (days >= 0).
CivilDate civil_from_days(int64_t days) {
  // Traced for day 0: days becomes 719468, era 4, day_of_era 135080, year_of_era 369, day_of_year
  // 306 and shifted_month 10. That gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  const int64_t era = days / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Shifted months count from March, so values 10 and 11 are January and February; those belong to
  // the next calendar year, which is why the year gets one added when month <= 2.
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const int64_t year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool is_kept_in_file_name(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Length of the UTF-8 sequence starting at `text[i]`, or 1 for a byte that starts none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3
                                                                          : lead >= 0xC2 ? 2 : 1;
  // A sequence cut off by the end of the text, or followed by a byte that is not a continuation
  // byte (10xxxxxx), counts as length 1, so each of its bytes becomes its own '_'.
  if (i + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

}  // namespace

std::string file_name_safe_room_code(std::string_view room_code) {
  std::string safe;
  safe.reserve(room_code.size());
  for (std::size_t i = 0; i < room_code.size();) {
    const std::size_t length = utf8_sequence_length(room_code, i);
    // A whole multi-byte character becomes a single '_': "é1" gives "_1", and "a b" gives "a_b".
    safe.push_back(length == 1 && is_kept_in_file_name(static_cast<unsigned char>(room_code[i]))
                       ? room_code[i]
                       : '_');
    i += length;
  }
  return safe;
}

std::string recording_file_name(std::string_view room_code,
                                std::chrono::system_clock::time_point now) {
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Times before 1970 are clamped to 0, which keeps the divisions below non-negative.
  const int64_t seconds = since_epoch < 0 ? 0 : since_epoch;
  const CivilDate date = civil_from_days(seconds / 86400);
  const int64_t second_of_day = seconds % 86400;
  const int hour = static_cast<int>(second_of_day / 3600);
  const int minute = static_cast<int>(second_of_day % 3600 / 60);
  // Midnight and noon both show as 12, so 00:05 UTC is "12-05am" and 13:05 is "1-05pm".
  const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
  char when[64];
  // At time 0 with room "abc" the result is "abc_Jan-01-1970_12-00am-utc.wav". kMonths is indexed
  // with month - 1 because months run 1..12.
  std::snprintf(when, sizeof when, "_%s-%02u-%lld_%d-%02d%s-utc.wav", kMonths[date.month - 1],
                date.day, static_cast<long long>(date.year), hour12, minute, hour < 12 ? "am" : "pm");
  return file_name_safe_room_code(room_code) + when;
}

std::filesystem::path unused_recording_path(const std::filesystem::path& folder,
                                            const std::string& file_name) {
  std::filesystem::path candidate = folder / file_name;
  const std::string stem = std::filesystem::path(file_name).stem().string();
  const std::string extension = std::filesystem::path(file_name).extension().string();
  std::error_code error;
  // symlink_status makes a dangling symbolic link count as taken. When the status cannot be read,
  // exists is false and that candidate is returned. If "r.wav" and "r-2.wav" exist, the result is
  // "r-3.wav".
  for (int suffix = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, error));
       ++suffix) {
    candidate = folder / (stem + "-" + std::to_string(suffix) + extension);
  }
  return candidate;
}

}  // namespace quorbel
