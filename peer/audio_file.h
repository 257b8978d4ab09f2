// Reading any audio file libsndfile knows as the program's audio: 48 kHz,
// stereo, interleaved floats. Mono is copied to both channels; of more than
// two channels the first two are taken; other rates are resampled with soxr.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorbel::peer {

class AudioFileReader {
 public:
  // Error: "Failed to open input file: " and libsndfile's text.
  static Result<AudioFileReader> open(const std::string& path);

  AudioFileReader(AudioFileReader&&) noexcept;
  AudioFileReader& operator=(AudioFileReader&&) noexcept;
  ~AudioFileReader();

  // Fills `out` from the start as far as the file goes and returns the count;
  // fewer than out.size() only at the end. Errors: "Failed to read input
  // file: ...", "Failed to resample input file: ...".
  Result<std::size_t> read(std::span<float> out);

  // The file's own rate and channel count, before conversion.
  int source_rate_hz() const;
  int source_channels() const;

 private:
  struct State;
  explicit AudioFileReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The whole file at once, for tools that compare recordings.
Result<std::vector<float>> read_whole_audio_file(const std::string& path);

}  // namespace quorbel::peer
