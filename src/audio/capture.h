// Capture: opens an input device and queues its samples into the capture feed
// while keeping the input level current.
#pragma once

#include <utility>

#include "audio/device_layer.h"
#include "audio/stream_counters.h"
#include "common/result.h"
#include "common/sample_ring.h"
#include "common/shared.h"

namespace quorbel {

// A running input stream; destroying it stops the stream.
class CaptureStream {
 public:
  explicit CaptureStream(AudioStreamPtr stream) : stream_(std::move(stream)) {}

 private:
  AudioStreamPtr stream_;
};

// Already running on return; the consumer half of the capture feed goes to the caller.
Result<std::pair<CaptureStream, RingConsumer>> start_capture(const Device& device,
                                                             Cell<float> input_level,
                                                             CaptureCounters counters = {});

}  // namespace quorbel
