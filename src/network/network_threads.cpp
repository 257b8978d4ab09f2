/*
 * Starts the media socket's two detached threads and supplies the helpers they share.
 * start_network_threads marks the peer connected, clones the socket, sends the Hello and spawns
 * the send thread before the receive thread. One monotonic start instant is given to both threads,
 * so the Ping time the send thread stores and the Pong time the receive thread reads are on one
 * scale for round_trip_us.
 */
#include "network/network_threads.h"

#include <algorithm>

#include "common/build_config.h"
#include "common/threads.h"

namespace quorbel {

Result<std::unique_ptr<AudioEncoder>> make_opus_encoder() {
  auto encoder = Encoder::create();
  // A failure to create the encoder is passed on unchanged as the result's error.
  if (!encoder) return encoder.error();
  return std::unique_ptr<AudioEncoder>(std::make_unique<Encoder>(std::move(*encoder)));
}

uint64_t elapsed_us(MonotonicClock::time_point network_start, MonotonicClock::time_point now) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - network_start);
  // A `now` earlier than the start gives 0 rather than wrapping around.
  return static_cast<uint64_t>(std::max<int64_t>(us.count(), 0));
}

std::optional<uint32_t> round_trip_us(uint64_t now_us, uint64_t ping_sent_us) {
  // 0 marks that no Ping has gone out yet.
  if (ping_sent_us == 0) return std::nullopt;
  const uint64_t round_trip = now_us > ping_sent_us ? now_us - ping_sent_us : 0;
  // Example: now 250000, sent 200000 gives 50000. A value capped at the maximum reads the same as
  // unmeasured.
  return static_cast<uint32_t>(std::min<uint64_t>(round_trip, kRttUnmeasuredUs));
}

void send_signal_packet(UdpSocket& socket, Signal signal, bool relayed) {
  (void)socket.send(build_signal_datagram(signal, relayed));
}

Result<void> start_network_threads(UdpSocket socket, RingConsumer send_feed,
                                   RingProducer remote_feed, NetworkControls controls,
                                   bool relayed, NetworkCounters counters,
                                   const NetworkOptions& options) {
  // Shown as connected from the start, before anything is heard from the peer.
  controls.connected->store(true);
  (void)socket.set_read_timeout(options.timings.read_timeout);
  // When cloning fails, no thread starts, but `connected` has already been set and the read
  // timeout applied.
  auto send_socket = socket.try_clone();
  if (!send_socket) return send_socket.error().prefixed("Failed to clone socket: ");

  const MonotonicClock::time_point network_start = MonotonicClock::now();
  // A version text too long to build is skipped silently, and a send error is ignored.
  if (auto hello = build_hello_datagram(kProgramVersion, relayed)) (void)send_socket->send(*hello);

  // The thread bodies must be copyable; each socket handle moves into its thread once.
  auto send_handle = std::make_shared<UdpSocket>(std::move(*send_socket));
  auto recv_handle = std::make_shared<UdpSocket>(std::move(socket));
  spawn_detached([send_handle, send_feed = std::move(send_feed),
                  running = controls.running, relayed, network_start,
                  ping_sent_us = controls.ping_sent_us, frames_sent = counters.frames_sent,
                  options]() mutable {
    send_loop(std::move(*send_handle), std::move(send_feed), std::move(running), relayed,
              network_start, std::move(ping_sent_us), std::move(frames_sent), options);
  });
  // Must come after the send thread's spawn, because this lambda moves `controls`, whose `running`
  // and `ping_sent_us` the first lambda copied out.
  spawn_detached([recv_handle, remote_feed = std::move(remote_feed),
                  controls = std::move(controls), relayed, network_start,
                  counters = std::move(counters), timings = options.timings]() mutable {
    recv_loop(std::move(*recv_handle), std::move(remote_feed), std::move(controls), relayed,
              network_start, std::move(counters), timings);
  });
  return {};
}

}  // namespace quorbel
