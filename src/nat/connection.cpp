/*
 * Runs one connection attempt as a fixed sequence on the calling thread: parse the server address,
 * open the signaling TCP connection, read the greeting, bind a UDP socket, create or join a room,
 * send probes, then follow the server's messages to either hole punching or the relay. Attempt
 * holds the state those steps share (the probe bytes and addresses, the room code, both sockets
 * and the peer's public address), and its steps depend on run()'s order because later ones read
 * what earlier ones stored. Every server read goes through read_msg_with_cancel, so a cancel is
 * seen between reads. The attempt ends by moving the UDP socket alone (direct), or the relay
 * socket plus the signaling stream, into a ConnectionResult.
 */
#include "nat/connection.h"

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "nat/hole_punch.h"
#include "nat/unicode_lower.h"

namespace quorbel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Shared by both waiting loops; callers test the TimedOut kind rather than this text.
constexpr const char* kTimedOut = "Timed out waiting for server response";
// The address parser has no words of its own.
constexpr const char* kAddressSyntax = "invalid socket address syntax";

// A pointer into msg when it holds a T, otherwise null; it must not outlive msg.
template <typename T>
const T* as(const ServerMsg& msg) {
  return std::get_if<T>(&msg);
}

Error server_error(const proto::Error& refusal) {
  return make_error("Server error: " + refusal.message);
}

Error unexpected(std::string_view what, const ServerMsg& msg) {
  return make_error(std::string(what) + debug_text(msg));
}

// One attempt's fixed facts and the two sockets it may hand over.
class Attempt {
 public:
  // timings_ is kept as a reference, so the timings must outlive the Attempt;
  // establish_connection's parameter does for the whole run.
  Attempt(bool is_host, Cell<bool> keep_going, Sender<NatStatus> status,
          const SignalingTimings& timings)
      : is_host_(is_host),
        keep_going_(std::move(keep_going)),
        status_(std::move(status)),
        timings_(timings) {}

  Result<ConnectionResult> run(const std::string& server_addr, std::optional<std::string> code);

 private:
  enum class Next { Punch, Relay };

  // Every server read in an attempt goes through here, so each one honours cancellation and its
  // own overall timeout.
  Result<ServerMsg> read(milliseconds timeout) {
    return read_msg_with_cancel(signaling_, *keep_going_, timeout);
  }
  // The send result is dropped: a vanished status receiver must not fail the attempt.
  void report(NatStatus status) { (void)status_.send(std::move(status)); }
  Result<void> send_probes();
  // Unlike send_probes, failures are ignored here; the next repeat makes up for a lost one.
  void repeat_probes() {
    (void)udp_.send_to(probe_, probe_addr_);
    (void)udp_.send_to(probe_, alt_probe_addr_);
  }
  Result<Next> wait_for_peer();
  Result<Next> wait_for_instructions();
  Result<ConnectionResult> punch(const SocketAddr& peer_public);
  Result<ConnectionResult> relay();

  const bool is_host_;
  Cell<bool> keep_going_;
  Sender<NatStatus> status_;
  const SignalingTimings& timings_;

  // The server's port plus one; also where relay() registers.
  SocketAddr probe_addr_;
  // The server's port plus two.
  SocketAddr alt_probe_addr_;
  std::string room_code_;
  std::vector<uint8_t> probe_;
  TcpStream signaling_;
  UdpSocket udp_;
  // Written only when StartHolePunch arrives.
  SocketAddr peer_public_;
};

