// The real device layer against a PulseAudio daemon: each test plays into a null
// sink of its own and captures that sink's monitor, chosen per process through
// PULSE_SINK and PULSE_SOURCE.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "audio/capture.h"
#include "audio/devices.h"
#include "audio/playback.h"
#include "audio_test_support.h"

// The sound server's client library is not built for ThreadSanitizer, which then
// misreads its own lock-free exchanges as races; ours are still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulse.so\nrace:libpulsecommon\n";
}

namespace quorbel {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    const int rc = ::pclose(pipe);
    if (status) *status = rc;
  } else if (status) {
    *status = -1;
  }
  return out;
}

// A null sink that lives as long as the test and is the process's sink and source.
class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = 0;
    run("pactl info", &status);
    if (status != 0) {
      GTEST_SKIP() << "no PulseAudio sound server runs (scripts/start-sound-server.sh starts one)";
    }
    sink_ = "quorbel_pa_test_" + std::to_string(::getpid());
    const std::string module = run("pactl load-module module-null-sink sink_name=" + sink_ +
                                   " rate=48000 channels=2 norewinds=1", &status);
    ASSERT_EQ(status, 0) << "could not load a null sink";
    module_ = std::stoi(module);
    ::setenv("PULSE_SINK", sink_.c_str(), 1);
    ::setenv("PULSE_SOURCE", (sink_ + ".monitor").c_str(), 1);
  }

  void TearDown() override { unload_sink(); }

  void unload_sink() {
    if (module_ >= 0) run("pactl unload-module " + std::to_string(module_));
    module_ = -1;
  }

  static Device pulse_device(const DeviceList& list) {
    const std::size_t index = select_device_by_name(list.names, "pulse");
    EXPECT_LT(index, list.names.size());
    EXPECT_EQ(list.names.at(index), "pulse");
    return list.devices.at(index);
  }

  std::string sink_;
  int module_ = -1;
};

// A 0.5 s sweep from 200 Hz to 3 kHz: one sharp correlation peak.
std::vector<float> sweep_frames() {
  constexpr int kFrames = 24000;
  std::vector<float> out(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    const double t = i / 48000.0;
    const double phase = 2 * std::numbers::pi * (200.0 * t + (2800.0 / 0.5) * t * t / 2);
    out[i] = static_cast<float>(0.5 * std::sin(phase));
  }
  return out;
}

struct Match {
  long lag = 0;
  double correlation = 0;
};

// Best normalized correlation of `pattern` within `signal` at lags [from, to).
Match best_match(const std::vector<float>& signal, const std::vector<float>& pattern, long from,
                 long to) {
  double pattern_energy = 0;
  for (float p : pattern) pattern_energy += double(p) * p;
  Match best;
  for (long lag = std::max(0L, from); lag < to; ++lag) {
    if (lag + long(pattern.size()) > long(signal.size())) break;
    double dot = 0, energy = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      dot += double(signal[lag + i]) * pattern[i];
      energy += double(signal[lag + i]) * signal[lag + i];
    }
    const double correlation = energy > 0 ? dot / std::sqrt(energy * pattern_energy) : 0;
    if (correlation > best.correlation) best = {lag, correlation};
  }
  return best;
}

TEST_F(PulseTest, DefaultHostListsThePulseAndDefaultDevices) {
  for (const DeviceList& list : {list_input_devices(), list_output_devices()}) {
    EXPECT_NE(std::find(list.names.begin(), list.names.end(), "pulse"), list.names.end());
    EXPECT_NE(std::find(list.names.begin(), list.names.end(), "default"), list.names.end());
  }
  const Device pulse = pulse_device(list_input_devices());
  auto configs = pulse.backend().supported_input_configs();
  ASSERT_TRUE(configs);
  ASSERT_FALSE(configs->empty());
  EXPECT_EQ(configs->front().sample_type, SampleType::F32);
}

