/*
 * Keeps the server's rooms in one State object behind ServerCore and moves each room through its
 * phases. TCP events reach a room through `conns`. A join moves a Waiting room to Probing. Once
 * both sides have probed both UDP ports, try_decide moves it to Punching or Relaying, and punch
 * results move Punching on to Direct or Relaying. Datagrams are dispatched by their first byte:
 * probes and relay registrations find the room by code in `codes`, relay data by source endpoint
 * in `relay_endpoints`. These tables and `rooms` hold raw Room pointers that must change together,
 * which consistent() checks, while on_tick works through a heap of deadlines.
 */
#include "core.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <optional>
#include <queue>
#include <unordered_map>

namespace quorbel::server {
namespace {

using namespace proto;

// The values double as indices into Room::sides, and byte 1 of a probe datagram is cast straight
// to Role, so 0 is the host and 1 the joiner.
enum class Role : uint8_t { Host = 0, Joiner = 1 };

Role other(Role role) { return role == Role::Host ? Role::Joiner : Role::Host; }
const char* role_name(Role role) { return role == Role::Host ? "host" : "joiner"; }

// Waiting: host alone. Probing: joined, learning both sides' addresses.
// Punching: told to punch, results pending. Direct: both punched through.
// Relaying: at least one side was sent to the relay.
enum class Phase { Waiting, Probing, Punching, Direct, Relaying };

// `present` stays true after the side's connection closes; `conn` alone tracks whether it is still
// open.
struct Side {
  bool present = false;
  std::optional<ConnId> conn;  // while its TCP connection is open
  SocketAddr tcp_peer;         // probes and registrations count only from this IP
  // Index 0 is the Relay port and 1 the Alt port; try_decide waits until both are set on both
  // sides, and a later probe on the same port overwrites an earlier one.
  std::array<std::optional<SocketAddr>, 2> probe;  // by UdpPort
  // Set once the room is relaying and the side registered; `relay_budget` is emplaced at the same
  // moment, which on_relay_data relies on when it dereferences it.
  std::optional<SocketAddr> relay;
  std::optional<TokenBucket> relay_budget;
  // Only a side with `told_to_punch` set may send HolePunchResult, and only while `punch_result`
  // is still empty, so a second result is refused as out of order.
  bool told_to_punch = false;
  std::optional<bool> punch_result;
};

// `id` keys `rooms` and the deadline heap; `joined_at` anchors the probe window and
// `last_relay_activity` the relay expiry.
struct Room {
  uint64_t id = 0;
  std::string code;
  std::string tag;
  Phase phase = Phase::Waiting;
  std::array<Side, 2> sides;
  TimePoint joined_at{};
  TimePoint last_relay_activity{};

  Side& side(Role role) { return sides[static_cast<std::size_t>(role)]; }
};

// `room` stays null until CreateRoom or JoinRoom succeeds; `role` means nothing before that.
struct Connection {
  SocketAddr peer;
  Room* room = nullptr;  // rooms are stored in an unordered_map: addresses stay put
  Role role = Role::Host;
};

struct RelayRef {
  Room* room;
  Role role;
};

// With std::greater the priority queue pops the earliest deadline first. Deadlines are never
// removed when a room ends; on_tick skips ids no longer in `rooms`.
struct Deadline {
  TimePoint when;
  uint64_t room_id;
  bool operator>(const Deadline& other) const { return when > other.when; }
};

// Lookup by string_view without building a std::string per datagram.
struct CodeHash {
  using is_transparent = void;
  // Together with std::equal_to<> this lets `codes.find` take the string_view cut from a datagram.
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

std::string conn_tag(ConnId conn) { return "conn " + std::to_string(conn); }

// A server listening on [::] sees IPv4 clients as ::ffff:a.b.c.d; the peer,
// on an IPv4 socket, must be given the plain IPv4 form to punch towards.
SocketAddr without_v4_mapping(const SocketAddr& addr) {
  if (addr.is_ipv4()) return addr;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr.raw());
  if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return addr;
  uint32_t ip;
  std::memcpy(&ip, &in6->sin6_addr.s6_addr[12], sizeof ip);
  return SocketAddr::ipv4(ntohl(ip), addr.port());
}

// Caps the parse error echoed back to the client in on_invalid_message.
constexpr std::size_t kMaxReasonLen = 200;
// ip_limits is swept from on_tick at most once per interval.
constexpr auto kSweepInterval = std::chrono::seconds(10);
// Generator calls tried for an unused, non-empty code before create_room gives up.
constexpr int kCodeAttempts = 64;

}  // namespace

struct ServerCore::State {
  CoreConfig config;
  CodeGenerator generate_code;
  IpLimits ip_limits;
  uint64_t next_room_id = 1;
  std::unordered_map<uint64_t, Room> rooms;
  std::unordered_map<std::string, Room*, CodeHash, std::equal_to<>> codes;
  std::unordered_map<ConnId, Connection> conns;
  std::unordered_map<AddrKey, RelayRef, AddrKeyHash> relay_endpoints;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines;
  // Empty until the first tick, so that tick always sweeps.
  std::optional<TimePoint> last_sweep;

  State(CoreConfig cfg, CodeGenerator generator)
      : config(std::move(cfg)), generate_code(std::move(generator)), ip_limits(config.ip_limits) {}

  static void log(Outbox& out, std::string line) { out.log.push_back(std::move(line)); }

  void send(Outbox& out, ConnId conn, ServerMsg msg) { out.messages.push_back({conn, std::move(msg)}); }

  void send_to_side(Outbox& out, Side& side, const ServerMsg& msg) {
    if (side.conn) send(out, *side.conn, msg);
  }

  // Error, then close; the connection's room learns that it left.
  void refuse(ConnId conn, std::string text, Outbox& out) {
    send(out, conn, proto::Error{std::move(text)});
    drop_connection(conn, out, true);
  }

  // The Connection is copied before erase because the iterator dies with it. The IP slot is
  // released first, then side_left may end the room. With `close` false nothing is queued, as
  // on_disconnect uses it for connections already gone.
  void drop_connection(ConnId id, Outbox& out, bool close) {
    auto found = conns.find(id);
    if (found == conns.end()) return;
    const Connection conn = found->second;
    conns.erase(found);
    ip_limits.release(conn.peer);
    if (close) out.closes.push_back(id);
    if (conn.room) side_left(*conn.room, conn.role, out);
  }

  // Waiting: only the host exists, so its leaving ends the room. Probing: the other side gets an
  // Error, and end_room closes it. Punching and Direct: the room ends once both connections are
  // gone. Relaying: the room lives on until relay expiry.
  void side_left(Room& room, Role role, Outbox& out) {
    room.side(role).conn.reset();
    switch (room.phase) {
      case Phase::Waiting:
        end_room(room, "host left before anyone joined", out);
        break;
      case Phase::Probing:
        send_to_side(out, room.side(other(role)), proto::Error{"The other side left the room"});
        end_room(room, std::string(role_name(role)) + " left before a path was chosen", out);
        break;
      case Phase::Punching:
      case Phase::Direct:
        if (!room.side(Role::Host).conn && !room.side(Role::Joiner).conn)
          end_room(room, room.phase == Phase::Direct ? "done, direct path" : "both sides left while punching", out);
        break;
      case Phase::Relaying:
        break;  // the relay pair outlives the signaling connections
    }
  }

  // Forgets the room everywhere; connections still open are closed.
  void end_room(Room& room, std::string_view reason, Outbox& out) {
    log(out, room.tag + " ended: " + std::string(reason));
    codes.erase(room.code);
    for (Side& side : room.sides) {
      if (side.relay) relay_endpoints.erase(AddrKey::endpoint(*side.relay));
      if (side.conn) {
        const ConnId id = *side.conn;
        side.conn.reset();
        if (auto found = conns.find(id); found != conns.end()) {
          ip_limits.release(found->second.peer);
          conns.erase(found);
          out.closes.push_back(id);
        }
      }
    }
    rooms.erase(room.id);
  }