Result<ConnectionResult> Attempt::run(const std::string& server_addr,
                                      std::optional<std::string> code) {
  report(nat::ConnectingToServer{});

  const auto server = SocketAddr::parse(server_addr);
  if (!server) return make_error(std::string("Invalid server address: ") + kAddressSyntax);
  // For example a server at :7000 gives probes at :7001 and :7002; the uint16_t cast wraps, so
  // :65535 would give :0 and :1.
  probe_addr_ = server->with_port(static_cast<uint16_t>(server->port() + 1));
  alt_probe_addr_ = server->with_port(static_cast<uint16_t>(server->port() + 2));

  auto connected = TcpStream::connect(*server, timings_.server_connect_timeout);
  if (!connected) return connected.error().prefixed("Failed to connect to server: ");
  signaling_ = std::move(*connected);
  // This bounds each blocking read, which is how often read_msg_with_cancel gets to recheck
  // keep_going and its deadline.
  if (auto set = signaling_.set_read_timeout(timings_.server_read_timeout); !set)
    return set.error().prefixed("Failed to set TCP timeout: ");

  // The greeting carries the newest version; only the update check cares.
  if (auto greeting = read(timings_.greeting_wait); !greeting) return greeting.error();

  // One socket sends the probes and, if punching works, becomes the session socket, so the
  // server's view of its public address is the one the peer punches to.
  auto bound = UdpSocket::bind_any();
  if (!bound) return bound.error().prefixed("Failed to bind UDP socket: ");
  udp_ = std::move(*bound);
  (void)udp_.set_read_timeout(timings_.establishment_read_timeout);

  if (is_host_) {
    if (auto sent = write_msg(signaling_, proto::CreateRoom{}); !sent)
      return sent.error().prefixed("Failed to send CreateRoom: ");
    // Any answer other than RoomCreated or Error ends the attempt.
    auto answer = read(timings_.create_room_wait);
    if (!answer) return answer.error();
    if (const auto* created = as<proto::RoomCreated>(*answer)) {
      room_code_ = created->code;
      report(nat::WaitingForPeer{room_code_});
    } else if (const auto* refusal = as<proto::Error>(*answer)) {
      return server_error(*refusal);
    } else {
      return unexpected("Unexpected server response: ", *answer);
    }
  } else {
    if (!code) return make_error("Room code required for join mode");
    // The joiner sends and probes with the fully lowercased code.
    room_code_ = to_lower_full(*code);
    if (auto sent = write_msg(signaling_, proto::JoinRoom{room_code_}); !sent)
      return sent.error().prefixed("Failed to send JoinRoom: ");
  }

  // The role byte is the joiner's flag, so the host's probe and the joiner's probe differ only in
  // that byte.
  probe_ = make_probe(!is_host_, room_code_);
  if (auto sent = send_probes(); !sent) return sent.error();

  // Only the host waits for the joiner first; if that already decides on the relay, the
  // instruction wait is skipped.
  Next next = Next::Punch;
  if (is_host_) {
    auto waited = wait_for_peer();
    if (!waited) return waited.error();
    next = *waited;
  }
  if (next == Next::Punch) {
    auto instructed = wait_for_instructions();
    if (!instructed) return instructed.error();
    next = *instructed;
  }
  // When next is Punch here, wait_for_instructions returned Punch and so had just set
  // peer_public_.
  return next == Next::Punch ? punch(peer_public_) : relay();
}

// The first failing send ends the attempt.
Result<void> Attempt::send_probes() {
  if (auto sent = udp_.send_to(probe_, probe_addr_); !sent)
    return sent.error().prefixed("Failed to send UDP probe: ");
  if (auto sent = udp_.send_to(probe_, alt_probe_addr_); !sent)
    return sent.error().prefixed("Failed to send UDP alt probe: ");
  return {};
}

// The host's first message after its probes: the joiner arrived, or the server
// already knows that only the relay can work.
Result<Attempt::Next> Attempt::wait_for_peer() {
  auto msg = read(timings_.peer_wait);
  if (!msg) return msg.error();
  // Both messages mean relay; the relayed connection is reported before relay() builds its socket.
  if (as<proto::SymmetricNat>(*msg) || as<proto::UseRelay>(*msg)) {
    report(nat::Connected{false});
    return Next::Relay;
  }
  if (as<proto::PeerJoined>(*msg)) {
    // Fresh probes right away, so the server has the host's current public address when it
    // instructs both sides.
    repeat_probes();
    return Next::Punch;
  }
  if (const auto* refusal = as<proto::Error>(*msg)) return server_error(*refusal);
  return unexpected("Unexpected response waiting for peer: ", *msg);
}