TEST_F(PulseTest, ToneThroughANullSinkIsCapturedFromItsMonitor) {
  const Device input = pulse_device(list_input_devices());
  const Device output = pulse_device(list_output_devices());

  auto input_level = make_cell(0.0f);
  auto capture = start_capture(input, input_level);
  ASSERT_TRUE(capture) << capture.error_text();
  RingConsumer& captured_feed = capture->second;

  // The sound server may take a second or two to deliver the first block.
  std::vector<float> block(4096);
  ASSERT_TRUE(testing::wait_until([&] { return captured_feed.pop(block) > 0; }, 15s))
      << "the monitor delivers no audio";

  const std::vector<float> sweep = sweep_frames();
  std::vector<float> stereo;
  for (float s : sweep) stereo.insert(stereo.end(), {s, s});
  auto [remote_in, remote_out] = make_sample_ring();
  auto [monitor_in, monitor_out] = make_sample_ring();
  auto remote_level = make_cell(0.0f);
  auto playback = start_playback(output, remote_out, remote_level, make_cell(1.0f), monitor_out,
                                 make_cell(1.0f), make_cell(false));
  ASSERT_TRUE(playback) << playback.error_text();

  // Plays the sweep once and counts its 50 ms pieces found in the captured left
  // channel, each after the one before it. On a loaded machine a stream may miss
  // a deadline and the sound server plays a gap, so gaps of up to 125 ms are
  // allowed and a play with most pieces found counts as recognised.
  constexpr long kPiece = 2400;
  constexpr int kPieces = 10;
  float loudest_input = 0.0f;
  auto pieces_heard = [&] {
    captured_feed.discard();
    remote_in.push(stereo);
    std::vector<float> left;
    std::optional<long> onset;
    testing::wait_until([&] {
      const std::size_t n = captured_feed.pop(block);
      for (std::size_t i = 0; i < n; i += 2) {
        if (!onset && std::abs(block[i]) > 0.05f) onset = long(left.size());
        left.push_back(block[i]);
      }
      loudest_input = std::max(loudest_input, input_level->load());
      return onset && long(left.size()) - *onset > long(sweep.size()) + 12000;
    }, 10s);
    if (!onset) return 0;
    int found = 0;
    long cursor = *onset;
    for (long start = 0; start < kPieces * kPiece; start += kPiece) {
      const std::vector<float> piece(sweep.begin() + start, sweep.begin() + start + kPiece);
      const Match match = best_match(left, piece, cursor - 1500, cursor + 6000);
      std::printf("piece at %ld ms: correlation %.4f, %ld frames late\n", start / 48,
                  match.correlation, match.lag - (*onset + start));
      found += match.correlation > 0.9;
      cursor = match.correlation > 0.9 ? match.lag + kPiece : cursor + kPiece;
    }
    return found;
  };
  int best = 0;
  for (int play = 0; play < 3 && best < kPieces * 7 / 10; ++play) best = std::max(best, pieces_heard());

  EXPECT_GE(best, kPieces * 7 / 10) << "captured audio is not the played sweep";
  EXPECT_GT(remote_level->load(), 0.1f) << "the playback level moved";
  EXPECT_GT(loudest_input, 0.1f) << "the input level moved";
}

TEST_F(PulseTest, OpensA16BitInputAndPassesTheLayersErrorTexts) {
  const Device input = pulse_device(list_input_devices());
  auto blocks = std::make_shared<std::atomic<int>>(0);
  auto stream = input.backend().build_input_stream(
      kFixedStreamConfig,
      InputCallbackI16([blocks](std::span<const int16_t> block) {
        if (!block.empty()) blocks->fetch_add(1);
      }),
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error_text();
  ASSERT_TRUE((*stream)->start());
  EXPECT_TRUE(testing::wait_until([&] { return blocks->load() > 2; }, 15s));
  stream->reset();

  auto refused = input.backend().build_output_stream(StreamConfig{0, 48000},
                                                     [](std::span<float>) {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "Invalid number of channels");
}

}  // namespace
}  // namespace quorbel
