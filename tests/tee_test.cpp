#include <gtest/gtest.h>

#include <vector>

#include "audio/tone.h"
#include "audio_test_support.h"
#include "tee/tee.h"

namespace quorbel {
namespace {

using testing::pop_samples;
using testing::wait_until;

// A running tee with the test holding the far ends of its rings.
class TeeRig {
 public:
  explicit TeeRig(std::size_t monitor_capacity = kRingCapacitySamples) {
    auto [capture_in, capture_out] = make_sample_ring();
    auto [send_in, send_out] = make_sample_ring();
    auto [recorder_in, recorder_out] = make_sample_ring();
    auto [monitor_in, monitor_out] = make_sample_ring(monitor_capacity);
    capture = capture_in;
    send = send_out;
    recorder = recorder_out;
    monitor = monitor_out;
    start_tee(capture_out, send_in, recorder_in, monitor_in, running, sync_tone);
  }

  ~TeeRig() {
    running->store(false);
    // The thread lets go of its cells as it ends.
    EXPECT_TRUE(wait_until([&] { return running.use_count() == 1; }));
  }

  // Captured input i is input(i); pushed in pieces so the tee takes several passes.
  void feed(std::size_t from, std::size_t count) {
    std::vector<float> block(count);
    for (std::size_t i = 0; i < count; ++i) block[i] = input(from + i);
    ASSERT_EQ(capture.push(block), count);
  }

  static float input(std::size_t i) { return static_cast<float>(i % 1000) * 1e-4f - 0.05f; }

  RingProducer capture;
  RingConsumer send, recorder, monitor;
  Cell<bool> running = make_cell(true);
  Cell<bool> sync_tone = make_cell(false);
};

// Checks samples [from, from + got.size()) of a feed: the input, with the tone
// (counted from tone_start) added to those in [tone_start, tone_start + 48000).
void expect_output(const std::vector<float>& got, std::size_t from,
                   std::optional<std::size_t> tone_start) {
  for (std::size_t j = 0; j < got.size(); ++j) {
    const std::size_t i = from + j;
    float expected = TeeRig::input(i);
    if (tone_start && i >= *tone_start && i - *tone_start < kToneLengthSamples) {
      expected += tone_sample(i - *tone_start);
    }
    ASSERT_EQ(got[j], expected) << "sample " << i;
  }
}

TEST(Tee, WithoutTriggerEveryFeedGetsTheInputUnchanged) {
  TeeRig rig;
  rig.feed(0, 30000);
  rig.feed(30000, 3);
  for (RingConsumer* feed : {&rig.send, &rig.recorder, &rig.monitor}) {
    auto got = pop_samples(*feed, 30003);
    ASSERT_EQ(got.size(), 30003u);
    expect_output(got, 0, std::nullopt);
  }
}

TEST(Tee, OneTriggerAddsTheToneToTheNext48000SamplesAcrossPasses) {
  TeeRig rig;
  rig.sync_tone->store(true);
  rig.sync_tone->store(true);  // two triggers before the tee looks: one tone
  ASSERT_TRUE(wait_until([&] { return !rig.sync_tone->load(); })) << "the tee consumes it";
  rig.feed(0, 70000);
  for (RingConsumer* feed : {&rig.send, &rig.recorder, &rig.monitor}) {
    auto got = pop_samples(*feed, 70000);
    ASSERT_EQ(got.size(), 70000u);
    expect_output(got, 0, 0);
  }
}

TEST(Tee, ATriggerDuringAToneRestartsIt) {
  TeeRig rig;
  rig.sync_tone->store(true);
  rig.feed(0, 20000);
  expect_output(pop_samples(rig.send, 20000), 0, 0);
  // The tee has passed 20000 samples of tone; a new trigger starts it over.
  rig.sync_tone->store(true);
  rig.feed(20000, 60000);
  auto got = pop_samples(rig.send, 60000);
  ASSERT_EQ(got.size(), 60000u);
  // 20000 samples of the first tone, then a whole new one: 68000 carry tone in all.
  expect_output(got, 20000, 20000);
}

TEST(Tee, ATriggerWithoutInputStartsTheToneWithTheFirstSamplesThatCome) {
  TeeRig rig;
  rig.feed(0, 5000);
  expect_output(pop_samples(rig.send, 5000), 0, std::nullopt);
  rig.sync_tone->store(true);
  ASSERT_TRUE(wait_until([&] { return !rig.sync_tone->load(); }));
  rig.feed(5000, 60000);
  auto got = pop_samples(rig.send, 60000);
  ASSERT_EQ(got.size(), 60000u);
  expect_output(got, 5000, 5000);
}

TEST(Tee, AFullMonitorFeedDoesNotStarveTheOthers) {
  TeeRig rig(/*monitor_capacity=*/1000);
  rig.feed(0, 100000);
  for (RingConsumer* feed : {&rig.send, &rig.recorder}) {
    auto got = pop_samples(*feed, 100000);
    ASSERT_EQ(got.size(), 100000u);
    expect_output(got, 0, std::nullopt);
  }
  auto monitored = pop_samples(rig.monitor, 1000);
  expect_output(monitored, 0, std::nullopt);
  EXPECT_EQ(rig.monitor.available(), 0u) << "the rest was dropped for the monitor only";
}

TEST(Tee, EndsOnceRunningIsClearedWhileIdle) {
  auto [capture_in, capture_out] = make_sample_ring();
  auto [send_in, send_out] = make_sample_ring();
  auto [recorder_in, recorder_out] = make_sample_ring();
  auto [monitor_in, monitor_out] = make_sample_ring();
  auto running = make_cell(true);
  auto sync_tone = make_cell(false);
  std::weak_ptr<AtomicCell<bool>> tone_ref = sync_tone;
  start_tee(std::move(capture_out), std::move(send_in), std::move(recorder_in),
            std::move(monitor_in), running, std::move(sync_tone));
  running->store(false);
  EXPECT_TRUE(wait_until([&] { return tone_ref.expired(); }, std::chrono::seconds(2)));
  capture_in.push(std::vector<float>(10, 1.0f));
  EXPECT_EQ(send_out.available(), 0u);
}

}  // namespace
}  // namespace quorbel
