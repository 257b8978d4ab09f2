// The capture tee: one thread that fans the captured input out to the send,
// recorder and monitor feeds and mixes in the sync tone when triggered.
#pragma once

#include "common/sample_ring.h"
#include "common/shared.h"

namespace quorbel {

// Starts the detached tee thread. It ends by itself once `running` is cleared;
// setting `sync_tone` starts (or restarts) the tone with the next samples.
void start_tee(RingConsumer capture_feed, RingProducer send_feed, RingProducer recorder_feed,
               RingProducer monitor_feed, Cell<bool> running, Cell<bool> sync_tone);

}  // namespace quorbel
