#include <cstdio>
#include <thread>
#include <vector>

#include "codec/audio_format.h"
#include "network/network_threads.h"
#include "network/sequence.h"

namespace quorbel {
namespace {

// How long the send thread sleeps when the send feed is empty.
constexpr auto kIdlePoll = std::chrono::milliseconds(1);

void print_encode_error(const std::string& text) {
  std::fprintf(stderr, "Encode error: %s\n", text.c_str());
}

}  // namespace

void send_loop(UdpSocket socket, RingConsumer send_feed, Cell<bool> running, bool relayed,
               MonotonicClock::time_point network_start, Cell<uint64_t> ping_sent_us,
               Cell<uint64_t> frames_sent, const NetworkOptions& options) {
  auto created = options.make_encoder();
  if (!created) {
    std::fprintf(stderr, "Failed to create encoder: %s\n", created.error_text().c_str());
    return;
  }
  AudioEncoder& encoder = **created;
  const NetworkTimings& timings = options.timings;

  std::vector<float> frame(kFrameSamples, 0.0f);
  uint32_t seq = 0;
  auto last_sent = MonotonicClock::now();  // last audio frame or keepalive
  auto last_ping = last_sent;

  // `running` is read right before anything goes out, so that nothing but by a
  // hair's breadth follows the Session's Bye and makes the peer think we are back.
  while (running->load()) {
    // Pings ride on the frame cycle, so none go out while no audio flows.
    if (const auto now = MonotonicClock::now(); now - last_ping > timings.ping_interval) {
      ping_sent_us->store(elapsed_us(network_start, now));
      send_signal_packet(socket, Signal::Ping, relayed);
      last_ping = now;
    }

    for (std::size_t fill = 0; fill < kFrameSamples;) {
      if (!running->load()) return;
      const std::size_t taken = send_feed.pop(std::span(frame).subspan(fill));
      fill += taken;
      if (taken == 0) {
        if (MonotonicClock::now() - last_sent > timings.keepalive_interval) {
          send_signal_packet(socket, Signal::Keepalive, relayed);
          last_sent = MonotonicClock::now();
        }
        std::this_thread::sleep_for(kIdlePoll);
      }
    }

    // A frame that cannot go out takes no number, so gaps at the peer mean loss.
    auto packet = encoder.encode(frame);
    if (!packet) {
      print_encode_error(packet.error_text());
      continue;
    }
    auto datagram = build_audio_datagram(seq, *packet, relayed);
    if (!datagram) {
      print_encode_error(datagram.error_text());
      continue;
    }
    if (!running->load()) return;
    (void)socket.send(*datagram);
    frames_sent->fetch_add(1);
    seq = next_sequence(seq);
    last_sent = MonotonicClock::now();
  }
}

}  // namespace quorbel