  // Each side still connected gets `msg`, then the phase switches.
  void enter_relay(Room& room, const ServerMsg& msg, std::string_view why, TimePoint now, Outbox& out) {
    for (Side& side : room.sides) send_to_side(out, side, msg);
    start_relay(room, why, now, out);
  }

  // A second call, such as a second failed punch, returns early, so no extra deadline is pushed
  // and no second log line written.
  void start_relay(Room& room, std::string_view why, TimePoint now, Outbox& out) {
    if (room.phase == Phase::Relaying) return;
    room.phase = Phase::Relaying;
    room.last_relay_activity = now;
    deadlines.push({now + config.relay_expiry, room.id});
    log(out, room.tag + " relayed: " + std::string(why));
  }

  // Returns until all four probes are in; the first complete set decides, after which the room is
  // no longer Probing and later probes are ignored.
  void try_decide(Room& room, TimePoint now, Outbox& out) {
    Side& host = room.side(Role::Host);
    Side& joiner = room.side(Role::Joiner);
    for (Side* side : {&host, &joiner})
      for (const auto& seen : side->probe)
        if (!seen) return;
    if (config.force_relay) {
      enter_relay(room, UseRelay{}, "relay forced", now, out);
      return;
    }
    // A mapping that differs by destination cannot be predicted by the peer.
    auto address_dependent = [](const Side& side) { return !(*side.probe[0] == *side.probe[1]); };
    if (address_dependent(host) || address_dependent(joiner)) {
      enter_relay(room, SymmetricNat{}, "address-dependent mapping", now, out);
      return;
    }
    room.phase = Phase::Punching;
    host.told_to_punch = joiner.told_to_punch = true;
    // Each side punches towards the address the other showed on the Relay port.
    send_to_side(out, host, StartHolePunch{without_v4_mapping(*joiner.probe[0])});
    send_to_side(out, joiner, StartHolePunch{without_v4_mapping(*host.probe[0])});
    log(out, room.tag + " hole punching: host " + host.probe[0]->to_string() + ", joiner " +
                 joiner.probe[0]->to_string());
  }

  // Checks run in order: global room limit, per-IP creation limit, then an unused code.
  void create_room(ConnId id, Connection& conn, TimePoint now, Outbox& out) {
    if (rooms.size() >= config.max_rooms) {
      log(out, conn_tag(id) + " refused: room limit reached");
      refuse(id, "The server has no free rooms, try again later", out);
      return;
    }
    if (!ip_limits.try_create_room(conn.peer, now)) {
      log(out, conn_tag(id) + " refused: too many rooms created from " + conn.peer.ip_string());
      refuse(id, "Too many rooms created from your address, try again in a minute", out);
      return;
    }
    std::string code;
    for (int attempt = 0; attempt < kCodeAttempts && code.empty(); ++attempt) {
      std::string candidate = generate_code();
      if (!candidate.empty() && !codes.contains(candidate)) code = std::move(candidate);
    }
    if (code.empty()) {
      log(out, conn_tag(id) + " refused: no unused room code found");
      refuse(id, "Could not create a room, try again", out);
      return;
    }
    // Ids start at 1 and are never reused, so a stale deadline can never match a newer room.
    const uint64_t room_id = next_room_id++;
    Room& room = rooms[room_id];
    room.id = room_id;
    room.code = code;
    room.tag = room_tag(room_id, code);
    Side& host = room.side(Role::Host);
    host.present = true;
    host.conn = id;
    host.tcp_peer = conn.peer;
    codes.emplace(room.code, &room);
    conn.room = &room;
    conn.role = Role::Host;
    send(out, id, RoomCreated{code});
    log(out, room.tag + " created by " + conn_tag(id));
  }

