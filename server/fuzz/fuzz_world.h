// A small world of connections, rooms and UDP sources around one ServerCore,
// driven by fuzz input. Every step checks the invariants an attacker must not
// be able to break; a violation aborts so libFuzzer reports the input.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <string>

#include "core.h"
#include "frame_reader.h"
#include "quorbel_protocol.h"

namespace quorbel::server::fuzz {

#define FUZZ_CHECK(condition)                                       \
  do {                                                              \
    if (!(condition)) {                                             \
      std::fprintf(stderr, "check failed: %s\n", #condition);       \
      std::abort();                                                 \
    }                                                               \
  } while (0)

// Reads the fuzz input front to back; runs dry as zeros.
class Input {
 public:
  explicit Input(std::span<const uint8_t> data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  uint8_t byte() {
    if (data_.empty()) return 0;
    const uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }
  std::span<const uint8_t> bytes(std::size_t max) {
    const std::size_t n = std::min(max, data_.size());
    auto out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }

 private:
  std::span<const uint8_t> data_;
};

class FuzzWorld {
 public:
  // Three IPs with three ports each; sources and TCP peers are drawn from them.
  static SocketAddr source(uint8_t index) {
    static const char* ips[] = {"198.51.100.1", "198.51.100.2", "203.0.113.9"};
    return *SocketAddr::parse(std::string(ips[index % 3]) + ":" + std::to_string(7000 + (index / 3) % 3));
  }

  FuzzWorld() : core_(config(), counting_codes()) {}

  ConnId connect(uint8_t ip_index) {
    const ConnId conn = next_conn_++;
    readers_[conn];
    run([&](Outbox& out) { core_.on_connect(conn, source(ip_index), now_, out); });
    return conn;
  }

  // Bytes arriving on a connection, cut into frames as the event loop does.
  void feed(uint8_t conn_index, std::span<const uint8_t> bytes) {
    auto reader = pick(conn_index);
    if (reader == readers_.end()) return;
    const ConnId conn = reader->first;
    reader->second.append(bytes);
    for (;;) {
      auto frame = readers_[conn].next();
      if (!frame) return disconnect_conn(conn, frame.error_text());
      if (!*frame) return;
      auto msg = proto::decode_client_msg(**frame);
      if (msg) {
        // What was read writes back to the same message.
        const std::string text = proto::encode(*msg);
        auto again = proto::decode_client_msg(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        FUZZ_CHECK(again.ok() && *again == *msg);
        run([&](Outbox& out) { core_.on_message(conn, *msg, now_, out); });
      } else {
        FUZZ_CHECK(msg.error().kind == ErrorKind::InvalidData);
        run([&](Outbox& out) { core_.on_invalid_message(conn, msg.error_text(), out); });
      }
      if (!readers_.contains(conn)) return;
    }
  }

  void send(uint8_t conn_index, const proto::ClientMsg& msg) {
    const auto frame = proto::encode_frame(msg);
    feed(conn_index, frame);
  }

  void disconnect(uint8_t conn_index) {
    auto reader = pick(conn_index);
    if (reader != readers_.end()) disconnect_conn(reader->first, "closed by peer");
  }

  void advance(uint8_t tenths_of_second) {
    now_ += std::chrono::milliseconds(100) * tenths_of_second;
    run([&](Outbox& out) { core_.on_tick(now_, out); });
  }

  void datagram(bool alt_port, uint8_t source_index, std::span<const uint8_t> bytes) {
    const SocketAddr from = source(source_index);
    run([&](Outbox& out) {
      const SocketAddr* to = core_.on_datagram(alt_port ? UdpPort::Alt : UdpPort::Relay, from, bytes, now_, out);
      if (!to) return;
      // Only marked datagrams on the relay port are forwarded, never back to the sender.
      FUZZ_CHECK(!alt_port && !bytes.empty() && bytes[0] == kRelayDataMarker);
      FUZZ_CHECK(!(*to == from));
    });
  }

  void probe(bool alt_port, uint8_t source_index, uint8_t role, const std::string& code) {
    std::string bytes = {static_cast<char>(kProbeMarker), static_cast<char>(role)};
    bytes += code;
    datagram(alt_port, source_index, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  // Sets up one relayed room (codes "aaaaaa") with registered endpoints and
  // one waiting room ("aaaaab"), so datagram input meets every kind of state.
  void populate() {
    connect(0);                               // conn 1, host on 198.51.100.1
    send(0, proto::CreateRoom{});
    connect(2);                               // conn 2, joiner on 203.0.113.9
    send(1, proto::JoinRoom{"aaaaaa"});
    probe(false, 0, 0, "aaaaaa");
    probe(true, 0, 0, "aaaaaa");
    probe(false, 2, 1, "aaaaaa");
    probe(true, 5, 1, "aaaaaa");              // another port: address-dependent, so relayed
    probe(false, 3, 0, "aaaaaa");             // registrations from fresh ports
    probe(false, 8, 1, "aaaaaa");
    connect(1);                               // conn 3 on 198.51.100.2 hosts the second room
    send(2, proto::CreateRoom{});
  }

 private:
  static CoreConfig config() {
    CoreConfig c;
    c.max_connections = 6;
    c.max_rooms = 4;
    c.ip_limits.connections_per_ip = 3;
    c.ip_limits.room_creations_per_minute = 3;
    c.ip_limits.failed_joins_per_minute = 3;
    c.relay_rate_per_s = 5;
    c.probe_window = std::chrono::seconds(2);
    c.relay_expiry = std::chrono::seconds(5);
    return c;
  }

  static CodeGenerator counting_codes() {
    return [n = 0]() mutable {
      std::string code = "aaaaaa";
      code[5] = kRoomCodeAlphabet[static_cast<std::size_t>(n++) % 4];
      return code;
    };
  }

  std::map<ConnId, FrameReader>::iterator pick(uint8_t index) {
    if (readers_.empty()) return readers_.end();
    auto it = readers_.begin();
    std::advance(it, index % readers_.size());
    return it;
  }

  void disconnect_conn(ConnId conn, const std::string& reason) {
    readers_.erase(conn);
    run([&](Outbox& out) { core_.on_disconnect(conn, reason, out); });
  }

  template <typename F>
  void run(F&& event) {
    Outbox out;
    event(out);
    std::set<ConnId> closing(out.closes.begin(), out.closes.end());
    for (const auto& m : out.messages) FUZZ_CHECK(readers_.contains(m.conn));
    for (ConnId conn : closing) readers_.erase(conn);
    for (const auto& line : out.log) {
      // Logs never carry a whole room code.
      for (char last = 'a'; last <= 'd'; ++last)
        FUZZ_CHECK(line.find(std::string("aaaaa") + last) == std::string::npos);
    }
    FUZZ_CHECK(core_.consistent());
    FUZZ_CHECK(core_.connection_count() <= readers_.size());
  }

  ServerCore core_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  ConnId next_conn_ = 1;
  std::map<ConnId, FrameReader> readers_;
};

}  // namespace quorbel::server::fuzz
