/*
 * Table tests of pure helpers. Some turn session values into screen text: round trip, version,
 * elapsed time, recording agreement and jitter buffer. Others turn a level into a meter fraction
 * and fill colour.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "app/level_meter.h"
#include "app/session_texts.h"

namespace quorbel {
namespace {

using namespace std::chrono;

TEST(SessionTexts, StatusLineRoundsTheRoundTripToWholeMilliseconds) {
  // An unmeasured round trip leaves the time off. The first argument picks Direct or Relayed.
  EXPECT_EQ(connected_status_line(true, kRttUnmeasuredUs), "Connected (Direct)");
  EXPECT_EQ(connected_status_line(false, kRttUnmeasuredUs), "Connected (Relayed)");
  EXPECT_EQ(connected_status_line(true, 23499), "Connected (Direct) \u2022 23 ms");
  EXPECT_EQ(connected_status_line(false, 23600), "Connected (Relayed) \u2022 24 ms");
  EXPECT_EQ(connected_status_line(true, 23500), "Connected (Direct) \u2022 24 ms");  // halves up
  EXPECT_EQ(connected_status_line(true, 0), "Connected (Direct) \u2022 0 ms");
  // 0xFFFFFFFE µs gives 4294967 ms, so rounding there does not overflow.
  EXPECT_EQ(connected_status_line(true, 0xFFFFFFFE), "Connected (Direct) \u2022 4294967 ms");
}

TEST(SessionTexts, VersionMismatchOnlyForAnotherVersion) {
  EXPECT_FALSE(version_mismatch_line(std::nullopt));
  EXPECT_FALSE(version_mismatch_line(std::string("1.0.0")));
  EXPECT_EQ(version_mismatch_line(std::string("1.0.1")),
            "\u26A0 Version mismatch: you are on v1.0.0, remote is on v1.0.1");
  // Versions are compared as exact strings, so a trailing space counts as another version.
  EXPECT_EQ(version_mismatch_line(std::string("1.0.0 ")),
            "\u26A0 Version mismatch: you are on v1.0.0, remote is on v1.0.0 ");
}

TEST(SessionTexts, ElapsedTimeDoesNotWrapHours) {
  EXPECT_EQ(elapsed_time_text(seconds(0)), "00:00:00");
  // Time is cut off to whole seconds: 59999 ms shows 00:00:59.
  EXPECT_EQ(elapsed_time_text(milliseconds(59999)), "00:00:59");
  EXPECT_EQ(elapsed_time_text(seconds(3661)), "01:01:01");
  EXPECT_EQ(elapsed_time_text(hours(100)), "100:00:00");
  EXPECT_EQ(elapsed_time_text(hours(24) + seconds(1)), "24:00:01");
}

TEST(SessionTexts, RecordingLines) {
  EXPECT_STREQ(recording_agreement_text(recording_agreement(true, true)),
               "\u2714 Both users are recording");
  EXPECT_STREQ(recording_agreement_text(recording_agreement(true, false)),
               "\u26A0 Remote user is not recording");
  EXPECT_STREQ(recording_agreement_text(recording_agreement(false, true)),
               "\u26A0 Remote user is recording, but you are not");
  EXPECT_STREQ(recording_agreement_text(recording_agreement(false, false)), "Not recording");
}

TEST(SessionTexts, AutoJitterBufferFromTheRoundTrip) {
  struct Case {
    std::optional<uint32_t> rtt_us;
    uint32_t expected_ms;
  };
  // No round trip, or an unmeasured one, gives 200. 40000 µs gives 60 and 45000 µs gives 70.
  // Results are multiples of ten kept between 10 and 1000, so 0 gives 10 and 0xFFFFFFFE gives
  // 1000.
  const Case cases[] = {
      {std::nullopt, 200},      {kRttUnmeasuredUs, 200}, {40000, 60},  {43000, 60},
      {45000, 70},              {2000, 10},             {0, 10},      {1000000, 1000},
      {0xFFFFFFFE, 1000},       {46666, 70},            {3333, 10},   {10000, 20},
  };
  for (const Case& c : cases) {
    // A missing round trip is printed as -1 in the failure message.
    EXPECT_EQ(auto_jitter_buffer_ms(c.rtt_us), c.expected_ms) << (c.rtt_us ? *c.rtt_us : -1);
  }
}

TEST(SessionTexts, JitterSliderText) {
  EXPECT_EQ(jitter_buffer_text(0), "Off");
  EXPECT_EQ(jitter_buffer_text(10), "10 ms");
  EXPECT_EQ(jitter_buffer_text(1000), "1000 ms");
}

TEST(LevelMeter, FractionAndColourThresholds) {
  struct Case {
    float level;
    float fraction;
    Rgb colour;
  };
  const Rgb green{80, 200, 80}, yellow{200, 200, 40}, red{200, 40, 40};
  // The fraction is twice the level kept within 0 to 1, and NaN gives 0. The fill is green below
  // 0.7, yellow from 0.7 and red from 0.9. For example, a level of 0.349 gives 0.698, which is
  // green.
  const Case cases[] = {
      {0.0f, 0.0f, green},   {-0.3f, 0.0f, green},  {0.25f, 0.5f, green},
      {0.349f, 0.698f, green}, {0.35f, 0.7f, yellow}, {0.36f, 0.72f, yellow},
      {0.449f, 0.898f, yellow}, {0.45f, 0.9f, red},   {0.8f, 1.0f, red},
      {std::nanf(""), 0.0f, green},
  };
  for (const Case& c : cases) {
    const float fraction = level_meter_fraction(c.level);
    EXPECT_FLOAT_EQ(fraction, c.fraction) << c.level;
    EXPECT_EQ(level_meter_fill_colour(fraction), c.colour) << c.level;
  }
}

}  // namespace
}  // namespace quorbel
