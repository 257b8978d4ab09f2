#include "nat/hole_punch.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace quorbel {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> make_probe(bool is_joiner, std::string_view room_code) {
  std::vector<uint8_t> probe(2 + room_code.size());
  probe[0] = kProbeTag;
  probe[1] = is_joiner ? kRoleJoiner : kRoleHost;
  std::copy(room_code.begin(), room_code.end(), probe.begin() + 2);
  return probe;
}

bool attempt_hole_punch(UdpSocket& socket, const SocketAddr& peer_public,
                        const AtomicCell<bool>& keep_going, const SignalingTimings& timings) {
  static constexpr std::array<uint8_t, 1> kPunchBytes{kPunch};
  static constexpr std::array<uint8_t, 1> kAckBytes{kPunchAck};
  const auto start = Clock::now();
  auto last_punch = start - timings.punch_interval;  // the first pass punches at once
  std::array<uint8_t, 64> buffer{};
  for (;;) {
    const auto now = Clock::now();
    if (now - start >= timings.punch_duration) return false;
    if (!keep_going.load()) return false;
    if (now - last_punch >= timings.punch_interval) {
      (void)socket.send_to(kPunchBytes, peer_public);  // a lost punch is made up by the next
      last_punch = now;
    }
    auto received = socket.recv_from(buffer);
    if (!received || received->size == 0) continue;
    // The peer's translator may have given it another port; its IP is what we know.
    if (!received->from.same_ip(peer_public)) continue;
    if (buffer[0] == kPunchAck) return true;
    if (buffer[0] == kPunch) {
      (void)socket.send_to(kAckBytes, received->from);
      return true;
    }
  }
}

Result<UdpSocket> setup_relay_socket(const SocketAddr& relay, std::string_view room_code,
                                     bool is_joiner, const SignalingTimings& timings) {
  auto socket = UdpSocket::bind_any();
  if (!socket) return socket.error().prefixed("Failed to bind relay socket: ");
  if (auto connected = socket->connect(relay); !connected)
    return connected.error().prefixed("Failed to connect relay socket: ");
  // Sent once: the relay learns our address from it, and the session's own
  // traffic follows at once anyway.
  (void)socket->send(make_probe(is_joiner, room_code));
  (void)socket->set_read_timeout(timings.relay_read_timeout);
  return socket;
}

}  // namespace quorbel
