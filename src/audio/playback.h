// Playback of the peer's audio mixed with the monitored input, and the test tone.
#pragma once

#include <utility>

#include "audio/device_layer.h"
#include "audio/stream_counters.h"
#include "common/result.h"
#include "common/sample_ring.h"
#include "common/shared.h"

namespace quorbel {

// A running output stream; destroying it stops the stream.
class PlaybackStream {
 public:
  explicit PlaybackStream(AudioStreamPtr stream) : stream_(std::move(stream)) {}

 private:
  AudioStreamPtr stream_;
};

Result<PlaybackStream> start_playback(const Device& device, RingConsumer remote_feed,
                                      Cell<float> remote_level, Cell<float> remote_volume,
                                      RingConsumer monitor_feed, Cell<float> passthrough_volume,
                                      Cell<bool> passthrough_enabled,
                                      PlaybackCounters counters = {});

// Plays the 0.5 s 440 Hz tone once, then silence until released.
Result<PlaybackStream> play_test_tone(const Device& device);

}  // namespace quorbel