// Both sides: probe until the server says how to reach the peer. Probes are
// repeated so the server sees our current public address however long this takes.
Result<Attempt::Next> Attempt::wait_for_instructions() {
  const auto start = Clock::now();
  auto last_probe = start;
  for (;;) {
    if (!keep_going_->load()) return make_error("Cancelled");
    const auto now = Clock::now();
    // Checked before each read, so the limit can be passed by at most one read.
    if (now - start > timings_.instructions_wait) return make_error(kTimedOut, ErrorKind::TimedOut);
    if (now - last_probe >= timings_.probe_repeat_interval) {
      repeat_probes();
      last_probe = now;
    }
    // Clamped at zero; for example with a 30000 ms limit and 29800 ms gone, left is 200 ms and the
    // read gets 200 ms instead of the 500 ms slice.
    const auto left = std::max(
        std::chrono::duration_cast<milliseconds>(timings_.instructions_wait - (now - start)),
        milliseconds(0));
    auto msg = read(std::min(left, timings_.instructions_read_slice));
    if (!msg) {
      // A quiet slice only loops back to recheck cancel, the deadline and the probe timer.
      if (msg.error().kind == ErrorKind::TimedOut) continue;
      return msg.error();
    }
    // Restarts the probe timer so the next repeat comes a full interval later.
    if (as<proto::PeerJoined>(*msg)) {
      repeat_probes();
      last_probe = Clock::now();
    } else if (as<proto::SymmetricNat>(*msg) || as<proto::UseRelay>(*msg)) {
      report(nat::Connected{false});
      return Next::Relay;
    } else if (const auto* start_punch = as<proto::StartHolePunch>(*msg)) {
      peer_public_ = start_punch->peer_public;
      return Next::Punch;
    } else if (const auto* refusal = as<proto::Error>(*msg)) {
      return server_error(*refusal);
    } else {
      return unexpected("Unexpected response: ", *msg);
    }
  }
}

Result<ConnectionResult> Attempt::punch(const SocketAddr& peer_public) {
  report(nat::EstablishingDirect{});
  // Both outcomes are reported to the server, which uses the result to decide on relaying.
  const bool opened = attempt_hole_punch(udp_, peer_public, *keep_going_, timings_);
  if (auto sent = write_msg(signaling_, proto::HolePunchResult{opened}); !sent)
    return sent.error().prefixed("Failed to send hole punch result: ");

  if (opened) {
    // After connect, send and recv go to and come from peer_public only.
    if (auto connected = udp_.connect(peer_public); !connected)
      return connected.error().prefixed("Failed to connect to peer: ");
    (void)udp_.set_read_timeout(timings_.result_read_timeout);
    report(nat::Connected{true});
    // The direct path needs no signaling, so the result carries none.
    signaling_.close();
    return ConnectionResult{room_code_, std::move(udp_), std::nullopt, true};
  }

  // The server may still refuse; anything else means it will relay for us.
  auto msg = read(timings_.after_failed_punch_wait);
  // Either error text or a timeout here ends the attempt without trying the relay.
  if (!msg) return msg.error();
  if (const auto* refusal = as<proto::Error>(*msg)) return server_error(*refusal);
  auto result = relay();
  // Unlike the relay paths in the waits, Connected is reported only after relay() succeeds.
  if (result) report(nat::Connected{false});
  return result;
}

Result<ConnectionResult> Attempt::relay() {
  // A fresh socket registered at the server's port plus one; the probing socket is closed
  // afterwards, and the signaling stream stays open in the result.
  auto socket = setup_relay_socket(probe_addr_, room_code_, !is_host_, timings_);
  if (!socket) return socket.error();
  udp_.close();
  return ConnectionResult{room_code_, std::move(*socket), std::move(signaling_), false};
}

}  // namespace

// Retries read_msg after each TimedOut until keep_going turns false or timeout passes. For example
// with a 5000 ms timeout and a 2000 ms stream read timeout, reads start near 0, 2000 and 4000 ms,
// and the check after about 6000 ms returns TimedOut.
Result<ServerMsg> read_msg_with_cancel(ByteStream& signaling, const AtomicCell<bool>& keep_going,
                                       milliseconds timeout) {
  const auto start = Clock::now();
  for (;;) {
    if (!keep_going.load()) return make_error("Cancelled");
    if (Clock::now() - start > timeout) return make_error(kTimedOut, ErrorKind::TimedOut);
    auto msg = read_msg(signaling);
    if (msg) return msg;
    if (msg.error().kind == ErrorKind::TimedOut) continue;
    return msg.error().prefixed("TCP read error: ");
  }
}

// The Attempt lives only for this call; sockets not moved into the result are released with it.
Result<ConnectionResult> establish_connection(std::string server_addr, bool is_host,
                                              std::optional<std::string> room_code,
                                              Cell<bool> keep_going, Sender<NatStatus> status,
                                              const SignalingTimings& timings) {
  Attempt attempt(is_host, std::move(keep_going), std::move(status), timings);
  return attempt.run(server_addr, std::move(room_code));
}

}  // namespace quorbel