  // The per-IP join limit is checked first; an unknown code or a room no longer Waiting counts as
  // a failed join.
  void join_room(ConnId id, Connection& conn, const std::string& code, TimePoint now, Outbox& out) {
    if (!ip_limits.may_join(conn.peer, now)) {
      log(out, conn_tag(id) + " refused: too many failed joins from " + conn.peer.ip_string());
      refuse(id, "Too many failed attempts to join, try again in a minute", out);
      return;
    }
    auto found = codes.find(code);
    if (found == codes.end() || found->second->phase != Phase::Waiting) {
      ip_limits.note_failed_join(conn.peer, now);
      const bool unknown = found == codes.end();
      log(out, conn_tag(id) + " join failed: " + (unknown ? "no such room" : found->second->tag + " is full"));
      refuse(id, unknown ? "Room not found" : "Room is already full", out);
      return;
    }
    Room& room = *found->second;
    Side& joiner = room.side(Role::Joiner);
    joiner.present = true;
    joiner.conn = id;
    joiner.tcp_peer = conn.peer;
    conn.room = &room;
    conn.role = Role::Joiner;
    // The probe window deadline starts here, and both sides learn of the join through PeerJoined.
    room.phase = Phase::Probing;
    room.joined_at = now;
    deadlines.push({now + config.probe_window, room.id});
    log(out, room.tag + " joined by " + conn_tag(id));
    for (Side& side : room.sides) send_to_side(out, side, PeerJoined{});
  }

  // A failure sends UseRelay only to the reporting side and switches the room to relaying. A
  // success makes the room Direct only while it is still Punching and the other side already
  // reported success; after an earlier failure it stays Relaying.
  void punch_result(ConnId id, Connection& conn, bool success, TimePoint now, Outbox& out) {
    Room& room = *conn.room;
    Side& side = room.side(conn.role);
    side.punch_result = success;
    log(out, room.tag + " " + role_name(conn.role) + " punch " + (success ? "succeeded" : "failed"));
    if (!success) {
      // The client waits only 10 s for this answer.
      send(out, id, UseRelay{});
      start_relay(room, "hole punch failed", now, out);
      return;
    }
    if (room.phase == Phase::Punching && room.side(other(conn.role)).punch_result == true) {
      room.phase = Phase::Direct;
      log(out, room.tag + " direct path on both sides");
    }
  }

  void out_of_order(ConnId id, const ClientMsg& msg, Outbox& out) {
    log(out, conn_tag(id) + " refused: unexpected " + std::string(variant_name(msg)));
    refuse(id, "Unexpected message " + std::string(variant_name(msg)), out);
  }

  // Ids not in `conns`, refused or already dropped, are ignored. Anything but HolePunchResult on a
  // connection that already has a room is out of order; what remains at the end is CreateRoom.
  void on_message(ConnId id, const ClientMsg& msg, TimePoint now, Outbox& out) {
    auto found = conns.find(id);
    if (found == conns.end()) return;
    Connection& conn = found->second;
    if (const auto* result = std::get_if<HolePunchResult>(&msg)) {
      const Side* side = conn.room ? &conn.room->side(conn.role) : nullptr;
      if (!side || !side->told_to_punch || side->punch_result) return out_of_order(id, msg, out);
      return punch_result(id, conn, result->success, now, out);
    }
    if (conn.room) return out_of_order(id, msg, out);
    if (const auto* join = std::get_if<JoinRoom>(&msg)) return join_room(id, conn, join->code, now, out);
    create_room(id, conn, now, out);
  }

