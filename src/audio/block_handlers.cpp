/*
 * Does the real-time per-block work. The capture handler measures each block's level and queues
 * it, as floats, into a ring. The playback mixer pops the peer's audio and the monitored input
 * into the output block. The tone generator plays the tone once by a running sample count. All
 * three share state with other threads only through Cells and rings, and record the first block's
 * time on the monotonic clock.
 */
#include "audio/block_handlers.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/tone.h"

namespace quorbel {
namespace {

float sum_of_squares(std::span<const float> block) {
  float sum = 0.0f;
  for (float s : block) sum += s * s;
  return sum;
}

float level_from(float sum_of_squares, std::size_t count) {
  // The caller must pass a non-zero count; block_level and the empty-block checks keep 0 from
  // reaching here.
  return std::sqrt(sum_of_squares / static_cast<float>(count));
}

// steady_clock is the system's monotonic clock, so two processes on one machine
// can line their times up; reading it takes no lock.
uint64_t monotonic_now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Only the callback's thread writes the cell, so load-then-store keeps the first time.
void store_once(const Cell<uint64_t>& cell, uint64_t value) {
  // 0 means "not yet recorded", so only the first block's time is kept.
  if (cell->load() == 0) cell->store(value);
}

}  // namespace

float block_level(std::span<const float> block) {
  return block.empty() ? 0.0f : level_from(sum_of_squares(block), block.size());
}

CaptureBlockHandler::CaptureBlockHandler(RingProducer capture_feed, Cell<float> input_level,
                                         CaptureCounters counters)
    : capture_feed_(std::move(capture_feed)),
      input_level_(std::move(input_level)),
      counters_(std::move(counters)),
      scratch_(std::make_unique<float[]>(kScratchSamples)) {}

void CaptureBlockHandler::push(std::span<const float> samples) {
  const std::size_t taken = capture_feed_.push(samples);
  // A full ring takes fewer samples and the rest is counted, not retried: offering 512 when 300
  // are taken adds 212.
  if (taken < samples.size()) counters_.samples_dropped->fetch_add(samples.size() - taken);
}

void CaptureBlockHandler::note_block_time() {
  store_once(counters_.first_block_ns, monotonic_now_ns());
}

void CaptureBlockHandler::on_float_block(std::span<const float> block) {
  // An empty block leaves the level and the first-block time untouched.
  if (block.empty()) return;
  note_block_time();
  input_level_->store(block_level(block));
  push(block);
}

void CaptureBlockHandler::on_i16_block(std::span<const int16_t> block) {
  if (block.empty()) return;
  note_block_time();
  float squares = 0.0f;
  // For example, a block of 40000 samples is converted in pieces of 16384, 16384 and 7232. The
  // squares are summed across the pieces, so the level is that of the whole block.
  for (std::size_t done = 0; done < block.size();) {
    const std::size_t count = std::min(kScratchSamples, block.size() - done);
    for (std::size_t i = 0; i < count; ++i) {
      scratch_[i] = static_cast<float>(block[done + i]) / 32767.0f;
    }
    const std::span<const float> converted(scratch_.get(), count);
    push(converted);
    squares += sum_of_squares(converted);
    done += count;
  }
  input_level_->store(level_from(squares, block.size()));
}

PlaybackMixer::PlaybackMixer(PlaybackInputs inputs, PlaybackCounters counters)
    : in_(std::move(inputs)),
      counters_(std::move(counters)),
      scratch_(std::make_unique<float[]>(kScratchSamples)) {}

void PlaybackMixer::fill(std::span<float> out) {
  // The peer's audio goes to the start of the block; an underrun leaves silence after it.
  const std::size_t remote_count = in_.remote_feed.pop(out);
  // For a 480-sample block with 300 popped, samples 300 to 479 become silence.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(remote_count), out.end(), 0.0f);
  if (remote_count > 0) {
    store_once(counters_.first_remote_block_ns, monotonic_now_ns());
    const auto remote = out.first(remote_count);
    // The level is measured before the volume is applied, so the meter shows the peer's own level.
    in_.remote_level->store(block_level(remote));
    const float volume = in_.remote_volume->load();
    for (float& s : remote) s *= volume;
  }

  // Drained on every block, monitoring on or off, so switching it on plays the
  // current input rather than a backlog.
  const bool monitoring = in_.passthrough_enabled->load();
  const float monitor_volume = monitoring ? in_.passthrough_volume->load() : 0.0f;
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t wanted = std::min(kScratchSamples, out.size() - done);
    const std::size_t count = in_.monitor_feed.pop(std::span(scratch_.get(), wanted));
    if (monitoring) {
      for (std::size_t i = 0; i < count; ++i) out[done + i] += scratch_[i] * monitor_volume;
    }
    done += count;
    // Once the monitor feed runs dry, no more is popped for this block.
    if (count < wanted) break;
  }
}

void TestToneGenerator::fill(std::span<float> out) {
  // fetch_add returns the count before this block, so each block continues the tone where the last
  // one ended. From kToneLengthSamples on, only silence is written.
  const uint64_t first = played_samples_->fetch_add(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const uint64_t k = first + i;
    out[i] = k < kToneLengthSamples ? tone_sample(k) : 0.0f;
  }
}

}  // namespace quorbel
