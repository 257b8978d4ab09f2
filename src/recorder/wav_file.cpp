/*
 * Writes stereo 48 kHz 32-bit float WAV files with a fixed 68-byte extensible header.
 * WavFileWriter buffers the sample bytes and writes them with pwrite at explicit offsets after the
 * header. It counts the data bytes that surely reached the file, and checkpoint and finalize patch
 * only the two size fields from that count. One writer owns the descriptor at a time, and finalize
 * or the destructor closes it.
 */
#include "recorder/wav_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace quorbel {
namespace {

constexpr uint16_t kChannels = 2;
constexpr uint32_t kRateHz = 48000;
constexpr uint16_t kBytesPerSample = 4;
constexpr uint32_t kFormatChunkBytes = 40;
constexpr std::size_t kRiffSizeOffset = 4;
// The data size field follows the "data" tag at offset 60; the samples start at 68, which is
// kWavHeaderBytes.
constexpr std::size_t kDataSizeOffset = 64;
// Header bytes after the RIFF size field up to the data: the RIFF size is this plus the data.
constexpr uint32_t kRiffOverhead = kWavHeaderBytes - 8;
// Subtracting the 60 overhead bytes keeps the RIFF size within 32 bits as well. At 384000 bytes
// per second this cap is about 11184 seconds, a little over three hours.
constexpr uint64_t kMaxDataBytes = UINT32_MAX - kRiffOverhead;
constexpr std::size_t kBufferBytes = 64 * 1024;

// IEEE float sub-format of the extensible format.
constexpr uint8_t kFloatSubFormat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Least significant byte first, whatever the host's byte order, as WAV requires.
void put_u16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

Error system_error(int err) { return make_error(std::strerror(err)); }

Result<void> write_all_at(int fd, const uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    // pwrite may write fewer bytes than asked; the loop resumes where it stopped, and it retries
    // after a signal interrupts the call.
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

}  // namespace

std::array<uint8_t, kWavHeaderBytes> wav_header(uint64_t data_bytes) {
  // With data_bytes 0 the RIFF size is 60; any count above kMaxDataBytes is written as
  // kMaxDataBytes.
  const auto data_size = static_cast<uint32_t>(std::min(data_bytes, kMaxDataBytes));
  std::array<uint8_t, kWavHeaderBytes> h{};
  uint8_t* p = h.data();
  std::memcpy(p + 0, "RIFF", 4);
  put_u32(p + 4, data_size + kRiffOverhead);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  put_u32(p + 16, kFormatChunkBytes);
  put_u16(p + 20, 0xFFFE);  // extensible
  put_u16(p + 22, kChannels);
  put_u32(p + 24, kRateHz);
  // The byte rate is 48000 × 2 × 4 = 384000, and the block alignment is 8 bytes per stereo frame.
  put_u32(p + 28, kRateHz * kChannels * kBytesPerSample);
  put_u16(p + 32, kChannels * kBytesPerSample);
  put_u16(p + 34, kBytesPerSample * 8);
  put_u16(p + 36, 22);  // extension size
  put_u16(p + 38, kBytesPerSample * 8);  // valid bits
  put_u32(p + 40, 3);   // front left, front right
  std::memcpy(p + 44, kFloatSubFormat, sizeof kFloatSubFormat);
  std::memcpy(p + 60, "data", 4);
  put_u32(p + 64, data_size);
  return h;
}

Result<WavFileWriter> WavFileWriter::create(const std::string& path) {
  // O_EXCL: an existing recording is never truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return system_error(errno);
  WavFileWriter writer(fd);
  // Both sizes 0 until the first checkpoint.
  auto header = wav_header(0);
  // wav_header(0) still puts 60 in the RIFF size, hence this overwrite.
  put_u32(header.data() + kRiffSizeOffset, 0);
  if (auto written = write_all_at(fd, header.data(), header.size(), 0); !written) {
    // The local writer's destructor then closes the descriptor; the created file stays on disk.
    return written.error();
  }
  return writer;
}

WavFileWriter::WavFileWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferBytes); }

// The moved-from writer gets -1, so its destructor does not close the descriptor now owned here.
WavFileWriter::WavFileWriter(WavFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      data_bytes_(other.data_bytes_) {}

WavFileWriter::~WavFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> WavFileWriter::append(std::span<const float> samples) {
  for (float s : samples) {
    uint8_t bytes[4];
    put_u32(bytes, std::bit_cast<uint32_t>(s));  // little-endian on every host
    buffer_.insert(buffer_.end(), bytes, bytes + 4);
    // 64 KiB of buffer holds 16384 samples. If a flush fails, append returns at once, and the
    // samples of this call still in the buffer stay there.
    if (buffer_.size() >= kBufferBytes) {
      if (auto flushed = flush_buffer(); !flushed) return flushed;
    }
  }
  return {};
}

Result<void> WavFileWriter::flush_buffer() {
  if (buffer_.empty()) return {};
  // The offset comes from data_bytes_, which grows only after a complete write, so a failed write
  // leaves the count at what the file holds and a later flush writes to the same place.
  auto written = write_all_at(fd_, buffer_.data(), buffer_.size(),
                              static_cast<off_t>(kWavHeaderBytes + data_bytes_));
  if (!written) return written;
  data_bytes_ += buffer_.size();
  buffer_.clear();
  return {};
}

Result<void> WavFileWriter::write_sizes() {
  const auto header = wav_header(data_bytes_);
  // Only the two 4-byte size fields are rewritten; the rest of the header stays as create wrote
  // it.
  if (auto w = write_all_at(fd_, header.data() + kRiffSizeOffset, 4, kRiffSizeOffset); !w) return w;
  return write_all_at(fd_, header.data() + kDataSizeOffset, 4, kDataSizeOffset);
}

Result<void> WavFileWriter::checkpoint() {
  if (auto flushed = flush_buffer(); !flushed) return flushed;
  // The data is synced before the sizes are written, so after a crash the header never counts
  // bytes that were lost.
  if (::fdatasync(fd_) != 0) return system_error(errno);
  return write_sizes();
}

Result<void> WavFileWriter::finalize() {
  // The sizes are written even after a failed flush: they then count only what
  // surely reached the file, which keeps it readable.
  Result<void> result = flush_buffer();
  if (auto sized = write_sizes(); result && !sized) result = sized;
  // fd_ becomes -1 before the close, so the destructor will not close it again; a close error is
  // reported only when nothing failed earlier.
  if (::close(std::exchange(fd_, -1)) != 0 && result) result = system_error(errno);
  return result;
}

}  // namespace quorbel
