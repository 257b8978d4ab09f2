// Writing a WAV file of 2-channel 48 kHz 32-bit float samples (extensible format).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorbel {

inline constexpr std::size_t kWavHeaderBytes = 68;

// The header for the given number of data bytes; sizes beyond what 32 bits
// hold are capped, so readers that trust them still get the first ~3 hours.
std::array<uint8_t, kWavHeaderBytes> wav_header(uint64_t data_bytes);

class WavFileWriter {
 public:
  // Creates a new file (never replaces one) and writes the header with both
  // sizes 0. Error texts are the system's description.
  static Result<WavFileWriter> create(const std::string& path);

  WavFileWriter(WavFileWriter&& other) noexcept;
  WavFileWriter& operator=(WavFileWriter&&) = delete;
  ~WavFileWriter();  // closes without touching the header

  Result<void> append(std::span<const float> samples);
  // Writes out the buffered data, makes it durable, then updates both size fields,
  // so the header never claims more than the disk holds.
  Result<void> checkpoint();
  // Writes out the data and the final sizes, and closes the file.
  Result<void> finalize();

 private:
  explicit WavFileWriter(int fd);
  Result<void> flush_buffer();
  Result<void> write_sizes();

  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  uint64_t data_bytes_ = 0;
};

}  // namespace quorbel
