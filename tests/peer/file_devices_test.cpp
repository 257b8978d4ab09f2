/*
 * Tests the peer's file-backed audio: decoding whole files into 48 kHz interleaved stereo, the
 * streaming reader, a source device that replays a file, a sink device that records a stream, and
 * the statistics JSON writer. Each test gets a fresh scratch directory from the fixture, where
 * write_file builds its inputs with libsndfile from a per-sample value function. Device tests
 * start a stream through the device's backend and poll with run_until until enough audio has
 * passed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "peer/audio_file.h"
#include "peer/file_devices.h"
#include "peer/stats.h"

namespace quorbel::peer {
namespace {

namespace fs = std::filesystem;

class PeerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time from sharing a
    // directory.
    dir_ = fs::temp_directory_path() / ("quorbel-peer-files-" + std::to_string(::getpid()));
    // Clears anything left by an earlier run that had the same process id, so each test starts
    // from an empty folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Frame i, channel c holds value(i, c).
  std::string write_file(const std::string& name, int rate, int channels, std::size_t frames,
                         int format, double (*value)(std::size_t, int, int)) {
    const std::string path = (dir_ / name).string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    // Interleaved layout: frame i, channel c sits at index i * channels + c.
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
      for (int c = 0; c < channels; ++c) samples[i * channels + c] = static_cast<float>(value(i, c, rate));
    }
    // Counts frames, not samples; libsndfile converts the floats to whatever sample format
    // `format` names, such as 16-bit PCM.
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
    return path;
  }

  fs::path dir_;
};

double sine_1k(std::size_t i, int, int rate) {
  // A 1 kHz sine at half of full scale.
  return 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate);
}
// A constant level per channel (0.1, 0.2, 0.3, ...), so any channel that is swapped or mixed shows
// up.
double by_channel(std::size_t, int c, int) { return 0.1 * (c + 1); }
// Repeats every 1000 frames, and channel 1 is offset by 0.0005 so the two channels never match.
double ramp(std::size_t i, int c, int) { return (static_cast<double>(i % 1000) + c * 0.5) / 1000.0; }

TEST_F(PeerFiles, OtherRatesAreResampledAndMonoFillsBothChannels) {
  const std::string path = write_file("mono.wav", 44100, 1, 22050, SF_FORMAT_WAV | SF_FORMAT_PCM_16, sine_1k);
  auto samples = read_whole_audio_file(path);
  ASSERT_TRUE(samples.ok()) << samples.error_text();
  const std::size_t frames = samples->size() / 2;
  // 22050 frames at 44.1 kHz last 0.5 s, which is 24000 frames at 48 kHz; the tolerance allows for
  // resampler edge frames.
  EXPECT_NEAR(static_cast<double>(frames), 24000.0, 10.0);  // 0.5 s at 48 kHz
  // Away from the edges the 1 kHz sine keeps its pitch and level: 48 samples a period.
  std::size_t rising = 0;
  double peak = 0;
  // Skips 2400 frames (50 ms) at each end, where resampling settles, and stops one frame early
  // because the loop reads frame i + 1.
  for (std::size_t i = 2400; i + 1 < frames - 2400; ++i) {
    // A mono file must give identical left and right samples.
    EXPECT_EQ((*samples)[2 * i], (*samples)[2 * i + 1]);
    if ((*samples)[2 * i] < 0 && (*samples)[2 * i + 2] >= 0) ++rising;
    peak = std::max(peak, std::abs(static_cast<double>((*samples)[2 * i])));
  }
  // Counting negative-to-non-negative crossings counts periods: (24000 - 4800) / 48 gives about
  // 400.
  EXPECT_NEAR(static_cast<double>(rising), (frames - 4800) / 48.0, 2.0);
  EXPECT_NEAR(peak, 0.5, 0.01);
}

TEST_F(PeerFiles, FortyEightKilohertzPassesUntouchedAndExtraChannelsAreLeftOut) {
  const std::string path = write_file("three.wav", 48000, 3, 1000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, by_channel);
  auto reader = AudioFileReader::open(path);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->source_rate_hz(), 48000);
  EXPECT_EQ(reader->source_channels(), 3);
  // Larger than needed; with two output channels, 1000 frames fill only 2000 samples.
  std::vector<float> out(3000);
  auto got = reader->read(out);
  ASSERT_TRUE(got.ok());
  // The count is in output samples, so 2000 means 1000 stereo frames with the third channel
  // dropped.
  ASSERT_EQ(*got, 2000u);
  for (std::size_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(out[2 * i], 0.1f);
    ASSERT_EQ(out[2 * i + 1], 0.2f);
  }
  // At the end of the file a further read yields zero samples.
  EXPECT_EQ(*reader->read(out), 0u);
}

TEST_F(PeerFiles, UnreadableFilesAreRefused) {
  std::ofstream(dir_ / "text.wav") << "not audio at all";
  // Covers a path that doesn't exist, a file that isn't audio, and a directory; each must give the
  // same error prefix.
  for (const fs::path& path : {dir_ / "missing.wav", dir_ / "text.wav", dir_}) {
    auto reader = AudioFileReader::open(path.string());
    ASSERT_FALSE(reader.ok()) << path;
    EXPECT_TRUE(reader.error_text().starts_with("Failed to open input file: ")) << reader.error_text();
  }
}

// Runs a stream of the device until `done` says so, then stops it.
template <typename Done>
void run_until(AudioStreamPtr stream, Done done) {
  ASSERT_TRUE(stream->start().ok());
  // A 10 s ceiling keeps a stalled stream from hanging the test; the assertions that follow then
  // fail instead.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(PeerFiles, SourcePlaysTheFileFromItsFirstSampleThenSilence) {
  const std::string path = write_file("ramp.wav", 48000, 2, 4800, SF_FORMAT_WAV | SF_FORMAT_FLOAT, ramp);
  auto source = FileSource::open(path);
  ASSERT_TRUE(source.ok()) << source.error_text();
  std::mutex mutex;
  std::vector<float> captured;
  auto stream = (*source)->device().backend().build_input_stream(
      {}, InputCallbackF32([&](std::span<const float> block) {
        std::lock_guard lock(mutex);
        captured.insert(captured.end(), block.begin(), block.end());
      }),
      [](const std::string&) {});
  ASSERT_TRUE(stream.ok());
  run_until(std::move(*stream), [&] {
    std::lock_guard lock(mutex);
    // 9600 frames is twice the 4800-frame file, so audio from past the file's end gets captured
    // too.
    return captured.size() >= 2 * 9600;
  });
  std::lock_guard lock(mutex);
  ASSERT_GE(captured.size(), 2u * 9600);
  // The source delivers only whole blocks of kFileDeviceBlockFrames stereo frames.
  EXPECT_EQ(captured.size() % (2 * kFileDeviceBlockFrames), 0u);
  for (std::size_t i = 0; i < 4800; ++i) {
    // Exact equality holds because the file is already float at 48 kHz and needs no conversion.
    ASSERT_EQ(captured[2 * i], static_cast<float>(ramp(i, 0, 48000))) << i;
    ASSERT_EQ(captured[2 * i + 1], static_cast<float>(ramp(i, 1, 48000))) << i;
  }
  // Everything after the file's last frame must be silence.
  for (std::size_t i = 2 * 4800; i < captured.size(); ++i) ASSERT_EQ(captured[i], 0.0f) << i;
  EXPECT_EQ((*source)->underrun_samples(), 0u);
}

TEST_F(PeerFiles, SinkWritesExactlyWhatWasPlayed) {
  const std::string path = (dir_ / "out.wav").string();
  // A file that already exists at that path must be replaced, not appended to; the final
  // comparison would fail otherwise.
  std::ofstream(path) << "an older file in the way";
  auto sink = FileSink::create(path);
  ASSERT_TRUE(sink.ok()) << sink.error_text();
  std::vector<float> played;  // only the device thread touches it while the stream runs
  std::atomic<std::size_t> played_count{0};
  float next = 0;
  auto stream = (*sink)->device().backend().build_output_stream(
      {}, [&](std::span<float> block) {
        // Each sample is a multiple of 1/65536 that is one step higher than the last, so comparing
        // the result shows both order and value.
        for (float& s : block) s = (next += 1.0f / 65536);
        played.insert(played.end(), block.begin(), block.end());
        // The atomic count lets the polling thread watch progress without reading the vector the
        // device thread writes.
        played_count = played.size();
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream.ok());
  const uint64_t before_ns = monotonic_ns();
  run_until(std::move(*stream), [&] { return played_count >= 2 * 12000; });
  // The recording is only read back after finish succeeds.
  ASSERT_TRUE((*sink)->finish().ok());
  EXPECT_GE((*sink)->first_block_ns(), before_ns);
  EXPECT_EQ((*sink)->dropped_samples(), 0u);
  auto written = read_whole_audio_file(path);
  ASSERT_TRUE(written.ok()) << written.error_text();
  // Equality means every played sample reached the file, in order, with nothing extra.
  EXPECT_EQ(*written, played);
}

TEST_F(PeerFiles, SinkCannotCreateInAMissingFolder) {
  auto sink = FileSink::create((dir_ / "no" / "such" / "out.wav").string());
  ASSERT_FALSE(sink.ok());
  EXPECT_TRUE(sink.error_text().starts_with("Failed to create output file: ")) << sink.error_text();
}

TEST_F(PeerFiles, StatisticsFileNamesEveryCounterAndNullsWhatNeverHappened) {
  PeerStats stats;
  stats.room_code = "k7x2p9";
  stats.direct = true;
  stats.frames_sent = 250;
  stats.frames_concealed = 3;
  stats.rtt_us = 23499;
  stats.first_captured_ns = 123456789012345ull;
  const std::string path = (dir_ / "stats.json").string();
  ASSERT_TRUE(write_stats_json(path, stats).ok());
  std::ifstream in(path);
  const auto json = nlohmann::json::parse(in);
  EXPECT_EQ(json["room_code"], "k7x2p9");
  // `direct = true` is written as the string "direct" under "path".
  EXPECT_EQ(json["path"], "direct");
  EXPECT_EQ(json["frames_sent"], 250);
  EXPECT_EQ(json["frames_concealed"], 3);
  EXPECT_EQ(json["rtt_us"], 23499);
  EXPECT_EQ(json["first_captured_ns"], 123456789012345ull);
  // Timestamps and paths that were never set come out as JSON null.
  EXPECT_TRUE(json["first_played_ns"].is_null());
  EXPECT_TRUE(json["recording_path"].is_null());
  for (const char* key : {"audio_frames_received", "frames_played", "late_frames_dropped",
                          "duplicate_frames_dropped", "capture_samples_dropped", "remote_samples_dropped",
                          "session_started_ns", "sync_tone_ns", "recording_started_ns",
                          "input_file_underrun_samples", "output_file_first_block_ns",
                          "output_file_samples_dropped", "session_seconds"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
  // Writing into a folder that doesn't exist must fail rather than create it.
  EXPECT_FALSE(write_stats_json((dir_ / "missing" / "s.json").string(), stats).ok());
}

}  // namespace
}  // namespace quorbel::peer