  // A 0x01 datagram: a probe while the path is being chosen, a relay
  // registration once the room is relayed.
  void on_probe(UdpPort port, const SocketAddr& from, std::span<const uint8_t> bytes, TimePoint now,
                Outbox& out) {
    // Layout: marker byte, role byte (0 or 1), then exactly kRoomCodeLength code bytes. The source
    // IP must match the side's TCP peer, though the port may differ.
    if (bytes.size() != 2 + kRoomCodeLength || bytes[1] > 1) return;
    const std::string_view code(reinterpret_cast<const char*>(bytes.data() + 2), kRoomCodeLength);
    auto found = codes.find(code);
    if (found == codes.end()) return;
    Room& room = *found->second;
    const Role role = static_cast<Role>(bytes[1]);
    Side& side = room.side(role);
    if (!side.present || !from.same_ip(side.tcp_peer)) return;

    // A relay registration is taken once per side, only on the Relay port, from an endpoint that
    // is neither the side's Relay-port probe source nor one already registered.
    if (room.phase == Phase::Relaying) {
      if (port != UdpPort::Relay || side.relay) return;
      // The relay socket is a new one; the probing socket's late probes do not count.
      if (side.probe[0] && *side.probe[0] == from) return;
      if (!relay_endpoints.emplace(AddrKey::endpoint(from), RelayRef{&room, role}).second) return;
      side.relay = from;
      side.relay_budget.emplace(config.relay_rate_per_s, std::chrono::seconds(1), now);
      room.last_relay_activity = now;
      log(out, room.tag + " " + role_name(role) + " relay endpoint " + from.to_string());
      return;
    }
    // Probes count only before the path is chosen and while the side is connected; a host probing
    // while Waiting is stored, but deciding starts only in Probing.
    if (room.phase != Phase::Waiting && room.phase != Phase::Probing) return;
    if (!side.conn) return;
    side.probe[static_cast<std::size_t>(port)] = from;
    if (room.phase == Phase::Probing) try_decide(room, now, out);
  }

  // Activity is recorded even for datagrams then dropped by the rate limit. The result points into
  // the peer's Side and is null until the peer has registered.
  const SocketAddr* on_relay_data(const SocketAddr& from, TimePoint now) {
    auto found = relay_endpoints.find(AddrKey::endpoint(from));
    if (found == relay_endpoints.end()) return nullptr;
    Room& room = *found->second.room;
    room.last_relay_activity = now;
    Side& side = room.side(found->second.role);
    if (!side.relay_budget->try_take(now)) return nullptr;
    const Side& peer = room.side(other(found->second.role));
    return peer.relay ? &*peer.relay : nullptr;
  }

  // Due deadlines are handled in time order. A probe deadline acts only if the room is still
  // Probing. A relay deadline recomputes expiry from the last activity: with a 60 s expiry, a
  // deadline at t=60 and activity at t=45, it is pushed again for t=105.
  void on_tick(TimePoint now, Outbox& out) {
    while (!deadlines.empty() && deadlines.top().when <= now) {
      const Deadline due = deadlines.top();
      deadlines.pop();
      auto found = rooms.find(due.room_id);
      if (found == rooms.end()) continue;
      Room& room = found->second;
      if (room.phase == Phase::Probing && now >= room.joined_at + config.probe_window) {
        enter_relay(room, UseRelay{}, "probes incomplete", now, out);
      } else if (room.phase == Phase::Relaying) {
        const TimePoint expiry = room.last_relay_activity + config.relay_expiry;
        if (now >= expiry) end_room(room, "relay idle", out);
        else deadlines.push({expiry, room.id});
      }
    }
    if (!last_sweep || now - *last_sweep >= kSweepInterval) {
      ip_limits.sweep(now);
      last_sweep = now;
    }
  }

