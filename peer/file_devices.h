// Files standing in for sound devices: a capture device that plays an audio
// file once and then silence, and a playback device whose every block goes to
// a WAV file. Each has a worker thread for the file, so the device's block
// callbacks only touch a lock-free ring and atomic counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "audio/device_layer.h"
#include "common/result.h"
#include "common/shared.h"

namespace quorbel::peer {

// Block size of the file devices: 256 frames, 5.3 ms, as a sound card's period.
inline constexpr std::size_t kFileDeviceBlockFrames = 256;

// Monotonic clock (steady_clock) in nanoseconds, the time base of the statistics.
uint64_t monotonic_ns();

class FileSource {
 public:
  // Opens the file and converts its first seconds before returning, so the
  // first block already carries the file's first samples.
  static Result<std::unique_ptr<FileSource>> open(const std::string& path);
  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // A device with one stereo 48 kHz float input; open it once.
  const Device& device() const { return device_; }
  // Samples of silence handed out because the reader had fallen behind (not
  // counting the silence after the end of the file).
  uint64_t underrun_samples() const { return underrun_samples_->load(); }

 private:
  struct Shared;
  FileSource() = default;

  std::shared_ptr<Shared> shared_;
  Cell<uint64_t> underrun_samples_ = make_cell<uint64_t>(0);
  Device device_;
  std::thread reader_;
};

class FileSink {
 public:
  // Creates (or replaces) the WAV file. Error: "Failed to create output file: ...".
  static Result<std::unique_ptr<FileSink>> create(const std::string& path);
  // Finishes the file if finish() was not called.
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // A device with one stereo 48 kHz float output; open it once.
  const Device& device() const { return device_; }
  // Once the device's stream is gone: writes what is queued and closes the
  // file. Error: "Failed to write output file: ...".
  Result<void> finish();

  // When the first block was played (0 before); sample i of the file was
  // played i / 48000 s after it.
  uint64_t first_block_ns() const { return first_block_ns_->load(); }
  // Played samples the writer had no room for (it fell more than 2 s behind).
  uint64_t dropped_samples() const { return dropped_samples_->load(); }

 private:
  struct Shared;
  FileSink() = default;

  std::shared_ptr<Shared> shared_;
  Cell<uint64_t> first_block_ns_ = make_cell<uint64_t>(0);
  Cell<uint64_t> dropped_samples_ = make_cell<uint64_t>(0);
  Device device_;
  std::thread writer_;
  bool finished_ = false;
};

}  // namespace quorbel::peer
