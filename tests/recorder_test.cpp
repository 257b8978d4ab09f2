/*
 * Tests a recorder that drains float samples from a ring buffer into a 48 kHz stereo 32-bit float
 * WAV file with a 68-byte extensible header. Each fixture test gets a fresh temporary folder, a
 * ring whose producer end is feed, and a RecorderHandle that shares the recording flag cell. start
 * sets the flag and writing happens in the background; stop or destroying the handle finishes the
 * file. Tests read the header while recording to confirm that the sizes at offsets 4 and 64 stay
 * current. They also cover a second start, a file that cannot be created, an existing file, and a
 * write failure caused by a file size limit.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "audio_test_support.h"
#include "recorder/recorder.h"
#include "recorder/wav_file.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;
using testing::wait_until;
using namespace std::chrono_literals;

// Short intervals keep the tests quick; the defaults are the product's.
constexpr RecorderTiming kFastTiming{std::chrono::milliseconds(5), std::chrono::milliseconds(10)};

// A file that does not exist yet gives an empty vector.
std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a little-endian u32. With fewer than 4 bytes it returns 0, so polling a file not yet
// written simply does not match yet. The top byte is widened before shifting so the value cannot
// land in the sign bit of int. For example, 3C 00 00 00 gives 60.
uint32_t u32_at(const std::vector<uint8_t>& bytes, std::size_t offset) {
  if (bytes.size() < offset + 4) return 0;
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         uint32_t(bytes[offset + 3]) << 24;
}

// Every sample differs by 1e-5, so a lost or reordered sample changes the comparison.
std::vector<float> ramp(std::size_t count, float start = 0.0f) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = start + static_cast<float>(i) * 1e-5f;
  return samples;
}

class RecorderTest : public ::testing::Test {
 protected:
  // remove_all clears leftovers from an earlier run with the same pid and test name. The consumer
  // end goes to the recorder and the producer end is kept as feed.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quorbel_recorder_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto [producer, consumer] = make_sample_ring();
    feed = producer;
    recorder.emplace(recording, consumer, kFastTiming);
  }
  void TearDown() override {
    // The recorder is destroyed first so a running recording finishes before its folder is
    // deleted.
    recorder.reset();
    fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Waits until the header on disk counts `data_bytes` while still recording.
  void wait_for_data(const std::string& file, uint32_t data_bytes) {
    // Offset 64 is the data chunk size. The header is polled until it reaches data_bytes.
    ASSERT_TRUE(wait_until([&] { return u32_at(read_bytes(file), 64) == data_bytes; }))
        << "data size on disk: " << u32_at(read_bytes(file), 64);
  }

  fs::path dir_;
  Cell<bool> recording = make_cell(false);
  RingProducer feed;
  std::optional<RecorderHandle> recorder;
};

// A size past 32 bits is capped: the RIFF size becomes UINT32_MAX and the data size becomes
// UINT32_MAX - 60, keeping RIFF equal to data plus 60.
TEST(WavHeader, IsTheExtensibleFloatStereoLayout) {
  const uint8_t expected[68] = {
      'R', 'I', 'F', 'F', 0x3C, 0x00, 0x00, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      40, 0, 0, 0,                  // format chunk size
      0xFE, 0xFF, 2, 0,             // extensible, 2 channels
      0x80, 0xBB, 0x00, 0x00,       // 48000 Hz
      0x00, 0xDC, 0x05, 0x00,       // 384000 bytes per second
      8, 0, 32, 0, 22, 0, 32, 0,    // frame bytes, bits, extension size, valid bits
      3, 0, 0, 0,                   // front left and right
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
      0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
      'd', 'a', 't', 'a', 0, 0, 0, 0};
  const auto header = wav_header(0);
  EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.end()),
            std::vector<uint8_t>(std::begin(expected), std::end(expected)));

  const auto capped = wav_header(5'000'000'000ull);
  const std::vector<uint8_t> big(capped.begin(), capped.end());
  EXPECT_EQ(u32_at(big, 4), UINT32_MAX) << "sizes past 32 bits are capped";
  EXPECT_EQ(u32_at(big, 64), UINT32_MAX - 60);
}

// With no samples the file is only the header: RIFF size 60, which is the file size minus 8, and
// data size 0.
TEST_F(RecorderTest, EmptyRecordingIsAValid68ByteFile) {
  const auto file = path("empty.wav");
  ASSERT_TRUE(recorder->start(file));
  EXPECT_TRUE(recording->load());
  recorder->stop();
  EXPECT_FALSE(recording->load());
  const auto bytes = read_bytes(file);
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(u32_at(bytes, 4), 60u);
  EXPECT_EQ(u32_at(bytes, 64), 0u);
  const auto header = wav_header(0);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
}

// 96000 floats make 48000 stereo frames, one second at 48 kHz. At 4 bytes each that is 384000 data
// bytes, giving a RIFF size of 384060. Both sizes are already correct while recording is still on.
TEST_F(RecorderTest, OneSecondIsWrittenWithSizesKeptValidWhileRecording) {
  // These samples are queued before start and are expected to be absent from the file.
  feed.push(std::vector<float>(5000, 9.0f));  // queued before Record: not in the file
  const auto file = path("second.wav");
  ASSERT_TRUE(recorder->start(file));
  const auto samples = ramp(96000, -0.5f);
  ASSERT_EQ(feed.push(samples), samples.size());
  wait_for_data(file, 384000);
  EXPECT_TRUE(recording->load());
  EXPECT_EQ(u32_at(read_bytes(file), 4), 384060u) << "both sizes updated while recording";
  recorder->stop();

  const auto bytes = read_bytes(file);
  ASSERT_EQ(bytes.size(), 68u + 384000u);
  EXPECT_EQ(u32_at(bytes, 4), 384060u);
  EXPECT_EQ(u32_at(bytes, 64), 384000u);
  std::vector<float> data(96000);
  // The data bytes hold the pushed samples unchanged and in order.
  std::memcpy(data.data(), bytes.data() + 68, 384000);
  EXPECT_EQ(data, samples);

  // An independent reader agrees on the format.
  FILE* soxi = ::popen(("soxi " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(soxi, nullptr);
  std::string report;
  char line[256];
  while (std::fgets(line, sizeof line, soxi)) report += line;
  ASSERT_EQ(::pclose(soxi), 0) << "soxi (Debian package sox) failed: " << report;
  EXPECT_NE(report.find("Channels       : 2"), std::string::npos) << report;
  EXPECT_NE(report.find("Sample Rate    : 48000"), std::string::npos) << report;
  EXPECT_NE(report.find("32-bit Floating Point PCM"), std::string::npos) << report;
  EXPECT_NE(report.find("= 48000 samples"), std::string::npos) << report;
}

// A second start fails with "Already recording" and creates no file. A second stop is harmless,
// and a later start works on the same feed: 4800 floats become 19200 data bytes.
TEST_F(RecorderTest, StartTwiceStopTwiceAndStartAgainOnTheSameFeed) {
  ASSERT_TRUE(recorder->start(path("one.wav")));
  auto again = recorder->start(path("two.wav"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error_text(), "Already recording");
  EXPECT_TRUE(recording->load());
  recorder->stop();
  recorder->stop();
  EXPECT_FALSE(fs::exists(path("two.wav")));

  ASSERT_TRUE(recorder->start(path("three.wav")));
  feed.push(ramp(4800));
  wait_for_data(path("three.wav"), 4800 * 4);
  recorder->stop();
  EXPECT_EQ(u32_at(read_bytes(path("three.wav")), 64), 4800u * 4);
}

// The creation failure surfaces after start has returned true, by clearing the flag and printing
// to stderr. The next start then clears last_error.
TEST_F(RecorderTest, UncreatableFileClearsRecordingAndTheNextStartWorks) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recorder->start(path("missing/folder.wav")));
  EXPECT_TRUE(wait_until([&] { return !recording->load(); }, 2s));
  // Its feed comes back without a stop.
  ASSERT_TRUE(recorder->start(path("after.wav")));
  recorder->stop();
  EXPECT_EQ(recorder->last_error(), "") << "a new recording forgets the old failure";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to create WAV file: No such file or directory\n");
  EXPECT_EQ(read_bytes(path("after.wav")).size(), 68u);
}

// Creation fails with "File exists" and the earlier content is left unchanged.
TEST_F(RecorderTest, AnExistingFileIsNeverOverwritten) {
  const auto file = path("taken.wav");
  std::ofstream(file) << "earlier take";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recorder->start(file));
  EXPECT_TRUE(wait_until([&] { return !recording->load(); }, 2s));
  recorder->stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to create WAV file: File exists\n");
  EXPECT_EQ(recorder->last_error(), "Failed to create WAV file: File exists");
  const auto bytes = read_bytes(file);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "earlier take");
}

// RLIMIT_FSIZE at 100000 bytes makes the write of 384000 data bytes fail partway. SIGXFSZ is
// ignored so the write returns an error instead of the signal ending the process. The header must
// still match the data actually on disk.
TEST_F(RecorderTest, AFailedWriteEndsTheRecordingWithAValidHeader) {
  // The process may write files of at most 100000 bytes: the disk is "full" there.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 100000;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  ::testing::internal::CaptureStderr();
  const auto file = path("full.wav");
  ASSERT_TRUE(recorder->start(file));
  feed.push(ramp(96000));
  const bool ended = wait_until([&] { return !recording->load(); });
  recorder->stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(ended);
  EXPECT_EQ(err, "WAV write error\n");
  EXPECT_EQ(recorder->last_error(), "WAV write error");
  const auto bytes = read_bytes(file);
  EXPECT_LE(bytes.size(), 100000u);
  const uint32_t data_bytes = u32_at(bytes, 64);
  EXPECT_GT(data_bytes, 0u);
  EXPECT_LE(68u + data_bytes, bytes.size()) << "the header never claims more than the file holds";
  EXPECT_EQ(u32_at(bytes, 4), data_bytes + 60);
  // A recording after the failure works again.
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(recorder->start(path("next.wav")));
  recorder->stop();
}

// Destroying the handle finishes the file: 480 floats give 1920 data bytes, a RIFF size of 1980
// and a 1988-byte file.
TEST_F(RecorderTest, DroppingTheHandleFinishesARunningRecording) {
  const auto file = path("dropped.wav");
  ASSERT_TRUE(recorder->start(file));
  feed.push(ramp(480));
  wait_for_data(file, 480 * 4);
  recorder.reset();
  const auto bytes = read_bytes(file);
  EXPECT_EQ(bytes.size(), 68u + 480 * 4);
  EXPECT_EQ(u32_at(bytes, 4), 60u + 480 * 4);
}

}  // namespace
}  // namespace quorbel
