// The per-block work of the capture, playback and test-tone callbacks, apart
// from any device. Everything here runs on the layer's real-time thread: no
// lock, no allocation, no waiting; scratch space is sized at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/stream_counters.h"
#include "common/sample_ring.h"
#include "common/shared.h"

namespace quorbel {

// Blocks longer than this are worked through in pieces of this size.
inline constexpr std::size_t kScratchSamples = 16384;

// Root-mean-square of a block, summed in 32-bit floats; 0 for an empty block.
float block_level(std::span<const float> block);

// Capture: measures the level and queues the block into the capture feed.
class CaptureBlockHandler {
 public:
  CaptureBlockHandler(RingProducer capture_feed, Cell<float> input_level,
                      CaptureCounters counters = {});

  void on_float_block(std::span<const float> block);
  // s / 32767, so -32768 becomes about -1.00003.
  void on_i16_block(std::span<const int16_t> block);

 private:
  void push(std::span<const float> samples);
  void note_block_time();

  RingProducer capture_feed_;
  Cell<float> input_level_;
  CaptureCounters counters_;
  std::unique_ptr<float[]> scratch_;
};

// What the playback callback mixes and where it reports.
struct PlaybackInputs {
  RingConsumer remote_feed;
  Cell<float> remote_level;
  Cell<float> remote_volume;
  RingConsumer monitor_feed;
  Cell<float> passthrough_volume;
  Cell<bool> passthrough_enabled;
};

// Playback: the peer's audio at the remote volume, plus the monitored input.
// No clipping: two loud sources at full volume may exceed +-1.0.
class PlaybackMixer {
 public:
  explicit PlaybackMixer(PlaybackInputs inputs, PlaybackCounters counters = {});

  void fill(std::span<float> out);

 private:
  PlaybackInputs in_;
  PlaybackCounters counters_;
  std::unique_ptr<float[]> scratch_;
};

// Test tone: the tone once from the first block on, then silence.
class TestToneGenerator {
 public:
  TestToneGenerator() : played_samples_(make_cell<uint64_t>(0)) {}

  void fill(std::span<float> out);

 private:
  Cell<uint64_t> played_samples_;
};

}  // namespace quorbel
