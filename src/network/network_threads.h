// The two threads of the media socket. Both are detached and end by themselves
// once `running` is cleared; nobody waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "common/sample_ring.h"
#include "common/socket.h"
#include "network/datagram.h"
#include "network/network_cells.h"
#include "network/network_options.h"

namespace quorbel {

using MonotonicClock = std::chrono::steady_clock;

// Marks the peer connected, sets the socket's read timeout, sends the Hello and
// starts the send thread (on a clone of the socket) and the receive thread (on
// the socket itself). Error: "Failed to clone socket: ..."; then no thread runs.
Result<void> start_network_threads(UdpSocket socket, RingConsumer send_feed,
                                   RingProducer remote_feed, NetworkControls controls,
                                   bool relayed, NetworkCounters counters = {},
                                   const NetworkOptions& options = {});

// Sends one control datagram; a send error is ignored.
void send_signal_packet(UdpSocket& socket, Signal signal, bool relayed);

// Body of the send thread: 20 ms frames from the send feed, encoded, numbered
// and sent; a Ping every ping interval while audio flows, a Keepalive while it
// does not.
void send_loop(UdpSocket socket, RingConsumer send_feed, Cell<bool> running, bool relayed,
               MonotonicClock::time_point network_start, Cell<uint64_t> ping_sent_us,
               Cell<uint64_t> frames_sent, const NetworkOptions& options);

// Body of the receive thread: keeps the controls current, answers Pings and
// plays the peer's audio into the remote feed, through the jitter buffer or,
// at depth 0, decoded on arrival.
void recv_loop(UdpSocket socket, RingProducer remote_feed, NetworkControls controls,
               bool relayed, MonotonicClock::time_point network_start,
               NetworkCounters counters, const NetworkTimings& timings);

// Microseconds since `network_start`, truncated.
uint64_t elapsed_us(MonotonicClock::time_point network_start, MonotonicClock::time_point now);

// The round trip a Pong measures at `now_us` against the last Ping sent at
// `ping_sent_us` (both from elapsed_us): floored at 0, since a Pong may answer
// an older Ping than the last, and capped at kRttUnmeasuredUs. Absent before
// the first Ping.
std::optional<uint32_t> round_trip_us(uint64_t now_us, uint64_t ping_sent_us);

}  // namespace quorbel
