/*
 * Runs one detached thread that pops captured samples in blocks of up to 50 ms, mixes the sync
 * tone into them while it plays, and pushes each block to the send, recorder and monitor rings.
 * start_tee moves the four ring ends and both cells into the thread, which loops until running
 * reads false.
 */
#include "tee/tee.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "audio/tone.h"
#include "common/threads.h"

namespace quorbel {
namespace {

constexpr std::size_t kBlockSamples = 4800;  // 50 ms of stereo
constexpr auto kIdleSleep = std::chrono::milliseconds(1);

struct TeeRings {
  RingConsumer capture_feed;
  RingProducer send_feed;
  RingProducer recorder_feed;
  RingProducer monitor_feed;
};

void run_tee(TeeRings rings, const Cell<bool>& running, const Cell<bool>& sync_tone) {
  auto block = std::make_unique<float[]>(kBlockSamples);
  // A position equal to kToneLengthSamples means no tone; a trigger resets it to 0, and each block
  // advances it by the samples mixed.
  uint64_t tone_position = kToneLengthSamples;  // no tone playing
  while (running->load()) {
    // Exchange, so a trigger set concurrently is acted on exactly once.
    const uint64_t position = sync_tone->exchange(false) ? 0 : tone_position;
    const std::size_t count = rings.capture_feed.pop(std::span(block.get(), kBlockSamples));
    // Stored before the empty-ring check, so a trigger taken by the exchange while no samples wait
    // is kept for the next block instead of being lost.
    tone_position = position;
    if (count == 0) {
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    if (position < kToneLengthSamples) {
      // Clamps to the tone that is left: with 4800 samples popped and 1000 tone samples remaining,
      // only the first 1000 are mixed and the tone ends.
      const std::size_t toned = std::min<uint64_t>(count, kToneLengthSamples - position);
      for (std::size_t i = 0; i < toned; ++i) block[i] += tone_sample(position + i);
      tone_position = position + toned;
    }
    // Each ring takes what fits; a full one loses samples for itself only.
    const std::span<const float> samples(block.get(), count);
    rings.send_feed.push(samples);
    rings.recorder_feed.push(samples);
    rings.monitor_feed.push(samples);
  }
}

}  // namespace

void start_tee(RingConsumer capture_feed, RingProducer send_feed, RingProducer recorder_feed,
               RingProducer monitor_feed, Cell<bool> running, Cell<bool> sync_tone) {
  spawn_detached([rings = TeeRings{std::move(capture_feed), std::move(send_feed),
                                   std::move(recorder_feed), std::move(monitor_feed)},
                  running = std::move(running), sync_tone = std::move(sync_tone)]() mutable {
    run_tee(std::move(rings), running, sync_tone);
  });
}

}  // namespace quorbel