  // Checks both directions of every link: code to room, room side to connection and relay
  // endpoint, connection back to room side, plus matching sizes.
  bool consistent() const {
    for (const auto& [code, room] : codes) {
      auto found = rooms.find(room->id);
      if (found == rooms.end() || &found->second != room || room->code != code) return false;
    }
    if (codes.size() != rooms.size()) return false;
    std::size_t endpoints = 0;
    for (const auto& [id, room] : rooms) {
      for (std::size_t r = 0; r < 2; ++r) {
        const Side& side = room.sides[r];
        if (side.conn) {
          auto conn = conns.find(*side.conn);
          if (conn == conns.end() || conn->second.room != &room ||
              static_cast<std::size_t>(conn->second.role) != r)
            return false;
        }
        if (side.relay) {
          ++endpoints;
          auto ref = relay_endpoints.find(AddrKey::endpoint(*side.relay));
          if (ref == relay_endpoints.end() || ref->second.room != &room ||
              static_cast<std::size_t>(ref->second.role) != r)
            return false;
        }
      }
      // A Waiting room must still have its host connected, since the host leaving ends it.
      if (room.phase == Phase::Waiting && !room.sides[0].conn) return false;
    }
    if (endpoints != relay_endpoints.size()) return false;
    for (const auto& [id, conn] : conns) {
      if (conn.room && conn.room->side(conn.role).conn != id) return false;
    }
    return true;
  }
};

ServerCore::ServerCore(CoreConfig config, CodeGenerator generate_code)
    : state_(std::make_unique<State>(std::move(config), std::move(generate_code))) {}

ServerCore::~ServerCore() = default;

// A duplicate id is ignored. The global limit is checked before the per-IP one, so try_open is not
// charged while the server is full. A refused connection never enters `conns`, so later events for
// it are ignored.
void ServerCore::on_connect(ConnId conn, const SocketAddr& peer, TimePoint now, Outbox& out) {
  State& s = *state_;
  if (s.conns.contains(conn)) return;
  // The greeting goes first even to a refused connection, so the update check still works.
  s.send(out, conn, LatestVersion{s.config.latest_version});
  std::string refusal;
  if (s.conns.size() >= s.config.max_connections) {
    refusal = "The server is busy, try again later";
  } else if (!s.ip_limits.try_open(peer, now)) {
    refusal = "Too many connections from your address";
  }
  if (!refusal.empty()) {
    State::log(out, conn_tag(conn) + " from " + peer.to_string() + " refused: " + refusal);
    s.send(out, conn, proto::Error{refusal});
    out.closes.push_back(conn);
    return;
  }
  // Starts without a room.
  s.conns.emplace(conn, Connection{peer});
  State::log(out, conn_tag(conn) + " from " + peer.to_string() + " opened");
}

void ServerCore::on_message(ConnId conn, const ClientMsg& msg, TimePoint now, Outbox& out) {
  state_->on_message(conn, msg, now, out);
}

void ServerCore::on_invalid_message(ConnId conn, std::string_view reason, Outbox& out) {
  State& s = *state_;
  if (!s.conns.contains(conn)) return;
  State::log(out, conn_tag(conn) + " refused: invalid message");
  // The reason is cut to kMaxReasonLen characters before it goes back to the client.
  s.refuse(conn, "Invalid message: " + std::string(reason.substr(0, kMaxReasonLen)), out);
}

void ServerCore::on_disconnect(ConnId conn, std::string_view reason, Outbox& out) {
  State& s = *state_;
  if (!s.conns.contains(conn)) return;
  State::log(out, conn_tag(conn) + " closed: " + std::string(reason));
  // No close is queued, as the connection is already gone.
  s.drop_connection(conn, out, false);
}

const SocketAddr* ServerCore::on_datagram(UdpPort port, const SocketAddr& from, std::span<const uint8_t> bytes,
                                          TimePoint now, Outbox& out) {
  // Relay data is forwarded only on the Relay port; probes are taken on either port; other first
  // bytes are dropped, and only relay data can return an address.
  if (bytes.empty()) return nullptr;
  if (bytes[0] == kRelayDataMarker) return port == UdpPort::Relay ? state_->on_relay_data(from, now) : nullptr;
  if (bytes[0] == kProbeMarker) state_->on_probe(port, from, bytes, now, out);
  return nullptr;
}

void ServerCore::on_tick(TimePoint now, Outbox& out) { state_->on_tick(now, out); }

std::size_t ServerCore::room_count() const { return state_->rooms.size(); }
std::size_t ServerCore::connection_count() const { return state_->conns.size(); }
bool ServerCore::consistent() const { return state_->consistent(); }

}  // namespace quorbel::server
