// Opening a direct UDP path to the peer, and the relay fallback.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/shared.h"
#include "common/socket.h"
#include "nat/timings.h"

namespace quorbel {

inline constexpr uint8_t kProbeTag = 0x01;
inline constexpr uint8_t kPunch = 0x02;
inline constexpr uint8_t kPunchAck = 0x03;
inline constexpr uint8_t kRoleHost = 0x00;
inline constexpr uint8_t kRoleJoiner = 0x01;

// 0x01, the role byte, the room code's UTF-8 bytes: both the probe sent to the
// server and the relay registration.
std::vector<uint8_t> make_probe(bool is_joiner, std::string_view room_code);

// Sends punches to `peer_public` until a punch or an acknowledgement comes back
// from the peer's IP address (any port), `punch_duration` passes, or `keep_going`
// turns false. `socket` is unconnected; its read timeout paces the loop.
bool attempt_hole_punch(UdpSocket& socket, const SocketAddr& peer_public,
                        const AtomicCell<bool>& keep_going, const SignalingTimings& timings = {});

// A fresh socket connected to the relay, registered once with the room code.
Result<UdpSocket> setup_relay_socket(const SocketAddr& relay, std::string_view room_code,
                                     bool is_joiner, const SignalingTimings& timings = {});

}  // namespace quorbel
