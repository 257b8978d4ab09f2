/*
 * Tests the naming of recordings: a sanitised room code, then the UTC date and the time on a
 * 12-hour clock, then "-utc.wav". It also tests choosing a path in a folder that is not already
 * taken. utc() builds exact time points from calendar fields so each expected name is fixed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "recorder/recording_name.h"

namespace quorbel {
namespace {

using namespace std::chrono;

// Builds the time from a civil date through sys_days plus the offsets; seconds default to 0.
system_clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute,
                             int second = 0) {
  const sys_days date = year_month_day{std::chrono::year(year), std::chrono::month(month),
                                       std::chrono::day(day)};
  return system_clock::time_point(date) + hours(hour) + minutes(minute) + seconds(second);
}

// Hour 0 shows as 12am and hour 12 as 12pm. Hours have no leading zero, seconds are dropped, and a
// time before 1970 is shown as the first moment of 1970.
TEST(RecordingFileName, FollowsTheTwelveHourClockInUtc) {
  struct Case {
    const char* room;
    system_clock::time_point when;
    const char* expected;
  };
  const Case cases[] = {
      {"AB12", utc(2025, 2, 3, 0, 5), "AB12_Feb-03-2025_12-05am-utc.wav"},
      {"ABCD", utc(2025, 3, 7, 15, 4, 9), "ABCD_Mar-07-2025_3-04pm-utc.wav"},
      {"K7", utc(2025, 10, 9, 13, 7, 59), "K7_Oct-09-2025_1-07pm-utc.wav"},
      {"noon", utc(2024, 12, 31, 12, 0), "noon_Dec-31-2024_12-00pm-utc.wav"},
      {"leap", utc(2024, 2, 29, 11, 59), "leap_Feb-29-2024_11-59am-utc.wav"},
      {"epoch", utc(1970, 1, 1, 0, 0), "epoch_Jan-01-1970_12-00am-utc.wav"},
      {"before", utc(1969, 7, 20, 20, 17), "before_Jan-01-1970_12-00am-utc.wav"},
      {"far", utc(2199, 1, 1, 23, 30), "far_Jan-01-2199_11-30pm-utc.wav"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recording_file_name(c.room, c.when), c.expected) << c.room;
  }
}

// Any character other than letters, digits, '-' and '_' becomes '_'. Each UTF-8 character counts
// once and each invalid byte counts once. So "../../" becomes six underscores, and an accented
// letter of two bytes becomes a single '_'.
TEST(RecordingFileName, RoomCodeCannotLeaveTheFolder) {
  struct Case {
    const char* room;
    const char* safe;
  };
  const Case cases[] = {
      {"abc-DEF_123", "abc-DEF_123"},
      {"../../etc/passwd", "______etc_passwd"},
      {"a b\\c:d", "a_b_c_d"},
      {"caf\xc3\xa9", "caf_"},          // one character, one replacement
      {"bad\xff\xfe", "bad__"},         // bytes that are not text, one each
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(file_name_safe_room_code(c.room), c.safe) << c.room;
  EXPECT_EQ(recording_file_name("../x", utc(2025, 1, 1, 0, 0)), "___x_Jan-01-2025_12-00am-utc.wav");
}

// A free name comes back unchanged. After that, "-2", "-3" and so on are inserted before ".wav"
// until a name is free, and a dangling symlink counts as taken.
TEST(RecordingFileName, SecondRecordingInTheSameMinuteGetsASuffix) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("quorbel-names-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string name = "K7_Oct-09-2025_1-07pm-utc.wav";
  EXPECT_EQ(unused_recording_path(folder, name), folder / name);
  std::ofstream(folder / name) << "first";
  EXPECT_EQ(unused_recording_path(folder, name), folder / "K7_Oct-09-2025_1-07pm-utc-2.wav");
  std::ofstream(folder / "K7_Oct-09-2025_1-07pm-utc-2.wav") << "second";
  EXPECT_EQ(unused_recording_path(folder, name), folder / "K7_Oct-09-2025_1-07pm-utc-3.wav");
  // A dangling link counts as taken: writing through it would create a file elsewhere.
  std::filesystem::create_symlink(folder / "nowhere", folder / "K7_Oct-09-2025_1-07pm-utc-3.wav");
  EXPECT_EQ(unused_recording_path(folder, name), folder / "K7_Oct-09-2025_1-07pm-utc-4.wav");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorbel
