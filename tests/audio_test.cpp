/*
 * Exercises the audio layer against virtual devices: capture chooses a sample type from the listed
 * configurations, converts and meters the input, and playback mixes the remote and monitor feeds
 * with their volumes. The remaining tests cover the one-shot test tone, device listing and
 * selection, and the virtual device's timing. Virtual devices fill input blocks from a `source`
 * callback and hand output blocks to a `sink`. The helpers here join those callbacks to sample
 * rings, which the tests read through `pop_samples` with a timeout. Some tests drive
 * `CaptureBlockHandler` and `PlaybackMixer` directly, with no stream or thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/block_handlers.h"
#include "audio/capture.h"
#include "audio/devices.h"
#include "audio/playback.h"
#include "audio/tone.h"
#include "audio/virtual_device.h"
#include "audio_test_support.h"

namespace quorbel {
namespace {

using testing::pop_samples;
using testing::wait_until;
using namespace std::chrono_literals;

// The tests count in blocks of this many frames from the virtual devices. Each frame holds two
// interleaved samples, so a block is 512 samples.
constexpr std::size_t kBlockFrames = 256;
constexpr std::size_t kBlockSamples = kBlockFrames * 2;

// A capture device whose input repeats `pattern` for ever.
Device capture_device(std::vector<SupportedStreamConfig> configs, std::vector<float> pattern) {
  VirtualDeviceOptions options;
  options.input_configs = std::move(configs);
  // `mutable` keeps `next` across calls, so the pattern runs on across block boundaries instead of
  // restarting with each block. The pattern must not be empty, or the modulo divides by zero.
  options.source = [pattern = std::move(pattern), next = std::size_t{0}](std::span<float> block) mutable {
    for (float& s : block) s = pattern[next++ % pattern.size()];
  };
  return make_virtual_device(std::move(options));
}

// A playback device whose played blocks can be read from `played`.
struct PlaybackRig {
  RingConsumer played;
  Device device;
};

PlaybackRig playback_rig() {
  // The ring holds 1 << 20 = 1048576 samples, far more than any test here pops.
  auto [producer, consumer] = make_sample_ring(1 << 20);
  VirtualDeviceOptions options;
  options.output_configs = {virtual_config(SampleType::F32)};
  options.sink = [producer = producer](std::span<const float> block) mutable {
    producer.push(block);
  };
  // The test keeps the consumer end while the device holds the sink that feeds it.
  return {std::move(consumer), make_virtual_device(std::move(options))};
}

std::vector<float> filled(std::size_t count, float value) { return std::vector<float>(count, value); }

// ---- Capture ----

struct SampleTypeCase {
  const char* what;
  std::vector<SampleType> listed;
  const char* error;  // nullptr: opens
  // When true, the probe must come back exactly; otherwise it comes back rounded to the 16-bit
  // grid.
  bool opens_as_float;
};

TEST(Capture, ChoosesTheSampleTypeFromTheListedConfigurations) {
  using enum SampleType;
  // Taken together, the cases give this rule. A float entry anywhere, or an empty list, opens as
  // float. Otherwise the last listed type decides: I16 opens as 16-bit, and any other type fails
  // with an error naming it.
  const SampleTypeCase cases[] = {
      {"16-bit then 24-bit: the last listed decides", {I16, I24}, "Unsupported sample format: I24", false},
      {"float anywhere wins", {I16, F32, I24}, nullptr, true},
      {"float first wins", {F32, U8}, nullptr, true},
      {"nothing listed builds float", {}, nullptr, true},
      {"only 16-bit", {I16}, nullptr, false},
      {"64-bit float is not 32-bit float", {F64, I16}, nullptr, false},
      {"unsigned 8-bit", {I16, U8}, "Unsupported sample format: U8", false},
      {"double", {F64}, "Unsupported sample format: F64", false},
      {"DSD", {DsdU16}, "Unsupported sample format: DsdU16", false},
  };
  // Not a multiple of 1/32767: survives a float stream exactly, not a 16-bit one.
  const float probe = 0.123456789f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SupportedStreamConfig> configs;
    for (SampleType type : c.listed) configs.push_back(virtual_config(type));
    auto level = make_cell<float>(0.0f);
    // A one-value pattern makes every captured sample equal the probe.
    auto started = start_capture(capture_device(configs, {probe}), level);
    if (c.error) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error_text(), c.error);
      // A use count of 1 shows the failed start kept no copy of the level cell.
      EXPECT_EQ(level.use_count(), 1) << "the callback's reference is released";
      continue;
    }
    ASSERT_TRUE(started) << started.error_text();
    auto samples = pop_samples(started->second, 4);
    ASSERT_EQ(samples.size(), 4u);
    // For example, 0.123456789 × 32767 ≈ 4045.3 rounds to 4045, so the 16-bit path yields 4045 /
    // 32767 rather than the probe.
    const float expected = c.opens_as_float ? probe : std::round(probe * 32767.0f) / 32767.0f;
    EXPECT_EQ(samples[0], expected);
  }
}

TEST(Capture, Converts16BitSamplesByDividingBy32767AndMeasuresTheirLevel) {
  // Eight values, so that every block of 512 holds the same ones.
  const std::vector<int16_t> ints = {32767, -32768, 16384, 0, -1, 1000, -20000, 5};
  std::vector<float> pattern;
  for (int16_t v : ints) pattern.push_back(static_cast<float>(v) / 32767.0f);
  auto level = make_cell<float>(0.0f);
  auto started = start_capture(capture_device({virtual_config(SampleType::I16)}, pattern), level);
  ASSERT_TRUE(started) << started.error_text();
  auto samples = pop_samples(started->second, kBlockSamples);
  ASSERT_EQ(samples.size(), kBlockSamples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i], static_cast<float>(ints[i % ints.size()]) / 32767.0f) << i;
  }
  EXPECT_NEAR(samples[1], -1.00003f, 1e-5f);
  // Eight divides 512, so the first block's root mean square equals that of every later block,
  // whichever one set the level.
  double squares = 0;
  for (std::size_t i = 0; i < kBlockSamples; ++i) squares += double(samples[i]) * samples[i];
  ASSERT_TRUE(wait_until([&] { return level->load() != 0.0f; }));
  EXPECT_NEAR(level->load(), std::sqrt(squares / kBlockSamples), 1e-4);
}

// The level is the root mean square of the latest non-empty block, and empty blocks of either type
// leave it alone. Alternating ±1 gives 1, eight zeros give 0, and the 16-bit {32767, -32767} maps
// to ±1 and gives 1.
TEST(Capture, LevelIsTheRootMeanSquareOfTheLatestFloatBlock) {
  auto level = make_cell<float>(0.5f);
  auto [producer, consumer] = make_sample_ring();
  CaptureBlockHandler handler(std::move(producer), level);

  const std::vector<float> square = {1.0f, -1.0f, 1.0f, -1.0f};
  handler.on_float_block(square);
  EXPECT_EQ(level->load(), 1.0f);
  handler.on_float_block({});
  EXPECT_EQ(level->load(), 1.0f) << "an empty block leaves the level as it was";
  handler.on_i16_block({});
  EXPECT_EQ(level->load(), 1.0f);
  handler.on_float_block(filled(8, 0.0f));
  EXPECT_EQ(level->load(), 0.0f);
  const std::vector<int16_t> loud = {32767, -32767};
  handler.on_i16_block(loud);
  EXPECT_EQ(level->load(), 1.0f);
}

// Two 100000-sample blocks arrive before the floats, which is more than the ring holds. Samples
// arriving once it is full are dropped, so the consumer sees the earliest input: position i holds
// ((i % 100000) % 1000) / 32767. For example, i = 100005 gives 5 / 32767.
TEST(Capture, WithNobodyReadingTheFeedHoldsTwoSecondsAndDropsTheNewest) {
  auto level = make_cell<float>(0.0f);
  auto [producer, consumer] = make_sample_ring();
  CaptureBlockHandler handler(std::move(producer), level);
  // Larger than the scratch space, so the 16-bit path works in pieces.
  std::vector<int16_t> block(100000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i % 1000);
  handler.on_i16_block(block);
  handler.on_i16_block(block);
  handler.on_float_block(filled(5000, 0.25f));
  EXPECT_EQ(level->load(), 0.25f) << "the level still follows the input";
  // Exactly full: the ring took samples until it held its capacity and nothing more.
  ASSERT_EQ(consumer.available(), kRingCapacitySamples);
  std::vector<float> out(kRingCapacitySamples);
  consumer.pop(out);
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], static_cast<float>((i % 100000) % 1000) / 32767.0f) << i;
  }
}

struct LayerFailureCase {
  const char* what;
  VirtualDeviceOptions options;
  const char* capture_error;
  const char* playback_error;
  // `nullptr` here, paired with a null `playback_error`, means playback and the tone are expected
  // to start.
  const char* tone_error;
};

TEST(Streams, PassTheLayersFailuresOnBehindTheirStep) {
  // Applies a setter to default options, so each case can be written inline in the array.
  auto with = [](auto set) {
    VirtualDeviceOptions options;
    set(options);
    return options;
  };
  // A failed configuration query stops only capture, since output streams do not query
  // configurations. Build and start failures reach all three streams, each prefixed with the step
  // that failed.
  const LayerFailureCase cases[] = {
      {"configurations cannot be queried",
       with([](auto& o) { o.config_query_error = "device gone"; }),
       "Failed to query input configs: device gone", nullptr, nullptr},
      {"build refused", with([](auto& o) { o.build_error = "busy"; }),
       "Failed to build input stream: busy", "Failed to build output stream: busy",
       "Failed to build test tone stream: busy"},
      {"start refused", with([](auto& o) { o.start_error = "no clock"; }),
       "Failed to start input stream: no clock", "Failed to start output stream: no clock",
       "Failed to start test tone: no clock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Device device = make_virtual_device(c.options);
    auto level = make_cell<float>(0.0f);
    auto capture = start_capture(device, level);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error_text(), c.capture_error);
    EXPECT_EQ(level.use_count(), 1);

    auto [remote_in, remote] = make_sample_ring();
    auto [monitor_in, monitor] = make_sample_ring();
    auto playback = start_playback(device, remote, make_cell(0.0f), make_cell(1.0f), monitor,
                                   make_cell(1.0f), make_cell(false));
    auto tone = play_test_tone(device);
    if (c.playback_error) {
      ASSERT_FALSE(playback);
      EXPECT_EQ(playback.error_text(), c.playback_error);
      ASSERT_FALSE(tone);
      EXPECT_EQ(tone.error_text(), c.tone_error);
    } else {
      EXPECT_TRUE(playback) << "output streams do not look at configurations";
      EXPECT_TRUE(tone);
    }
  }
}

// `stream_error` makes the virtual device report an error while the stream keeps running. Stderr
// is captured for the inner scope, and the streams are released at its closing brace before the
// text is read.
TEST(Streams, ErrorCallbacksPrintOneLineAndTheStreamGoesOn) {
  VirtualDeviceOptions options;
  options.stream_error = "device unplugged";
  options.output_configs = {virtual_config(SampleType::F32)};
  const Device device = make_virtual_device(options);

  ::testing::internal::CaptureStderr();
  {
    auto level = make_cell<float>(0.0f);
    auto capture = start_capture(device, level);
    ASSERT_TRUE(capture);
    // The error comes right after the first block; a second block means it is out.
    ASSERT_EQ(pop_samples(capture->second, 2 * kBlockSamples).size(), 2 * kBlockSamples);

    auto [remote_in, remote] = make_sample_ring();
    auto [monitor_in, monitor] = make_sample_ring();
    auto remote_level = make_cell(0.0f);
    auto playback = start_playback(device, remote, remote_level, make_cell(1.0f), monitor,
                                   make_cell(1.0f), make_cell(false));
    auto tone = play_test_tone(device);
    ASSERT_TRUE(playback);
    ASSERT_TRUE(tone);
    // Still playing after the error: the feed is taken out.
    remote_in.push(filled(kBlockSamples, 0.5f));
    // A constant 0.5 block has a root mean square of 0.5, so reaching it shows playback still
    // mixing after the error.
    ASSERT_TRUE(wait_until([&] { return remote_level->load() == 0.5f; }));
    // Gives the streams time to deliver more blocks before they are released.
    std::this_thread::sleep_for(20ms);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Input stream error: device unplugged\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Output stream error: device unplugged\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Test tone stream error: device unplugged\n"), std::string::npos) << err;
}

// ---- Playback ----

struct PlaybackFeeds {
  // Holds both ends of the remote and monitor rings plus the five shared cells. Tests write to the
  // producers and cells while a stream or mixer reads the rest. The constructor replaces the
  // default ring ends with connected pairs through `std::tie`.
  RingProducer remote_in;
  RingProducer monitor_in;
  Cell<float> remote_level = make_cell(0.0f);
  Cell<float> remote_volume = make_cell(1.0f);
  Cell<float> passthrough_volume = make_cell(1.0f);
  Cell<bool> passthrough_enabled = make_cell(false);
  RingConsumer remote_out;
  RingConsumer monitor_out;

  PlaybackFeeds() {
    std::tie(remote_in, remote_out) = make_sample_ring();
    std::tie(monitor_in, monitor_out) = make_sample_ring();
  }

  // Passes the consumers and cells in the parameter order `start_playback` expects.
  Result<PlaybackStream> start(const Device& device) {
    return start_playback(device, remote_out, remote_level, remote_volume, monitor_out,
                          passthrough_volume, passthrough_enabled);
  }
};

// 300 samples of 0.8 at volume 0.5 play as 0.4. That is fewer than one 512-sample block, so the
// rest of the first block and every later block are silent. The level moves from 0.7 to 0.8, the
// unscaled root mean square, and the empty blocks after it leave it there.
TEST(Playback, AnUnderrunPlaysTheRemoteSamplesFirstAndSilenceAfter) {
  auto rig = playback_rig();
  PlaybackFeeds feeds;
  feeds.remote_level->store(0.7f);
  feeds.remote_volume->store(0.5f);
  feeds.remote_in.push(filled(300, 0.8f));
  auto stream = feeds.start(rig.device);
  ASSERT_TRUE(stream) << stream.error_text();

  auto played = pop_samples(rig.played, 3 * kBlockSamples);
  ASSERT_EQ(played.size(), 3 * kBlockSamples);
  for (std::size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], i < 300 ? 0.4f : 0.0f) << i;
  EXPECT_NEAR(feeds.remote_level->load(), 0.8f, 1e-5f) << "measured before the volume; kept while empty";
}

// With nothing queued, the level keeps the 0.3 stored before the start.
TEST(Playback, EmptyFeedsPlaySilenceAndKeepTheLastLevel) {
  auto rig = playback_rig();
  PlaybackFeeds feeds;
  feeds.remote_level->store(0.3f);
  auto stream = feeds.start(rig.device);
  ASSERT_TRUE(stream);
  for (float s : pop_samples(rig.played, 2 * kBlockSamples)) ASSERT_EQ(s, 0.0f);
  EXPECT_EQ(feeds.remote_level->load(), 0.3f);
}

// The ±0.6 square has a root mean square of 0.6, which is measured before the volume of zero is
// applied.
TEST(Playback, VolumeZeroSilencesThePeerButTheLevelStillShowsIt) {
  auto rig = playback_rig();
  PlaybackFeeds feeds;
  feeds.remote_volume->store(0.0f);
  std::vector<float> square(kBlockSamples);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? -0.6f : 0.6f;
  feeds.remote_in.push(square);
  auto stream = feeds.start(rig.device);
  ASSERT_TRUE(stream);
  for (float s : pop_samples(rig.played, kBlockSamples)) ASSERT_EQ(s, 0.0f);
  EXPECT_NEAR(feeds.remote_level->load(), 0.6f, 1e-5f);
}

// While monitoring is off, the monitor ring is still drained: three blocks consume all 1536 queued
// samples silently. After switching on, 100 samples of 0.75 at volume 0.5 must play as 0.375. A
// final count of exactly 100 shows none of the old 0.25 came back and no new sample repeated.
TEST(Playback, MonitoringOffStillDrainsSoSwitchingItOnPlaysOnlyNewInput) {
  auto rig = playback_rig();
  PlaybackFeeds feeds;
  feeds.passthrough_volume->store(0.5f);
  feeds.monitor_in.push(filled(3 * kBlockSamples, 0.25f));
  auto stream = feeds.start(rig.device);
  ASSERT_TRUE(stream);
  // Three blocks take the old input out, and none of it is heard.
  for (float s : pop_samples(rig.played, 3 * kBlockSamples)) ASSERT_EQ(s, 0.0f);

  feeds.passthrough_enabled->store(true);
  feeds.monitor_in.push(filled(100, 0.75f));
  std::size_t heard = 0;
  ASSERT_TRUE(wait_until([&] {
    // A 100 ms timeout returns whatever has been played so far, and `wait_until` keeps polling
    // until 100 samples have been heard.
    for (float s : pop_samples(rig.played, kBlockSamples, 100ms)) {
      if (s == 0.0f) continue;
      EXPECT_EQ(s, 0.375f) << "only the new input, at the monitor volume";
      ++heard;
    }
    return heard >= 100;
  }));
  EXPECT_EQ(heard, 100u);
}

// Block 1 sums remote ±1 and monitor ±1 at volume 1 to ±2.0 with no clipping. Block 2 has no
// remote input and only 100 monitor samples, so only those are non-zero. The level stays 1.0 from
// block 1 because the monitor feed is not metered.
TEST(Playback, MonitoredInputFillsOnlyTheSamplesItHasAndSumsUnclipped) {
  auto rig = playback_rig();
  PlaybackFeeds feeds;
  feeds.passthrough_enabled->store(true);
  // Block 1: full-scale peer and input at volume 1 add up to +-2.0.
  // Block 2: 100 monitored samples and no peer.
  std::vector<float> loud(kBlockSamples);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? -1.0f : 1.0f;
  feeds.remote_in.push(loud);
  feeds.monitor_in.push(loud);
  feeds.monitor_in.push(filled(100, 0.5f));
  auto stream = feeds.start(rig.device);
  ASSERT_TRUE(stream);
  auto played = pop_samples(rig.played, 2 * kBlockSamples);
  ASSERT_EQ(played.size(), 2 * kBlockSamples);
  for (std::size_t i = 0; i < kBlockSamples; ++i) ASSERT_EQ(played[i], i % 2 ? -2.0f : 2.0f) << i;
  for (std::size_t i = 0; i < kBlockSamples; ++i) {
    ASSERT_EQ(played[kBlockSamples + i], i < 100 ? 0.5f : 0.0f) << i;
  }
  EXPECT_EQ(feeds.remote_level->load(), 1.0f) << "the monitored input does not count";
}

// Calls the mixer directly with n = 2 × `kScratchSamples` + 1000, which forces several
// scratch-sized passes. The output is pre-filled with 9.0 so any slot left unwritten would show.
// The first fill plays the first n inputs at half volume. The second plays the remaining 500 and
// then silence.
TEST(Playback, MixesBlocksLargerThanTheScratchSpace) {
  PlaybackFeeds feeds;
  feeds.passthrough_enabled->store(true);
  feeds.passthrough_volume->store(0.5f);
  const std::size_t n = kScratchSamples * 2 + 1000;
  std::vector<float> input(n + 500);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 97) / 97.0f;
  feeds.monitor_in.push(input);
  PlaybackMixer mixer(PlaybackInputs{feeds.remote_out, feeds.remote_level, feeds.remote_volume,
                                     feeds.monitor_out, feeds.passthrough_volume,
                                     feeds.passthrough_enabled});
  std::vector<float> out(n, 9.0f);
  mixer.fill(out);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], input[i] * 0.5f) << i;
  mixer.fill(out);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i < 500 ? input[n + i] * 0.5f : 0.0f) << i;
}

// ---- Test tone ----

TEST(TestTone, PlaysHalfASecondOf440HzOnceThenSilence) {
  auto rig = playback_rig();
  auto tone = play_test_tone(rig.device);
  ASSERT_TRUE(tone) << tone.error_text();
  // Block 93 holds samples 47616 to 48127: the tone ends inside it at 47999.
  const std::size_t count = 96 * kBlockSamples;
  auto played = pop_samples(rig.played, count);
  ASSERT_EQ(played.size(), count);
  EXPECT_EQ(played[0], 0.0f);
  // The expected formula advances the phase once per interleaved sample at 96000 per second. For k
  // = 1: 0.3 × sin(2π × 440 / 96000) ≈ 0.3 × 0.028793 ≈ 0.0086382.
  EXPECT_NEAR(played[1], 0.0086382f, 1e-6f);
  for (std::size_t k = 0; k < kToneLengthSamples; ++k) {
    // Interleaved index k at twice the rate; float phase error stays below 1e-4.
    const double expected = 0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * double(k) / 96000.0);
    ASSERT_NEAR(played[k], expected, 1e-4) << k;
  }
  EXPECT_NE(played[47999], 0.0f);
  for (std::size_t k = kToneLengthSamples; k < count; ++k) ASSERT_EQ(played[k], 0.0f) << k;
  // A peak within (0.2999, 0.3] shows an amplitude of 0.3 with some sample landing close to a
  // crest.
  float peak = 0.0f;
  for (float s : played) peak = std::max(peak, std::abs(s));
  EXPECT_LE(peak, 0.3f);
  EXPECT_GT(peak, 0.2999f);
}

// ---- Device lists ----

TEST(DeviceLists, KeepDevicesWithConfigurationsInHostOrderWithTheirNames) {
  // Builds a device with an optional name and input and output sample types. `query_fails` makes
  // its configuration query fail.
  auto device = [](std::optional<std::string> name, std::vector<SampleType> in,
                   std::vector<SampleType> out, bool query_fails = false) {
    VirtualDeviceOptions options;
    options.name = std::move(name);
    for (auto t : in) options.input_configs.push_back(virtual_config(t));
    for (auto t : out) options.output_configs.push_back(virtual_config(t));
    if (query_fails) options.config_query_error = "gone";
    return make_virtual_device(std::move(options));
  };
  using enum SampleType;
  // The expected lists show the rule. Devices without configurations in a direction, or whose
  // query fails ("Broken"), are left out. Host order and duplicate names are kept, and a missing
  // name is listed as "Unknown".
  VirtualHost host({device("Mic", {I16}, {}), device("Speakers", {}, {F32}),
                    device(std::nullopt, {F32}, {F32}), device("Broken", {F32}, {F32}, true),
                    device("Mic", {F32}, {})});
  EXPECT_EQ(list_input_devices(host).names, (std::vector<std::string>{"Mic", "Unknown", "Mic"}));
  EXPECT_EQ(list_output_devices(host).names, (std::vector<std::string>{"Speakers", "Unknown"}));
  EXPECT_EQ(list_input_devices(host).devices.size(), 3u);

  // An error from the host itself yields empty lists rather than an error.
  VirtualHost failing({device("Mic", {F32}, {F32})}, "no host");
  EXPECT_TRUE(list_input_devices(failing).devices.empty());
  EXPECT_TRUE(list_output_devices(failing).names.empty());
}

TEST(DeviceLists, SelectByNameTakesTheFirstExactMatchOrTheFirstDevice) {
  const std::vector<std::string> names = {"USB Mic", "Built-in", "USB Mic", "usb mic"};
  struct Case {
    std::optional<std::string_view> stored;
    std::size_t index;
  };
  for (const Case& c : {Case{"USB Mic", 0}, Case{"Built-in", 1}, Case{"usb mic", 3},
                        Case{"USB Mic ", 0}, Case{"Gone", 0}, Case{std::nullopt, 0},
                        Case{"", 0}}) {
    // The match is exact, so it is case- and whitespace-sensitive, and the first of duplicate
    // names wins. Any miss, absent name or empty string selects index 0.
    EXPECT_EQ(select_device_by_name(names, c.stored), c.index) << c.stored.value_or("(absent)");
  }
  // Even an empty list yields 0.
  EXPECT_EQ(select_device_by_name({}, "USB Mic"), 0u);

  // Looks up the name at the old index in the new list. Index 1, "Built-in", is found at 1. Index
  // 0, "USB Mic", is gone and gives 0, as does index 7, which has no old name.
  const std::vector<std::string> rescanned = {"New", "Built-in"};
  EXPECT_EQ(reselect_device(names, 1, rescanned), 1u);
  EXPECT_EQ(reselect_device(names, 0, rescanned), 0u) << "name gone";
  EXPECT_EQ(reselect_device(names, 7, rescanned), 0u) << "old index out of range";
}

// ---- Virtual devices ----

TEST(VirtualDevice, DeliversBlocksInRealTimeAndNeverAhead) {
  // Shared so the callback's copy and the test read the same counter, even after the stream is
  // released.
  auto blocks = std::make_shared<std::atomic<uint64_t>>(0);
  VirtualDeviceOptions options;
  options.block_frames = 480;  // 10 ms
  const Device device = make_virtual_device(options);
  auto stream = device.backend().build_output_stream(
      kFixedStreamConfig, [blocks](std::span<float> block) {
        // 480 frames × 2 channels = 960 samples per block.
        EXPECT_EQ(block.size(), 960u);
        blocks->fetch_add(1);
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE((*stream)->start());
  std::this_thread::sleep_for(300ms);
  const uint64_t seen = blocks->load();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Block i starts at i * 10 ms from the stream's start, never before.
  EXPECT_LE(seen, static_cast<uint64_t>(elapsed / 10ms) + 1);
  // 300 ms allows about 30 blocks; requiring only 10 leaves room for a slow machine.
  EXPECT_GE(seen, 10u);
  // Releasing the stream must stop its callbacks: the count may not grow afterwards.
  stream->reset();
  const uint64_t after_stop = blocks->load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(blocks->load(), after_stop) << "released streams stop";
}

}  // namespace
}  // namespace quorbel
