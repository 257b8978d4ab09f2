// The server's rooms and their state machine, without sockets: events and
// the current time go in, messages to send and connections to close come out.
// The event loop (server.cpp), the tests and the fuzz targets all drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket.h"
#include "quorbel_protocol.h"
#include "rate_limits.h"
#include "room_code.h"

namespace quorbel::server {

using std::chrono::milliseconds;
using ConnId = uint64_t;

// The two UDP ports: PORT+1 takes probes and relays, PORT+2 takes probes only.
enum class UdpPort : uint8_t { Relay = 0, Alt = 1 };

inline constexpr uint8_t kProbeMarker = 0x01;
inline constexpr uint8_t kRelayDataMarker = 0x10;

struct CoreConfig {
  std::string latest_version = "1.0.0";
  bool force_relay = false;
  std::size_t max_connections = 4096;
  std::size_t max_rooms = 20000;
  IpLimitConfig ip_limits;
  // From the join: time for both sides' probes on both ports before falling back to the relay.
  milliseconds probe_window{10000};
  // A relay pair ends after this long without a datagram from either side.
  milliseconds relay_expiry{60000};
  // Datagrams per second each relay endpoint may send (one second of burst).
  unsigned relay_rate_per_s = 200;
};

// What the event loop must do after an event, in this order: send the
// messages, then close the connections (after their messages went out).
struct Outbox {
  struct Message {
    ConnId conn;
    proto::ServerMsg msg;
  };
  std::vector<Message> messages;
  std::vector<ConnId> closes;
  std::vector<std::string> log;  // one line per event, no full room code

  void clear() {
    messages.clear();
    closes.clear();
    log.clear();
  }
  bool empty() const { return messages.empty() && closes.empty() && log.empty(); }
};

class ServerCore {
 public:
  explicit ServerCore(CoreConfig config, CodeGenerator generate_code = random_room_code);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Greets the connection; over a limit it is refused with Error and closed.
  void on_connect(ConnId conn, const SocketAddr& peer, TimePoint now, Outbox& out);
  void on_message(ConnId conn, const proto::ClientMsg& msg, TimePoint now, Outbox& out);
  // A frame that did not parse: Error, then close.
  void on_invalid_message(ConnId conn, std::string_view reason, Outbox& out);
  // The connection is gone (closed by the peer, timed out, or cut by the
  // event loop); `reason` goes to the log. Unknown or already closed ids are ignored.
  void on_disconnect(ConnId conn, std::string_view reason, Outbox& out);
  // A datagram on one of the UDP ports. Returns where to forward it
  // unchanged, or nullptr to drop it; the pointer is valid until the next call.
  const SocketAddr* on_datagram(UdpPort port, const SocketAddr& from, std::span<const uint8_t> bytes,
                                TimePoint now, Outbox& out);
  // Deadlines: the probe window and relay expiry.
  void on_tick(TimePoint now, Outbox& out);

  std::size_t room_count() const;
  std::size_t connection_count() const;
  // Internal tables agree with each other; for tests and fuzzing.
  bool consistent() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorbel::server
