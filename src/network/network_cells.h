// The cells the send and receive threads share with the Session, and the
// counters they keep for whoever watches a session from outside.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/shared.h"

namespace quorbel {

// Round-trip time before the first measurement.
inline constexpr uint32_t kRttUnmeasuredUs = std::numeric_limits<uint32_t>::max();

struct NetworkControls {
  // Set at start and by every datagram that marks the peer heard; cleared by
  // Bye and by silence.
  Cell<bool> connected;
  // Both threads end once it is cleared.
  Cell<bool> running;
  // Set when the peer asks for the sync tone; the capture tee clears it.
  Cell<bool> sync_tone;
  Cell<bool> remote_recording;
  // Monotonic microseconds since the network start when the last Ping went
  // out; 0 before the first. Written by the send thread, read by the receive thread.
  Cell<uint64_t> ping_sent_us;
  Cell<uint32_t> rtt_us;
  // Jitter buffer depth; below 20 frames are decoded on arrival.
  Cell<uint32_t> jitter_buffer_ms;
  // The peer's version text from its Hello.
  SharedSlot<std::optional<std::string>> remote_version;
};

// Counted by the threads, read by anyone; never reset.
struct NetworkCounters {
  Cell<uint64_t> frames_sent = make_cell<uint64_t>(0);
  // Audio datagrams that passed classification.
  Cell<uint64_t> audio_frames_received = make_cell<uint64_t>(0);
  // Decoded frames handed to the output.
  Cell<uint64_t> frames_played = make_cell<uint64_t>(0);
  // Frames concealed for packets that did not come in time.
  Cell<uint64_t> frames_concealed = make_cell<uint64_t>(0);
  // Older than what was already played (or decoded on arrival).
  Cell<uint64_t> late_frames_dropped = make_cell<uint64_t>(0);
  // A second copy of a packet still waiting in the jitter buffer.
  Cell<uint64_t> duplicate_frames_dropped = make_cell<uint64_t>(0);
  // Decoded samples the remote feed had no room for.
  Cell<uint64_t> remote_samples_dropped = make_cell<uint64_t>(0);
};

}  // namespace quorbel
