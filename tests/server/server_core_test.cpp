// The server's room state machine driven directly, with a hand-moved clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core.h"
#include "frame_reader.h"
#include "options.h"
#include "rate_limits.h"
#include "room_code.h"

namespace quorbel::server {
namespace {

using namespace std::chrono_literals;
using proto::ClientMsg;
using proto::ServerMsg;

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// Probe layout: the marker byte, the role byte (kHost or kJoiner), then the room code bytes.
std::vector<uint8_t> probe(uint8_t role, std::string_view code) {
  std::vector<uint8_t> bytes(2 + code.size());
  bytes[0] = kProbeMarker;
  bytes[1] = role;
  std::copy(code.begin(), code.end(), bytes.begin() + 2);
  return bytes;
}

constexpr uint8_t kHost = 0;
constexpr uint8_t kJoiner = 1;

// Codes "aaaaaa", "aaaaab", ... so tests know them in advance.
CodeGenerator counting_codes() {
  // Shared so that every copy of the returned generator advances one common counter.
  auto next = std::make_shared<int>(0);
  return [next] {
    std::string code = "aaaaaa";
    // The last letter cycles through the alphabet, so after as many codes as there are letters the
    // sequence repeats.
    code[5] = kRoomCodeAlphabet[static_cast<std::size_t>((*next)++) % kRoomCodeAlphabet.size()];
    return code;
  };
}

class Harness {
 public:
  explicit Harness(CoreConfig config = {}, CodeGenerator codes = counting_codes())
      : core_(std::move(config), std::move(codes)) {}

  void connect(ConnId conn, const char* peer = "198.51.100.1:5000") {
    // Each event goes through `run`, which records what the core produced with the harness clock
    // as the current time.
    run([&] { core_.on_connect(conn, addr(peer), now_, out_); });
  }
  void send(ConnId conn, const ClientMsg& msg) {
    run([&] { core_.on_message(conn, msg, now_, out_); });
  }
  void disconnect(ConnId conn) {
    run([&] { core_.on_disconnect(conn, "closed by peer", out_); });
  }
  std::optional<SocketAddr> datagram(UdpPort port, const char* from, const std::vector<uint8_t>& bytes) {
    std::optional<SocketAddr> to;
    run([&] {
      // The core returns the address to forward the datagram to, or null to drop it. The optional
      // carries that out as the result.
      if (const SocketAddr* dest = core_.on_datagram(port, addr(from), bytes, now_, out_)) to = *dest;
    });
    return to;
  }
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    // Moves the clock first, so the tick sees the new time, as any timer expiry in the core would.
    run([&] { core_.on_tick(now_, out_); });
  }

  // Messages sent to `conn` since it was last asked, in order.
  std::vector<ServerMsg> take(ConnId conn) {
    // `sent_[conn]` creates an empty entry for an unknown conn, and the erase removes it again, so
    // a conn with nothing sent yields an empty vector.
    auto msgs = std::move(sent_[conn]);
    sent_.erase(conn);
    return msgs;
  }
  ServerMsg take_one(ConnId conn) {
    auto msgs = take(conn);
    EXPECT_EQ(msgs.size(), 1u) << "conn " << conn;
    // The placeholder avoids `front` on an empty vector after the failed expectation has already
    // been reported.
    return msgs.empty() ? ServerMsg{proto::Error{"nothing sent"}} : msgs.front();
  }
  bool closed(ConnId conn) const { return closed_.contains(conn); }
  const std::vector<std::string>& log() const { return log_; }
  ServerCore& core() { return core_; }

  // A host on conn `host` with a room; returns its code. Greetings are consumed.
  std::string open_room(ConnId host, const char* peer = "198.51.100.1:5000") {
    connect(host, peer);
    take(host);
    send(host, proto::CreateRoom{});
    auto msg = take_one(host);
    // Throws `bad_variant_access` if the core answered with anything but RoomCreated.
    return std::get<proto::RoomCreated>(msg).code;
  }
  void join(ConnId joiner, const std::string& code, const char* peer = "203.0.113.9:6000") {
    connect(joiner, peer);
    take(joiner);
    // The PeerJoined or error reply stays queued for the test to take.
    send(joiner, proto::JoinRoom{code});
  }

 private:
  template <typename F>
  void run(F&& event) {
    // The outbox is cleared first, so each event's output is judged on its own.
    out_.clear();
    event();
    for (auto& m : out_.messages) {
      // Checked against closes from earlier events only, so one event may send an Error and close
      // that conn together. A message to a conn closed before is a failure.
      ASSERT_FALSE(closed_.contains(m.conn)) << "message after close to conn " << m.conn;
      sent_[m.conn].push_back(m.msg);
    }
    for (ConnId c : out_.closes) closed_.insert(c);
    log_.insert(log_.end(), out_.log.begin(), out_.log.end());
    // The core's own invariants are checked after every event. ASSERT in a void function returns
    // only from `run`, not from the test.
    ASSERT_TRUE(core_.consistent());
  }

  ServerCore core_;
  Outbox out_;
  // The clock starts an hour past the zero time point and moves only through `advance`.
  TimePoint now_ = TimePoint{} + 1h;
  std::map<ConnId, std::vector<ServerMsg>> sent_;
  std::set<ConnId> closed_;
  std::vector<std::string> log_;
};

// Host on 198.51.100.1 (conn 1), joiner on 203.0.113.9 (conn 2), joined.
struct JoinedRoom {
  Harness h;
  std::string code;
  explicit JoinedRoom(CoreConfig config = {}) : h(std::move(config)) {
    code = h.open_room(1);
    h.join(2, code);
    // Both sides are told at the join, and each gets exactly one message.
    EXPECT_EQ(h.take_one(1), ServerMsg{proto::PeerJoined{}});
    EXPECT_EQ(h.take_one(2), ServerMsg{proto::PeerJoined{}});
  }
  // Each side probes both ports from the given sources.
  void probes(const char* host_p1, const char* host_p2, const char* joiner_p1, const char* joiner_p2) {
    // Both sides' probes go to the relay and alt ports, so the core can compare the source each
    // side's NAT shows on the two destinations.
    h.datagram(UdpPort::Relay, host_p1, probe(kHost, code));
    h.datagram(UdpPort::Alt, host_p2, probe(kHost, code));
    h.datagram(UdpPort::Relay, joiner_p1, probe(kJoiner, code));
    h.datagram(UdpPort::Alt, joiner_p2, probe(kJoiner, code));
  }
  // Probes that lead to the relay, then both sides register fresh sockets.
  void relay_registered(const char* host_relay = "198.51.100.1:7001", const char* joiner_relay = "203.0.113.9:8001") {
    // The joiner's two ports differ (8000 and 8100), which gives SymmetricNat. Both sides then
    // register from new sockets, 7001 and 8001, that are not the probing ones.
    probes("198.51.100.1:7000", "198.51.100.1:7000", "203.0.113.9:8000", "203.0.113.9:8100");
    EXPECT_EQ(h.take_one(1), ServerMsg{proto::SymmetricNat{}});
    EXPECT_EQ(h.take_one(2), ServerMsg{proto::SymmetricNat{}});
    h.datagram(UdpPort::Relay, host_relay, probe(kHost, code));
    h.datagram(UdpPort::Relay, joiner_relay, probe(kJoiner, code));
  }
};

std::vector<uint8_t> relay_data(std::initializer_list<uint8_t> tail) {
  // Relay data is the marker byte followed by the payload bytes.
  std::vector<uint8_t> bytes(1 + tail.size(), kRelayDataMarker);
  std::copy(tail.begin(), tail.end(), bytes.begin() + 1);
  return bytes;
}

TEST(RoomCode, SixLettersFromTheAlphabetSpreadEvenly) {
  std::map<char, int> counts;
  std::set<std::string> distinct;
  // 31000 codes of six letters give 186000 letters; at an expected 6000 per letter the alphabet
  // has 31 letters.
  constexpr int kCodes = 31000;
  for (int i = 0; i < kCodes; ++i) {
    const std::string code = random_room_code();
    ASSERT_EQ(code.size(), kRoomCodeLength);
    for (char c : code) {
      ASSERT_NE(kRoomCodeAlphabet.find(c), std::string_view::npos) << code;
      ++counts[c];
    }
    distinct.insert(code);
  }
  EXPECT_EQ(counts.size(), kRoomCodeAlphabet.size());
  // Expected 6000 each; a modulo bias would put the first letters near 6200.
  for (auto [c, n] : counts) EXPECT_NEAR(n, 6000, 350) << c;
  // Allows at most five repeats among the 31000 codes.
  EXPECT_GT(distinct.size(), kCodes - 5u);
}

TEST(ServerCore, GreetsEveryConnectionWithTheLatestVersion) {
  CoreConfig config;
  config.latest_version = "2.0.0";
  Harness h(config);
  h.connect(1);
  EXPECT_EQ(h.take_one(1), ServerMsg{proto::LatestVersion{"2.0.0"}});
}

TEST(ServerCore, RoomCodeIsNeverThatOfALiveRoom) {
  int calls = 0;
  // Calls 1 to 3 return "aaaaaa" and later calls "bbbbbb". The first room takes call 1, the second
  // gets "aaaaaa" twice (calls 2 and 3) while it is live, then takes call 4.
  Harness h({}, [&calls] { return ++calls <= 3 ? std::string("aaaaaa") : std::string("bbbbbb"); });
  EXPECT_EQ(h.open_room(1), "aaaaaa");
  EXPECT_EQ(h.open_room(2, "198.51.100.2:1"), "bbbbbb");
  EXPECT_EQ(calls, 4);
}

TEST(ServerCore, JoinSendsPeerJoinedToBothAndLogsOnlyAShortCodePrefix) {
  JoinedRoom r;
  EXPECT_EQ(r.h.core().room_count(), 1u);
  ASSERT_FALSE(r.h.log().empty());
  // No log line may contain the full room code, only a shorter part of it.
  for (const auto& line : r.h.log()) EXPECT_EQ(line.find(r.code), std::string::npos) << line;
}

TEST(ServerCore, JoinRefusals) {
  Harness h;
  const std::string code = h.open_room(1);
  h.join(2, "zzzzzz");
  EXPECT_EQ(h.take_one(2), ServerMsg{proto::Error{"Room not found"}});
  EXPECT_TRUE(h.closed(2));
  // Conn 3 fills the room, so conn 4 from another address is refused as full and closed.
  h.join(3, code);
  h.take(1);
  h.take(3);
  h.join(4, code, "203.0.113.10:1");
  EXPECT_EQ(h.take_one(4), ServerMsg{proto::Error{"Room is already full"}});
  EXPECT_TRUE(h.closed(4));
  // Codes are matched as given: clients send lower case.
  const std::string other = h.open_room(5, "198.51.100.3:1");
  std::string upper = other;
  // Upper-cases the live room's code; the core matches codes case-sensitively, so the join fails.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  h.join(6, upper, "203.0.113.11:1");
  EXPECT_EQ(h.take_one(6), ServerMsg{proto::Error{"Room not found"}});
}

TEST(ServerCore, HostLeavingBeforeAJoinEndsTheRoom) {
  Harness h;
  const std::string code = h.open_room(1);
  // Before any join, the host's disconnect removes the room, so its code no longer resolves.
  h.disconnect(1);
  EXPECT_EQ(h.core().room_count(), 0u);
  h.join(2, code);
  EXPECT_EQ(h.take_one(2), ServerMsg{proto::Error{"Room not found"}});
}

TEST(ServerCore, SideLeavingBeforeThePathIsChosenTellsTheOther) {
  JoinedRoom r;
  // The joiner leaving before a path is chosen ends the room for both: the host gets the error and
  // is closed.
  r.h.disconnect(2);
  EXPECT_EQ(r.h.take_one(1), ServerMsg{proto::Error{"The other side left the room"}});
  EXPECT_TRUE(r.h.closed(1));
  EXPECT_EQ(r.h.core().room_count(), 0u);
  EXPECT_EQ(r.h.core().connection_count(), 0u);
}

TEST(ServerCore, PathDecisionFromProbes) {
  struct Case {
    const char* name;
    bool force_relay;
    const char* host_p1;
    const char* host_p2;
    const char* joiner_p1;
    const char* joiner_p2;
    ServerMsg to_host;
    ServerMsg to_joiner;
  };
  // Identical ports on both destinations for both sides give a hole punch to the peer's observed
  // address. A differing port on either side gives SymmetricNat to both. force_relay gives
  // UseRelay even when the mappings match.
  const Case cases[] = {
      {"same mapping on both ports", false, "198.51.100.1:7000", "198.51.100.1:7000", "203.0.113.9:8000",
       "203.0.113.9:8000", proto::StartHolePunch{addr("203.0.113.9:8000")},
       proto::StartHolePunch{addr("198.51.100.1:7000")}},
      {"joiner's port differs per destination", false, "198.51.100.1:7000", "198.51.100.1:7000",
       "203.0.113.9:8000", "203.0.113.9:8001", proto::SymmetricNat{}, proto::SymmetricNat{}},
      {"host's port differs per destination", false, "198.51.100.1:7000", "198.51.100.1:7002",
       "203.0.113.9:8000", "203.0.113.9:8000", proto::SymmetricNat{}, proto::SymmetricNat{}},
      {"relay forced", true, "198.51.100.1:7000", "198.51.100.1:7000", "203.0.113.9:8000", "203.0.113.9:8000",
       proto::UseRelay{}, proto::UseRelay{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreConfig config;
    config.force_relay = c.force_relay;
    JoinedRoom r(config);
    r.probes(c.host_p1, c.host_p2, c.joiner_p1, c.joiner_p2);
    EXPECT_EQ(r.h.take_one(1), c.to_host);
    EXPECT_EQ(r.h.take_one(2), c.to_joiner);
    // Later probes change nothing.
    r.probes(c.host_p1, c.host_p2, c.joiner_p1, c.joiner_p2);
    // The decision is sent once; repeating all four probes sends the host nothing more.
    EXPECT_TRUE(r.h.take(1).empty());
  }
}

TEST(ServerCore, PeersSeenThroughADualStackSocketArePunchedToInTheirIpv4Form) {
  Harness h;
  // The host is seen as an IPv4-mapped IPv6 address, the joiner as plain IPv6.
  const std::string code = h.open_room(1, "[::ffff:198.51.100.1]:5000");
  h.join(2, code, "[2001:db8::9]:6000");
  h.take(1);
  h.take(2);
  h.datagram(UdpPort::Relay, "[::ffff:198.51.100.1]:7000", probe(kHost, code));
  h.datagram(UdpPort::Alt, "[::ffff:198.51.100.1]:7000", probe(kHost, code));
  h.datagram(UdpPort::Relay, "[2001:db8::9]:8000", probe(kJoiner, code));
  h.datagram(UdpPort::Alt, "[2001:db8::9]:8000", probe(kJoiner, code));
  // The joiner's IPv6 address is passed on unchanged.
  EXPECT_EQ(h.take_one(1), ServerMsg{proto::StartHolePunch{addr("[2001:db8::9]:8000")}});
  EXPECT_EQ(h.take_one(2), ServerMsg{proto::StartHolePunch{addr("198.51.100.1:7000")}});
}

TEST(ServerCore, HostProbesFromBeforeTheJoinCount) {
  Harness h;
  const std::string code = h.open_room(1);
  h.datagram(UdpPort::Relay, "198.51.100.1:7000", probe(kHost, code));
  h.datagram(UdpPort::Alt, "198.51.100.1:7000", probe(kHost, code));
  // A joiner probe before anyone joined is nobody's.
  h.datagram(UdpPort::Relay, "203.0.113.9:8000", probe(kJoiner, code));
  // The host's two earlier probes are kept, but the dropped joiner probe must be sent again after
  // the join.
  h.join(2, code);
  h.take(1);
  h.take(2);
  h.datagram(UdpPort::Relay, "203.0.113.9:8000", probe(kJoiner, code));
  // With only one joiner port seen, the core waits instead of deciding.
  EXPECT_TRUE(h.take(1).empty());
  h.datagram(UdpPort::Alt, "203.0.113.9:8000", probe(kJoiner, code));
  EXPECT_EQ(h.take_one(1), ServerMsg{proto::StartHolePunch{addr("203.0.113.9:8000")}});
}

TEST(ServerCore, ProbesFromAnotherIpOrMalformedDoNotCountAndTheWindowEndsInRelay) {
  CoreConfig config;
  config.probe_window = 10s;
  JoinedRoom r(config);
  // Another IP claiming to be the joiner, and bytes that are not probes.
  r.probes("198.51.100.1:7000", "198.51.100.1:7000", "192.0.2.66:8000", "192.0.2.66:8000");
  // A role byte of 2 is neither host nor joiner.
  r.h.datagram(UdpPort::Relay, "203.0.113.9:8000", {kProbeMarker, 2, 'a', 'a', 'a', 'a', 'a', 'a'});
  // One character too many, so the code matches no room.
  r.h.datagram(UdpPort::Relay, "203.0.113.9:8000", probe(kJoiner, r.code + "x"));
  // A marker with no role or code.
  r.h.datagram(UdpPort::Relay, "203.0.113.9:8000", {kProbeMarker});
  EXPECT_TRUE(r.h.take(1).empty());
  // The 10 s window has not ended at 9.9 s, but has at 10.1 s, and the relay is chosen for both.
  r.h.advance(9900ms);
  EXPECT_TRUE(r.h.take(1).empty());
  r.h.advance(200ms);
  EXPECT_EQ(r.h.take_one(1), ServerMsg{proto::UseRelay{}});
  EXPECT_EQ(r.h.take_one(2), ServerMsg{proto::UseRelay{}});
}

TEST(ServerCore, HolePunchResults) {
  {
    SCOPED_TRACE("both succeed: the room ends when both have closed");
    JoinedRoom r;
    r.probes("198.51.100.1:7000", "198.51.100.1:7000", "203.0.113.9:8000", "203.0.113.9:8000");
    r.h.take(1);
    r.h.take(2);
    // Two successful results get no reply; the room stays until both connections close.
    r.h.send(1, proto::HolePunchResult{true});
    r.h.send(2, proto::HolePunchResult{true});
    EXPECT_TRUE(r.h.take(1).empty());
    EXPECT_TRUE(r.h.take(2).empty());
    r.h.disconnect(1);
    EXPECT_EQ(r.h.core().room_count(), 1u);
    r.h.disconnect(2);
    EXPECT_EQ(r.h.core().room_count(), 0u);
  }
  {
    SCOPED_TRACE("a failure is answered with UseRelay at once, to that side");
    JoinedRoom r;
    r.probes("198.51.100.1:7000", "198.51.100.1:7000", "203.0.113.9:8000", "203.0.113.9:8000");
    r.h.take(1);
    r.h.take(2);
    // Each failure is answered to its own side only, so the host hears nothing until it reports.
    r.h.send(2, proto::HolePunchResult{false});
    EXPECT_EQ(r.h.take_one(2), ServerMsg{proto::UseRelay{}});
    EXPECT_TRUE(r.h.take(1).empty());
    r.h.send(1, proto::HolePunchResult{false});
    EXPECT_EQ(r.h.take_one(1), ServerMsg{proto::UseRelay{}});
    // Closing after the result is normal: the relayed room stays.
    r.h.disconnect(1);
    r.h.disconnect(2);
    EXPECT_EQ(r.h.core().room_count(), 1u);
  }
}

TEST(ServerCore, OutOfOrderMessagesAreRefusedAndClosed) {
  struct Case {
    const char* name;
    std::function<void(JoinedRoom&)> setup;
    ConnId conn;
    ClientMsg msg;
  };
  // Each case sends a message the conn's state does not allow: a result with no punch started, a
  // create from a host that already has a room, a join from a joined side, or a second result.
  const Case cases[] = {
      {"result before any punch", [](JoinedRoom&) {}, 1, proto::HolePunchResult{true}},
      {"second create", [](JoinedRoom&) {}, 1, proto::CreateRoom{}},
      {"join from a room's side", [](JoinedRoom&) {}, 2, proto::JoinRoom{"aaaaab"}},
      {"result twice",
       [](JoinedRoom& r) {
         r.probes("198.51.100.1:7000", "198.51.100.1:7000", "203.0.113.9:8000", "203.0.113.9:8000");
         r.h.take(1);
         r.h.send(1, proto::HolePunchResult{true});
       },
       1, proto::HolePunchResult{true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JoinedRoom r;
    c.setup(r);
    r.h.send(c.conn, c.msg);
    const auto sent = r.h.take(c.conn);
    // Only the last message is checked, so other output earlier in the same event is allowed.
    ASSERT_FALSE(sent.empty());
    const auto* error = std::get_if<proto::Error>(&sent.back());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "Unexpected message " + std::string(proto::variant_name(c.msg)));
    EXPECT_TRUE(r.h.closed(c.conn));
  }
  // A conn with no room at all is also refused when it sends a hole-punch result.
  Harness fresh;
  fresh.connect(1);
  fresh.take(1);
  fresh.send(1, proto::HolePunchResult{false});
  EXPECT_EQ(fresh.take_one(1), ServerMsg{proto::Error{"Unexpected message HolePunchResult"}});
}

TEST(ServerCore, InvalidMessageIsAnsweredWithErrorThenClosed) {
  Harness h;
  h.connect(1);
  h.take(1);
  // Called with its own outbox instead of through `run`, so the harness records none of this
  // output.
  Outbox out;
  h.core().on_invalid_message(1, "expected value at line 1 column 1", out);
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.messages[0].msg, ServerMsg{proto::Error{"Invalid message: expected value at line 1 column 1"}});
  EXPECT_EQ(out.closes, std::vector<ConnId>{1});
  // The conn is forgotten in the same call that closes it.
  EXPECT_EQ(h.core().connection_count(), 0u);
}

TEST(ServerCore, RelayRegistrationRules) {
  JoinedRoom r;
  r.probes("198.51.100.1:7000", "198.51.100.1:7000", "203.0.113.9:8000", "203.0.113.9:8100");
  r.h.take(1);
  r.h.take(2);
  // A late probe from the probing socket is not a registration.
  r.h.datagram(UdpPort::Relay, "198.51.100.1:7000", probe(kHost, r.code));
  // Another IP cannot register for the host; the Alt port takes no registration.
  r.h.datagram(UdpPort::Relay, "192.0.2.66:7001", probe(kHost, r.code));
  r.h.datagram(UdpPort::Alt, "198.51.100.1:7005", probe(kHost, r.code));
  // The joiner registers first. With the host not yet registered, its data has nowhere to go and
  // is dropped.
  r.h.datagram(UdpPort::Relay, "203.0.113.9:8001", probe(kJoiner, r.code));
  EXPECT_FALSE(r.h.datagram(UdpPort::Relay, "203.0.113.9:8001", relay_data({1, 2})));
  // The real registration; a later one from the same side does not replace it.
  r.h.datagram(UdpPort::Relay, "198.51.100.1:7001", probe(kHost, r.code));
  // The host's first registration, 7001, stays. 7009 is ignored, and data from 7009 or the old
  // 7000 is dropped.
  r.h.datagram(UdpPort::Relay, "198.51.100.1:7009", probe(kHost, r.code));
  EXPECT_EQ(r.h.datagram(UdpPort::Relay, "203.0.113.9:8001", relay_data({1, 2})), addr("198.51.100.1:7001"));
  EXPECT_EQ(r.h.datagram(UdpPort::Relay, "198.51.100.1:7001", relay_data({3})), addr("203.0.113.9:8001"));
  EXPECT_FALSE(r.h.datagram(UdpPort::Relay, "198.51.100.1:7009", relay_data({3})));
  EXPECT_FALSE(r.h.datagram(UdpPort::Relay, "198.51.100.1:7000", relay_data({3})));
}

TEST(ServerCore, RelayForwardsOnlyMarkedDatagramsFromRegisteredEndpointsOnTheRelayPort) {
  JoinedRoom r;
  r.relay_registered();
  EXPECT_EQ(r.h.datagram(UdpPort::Relay, "198.51.100.1:7001", relay_data({9})), addr("203.0.113.9:8001"));
  // The Alt port never forwards.
  EXPECT_FALSE(r.h.datagram(UdpPort::Alt, "198.51.100.1:7001", relay_data({9})));
  // Datagrams must start with the relay marker; 0x11 and an empty datagram are dropped.
  EXPECT_FALSE(r.h.datagram(UdpPort::Relay, "198.51.100.1:7001", {0x11, 9}));
  EXPECT_FALSE(r.h.datagram(UdpPort::Relay, "198.51.100.1:7001", {}));
  // Only the exact registered address forwards: a different port or a different IP is dropped.
  EXPECT_FALSE(r.h.datagram(UdpPort::Relay, "198.51.100.1:7002", relay_data({9})));
  EXPECT_FALSE(r.h.datagram(UdpPort::Relay, "192.0.2.1:7001", relay_data({9})));
}

TEST(ServerCore, RelayRateIsCappedPerEndpoint) {
  CoreConfig config;
  config.relay_rate_per_s = 50;
  JoinedRoom r(config);
  r.relay_registered();
  int forwarded = 0;
  // 80 datagrams at once at 50 per second: the first 50 are forwarded and the other 30 dropped.
  for (int i = 0; i < 80; ++i)
    forwarded += r.h.datagram(UdpPort::Relay, "198.51.100.1:7001", relay_data({1})).has_value();
  EXPECT_EQ(forwarded, 50);
  // The other direction has its own budget.
  EXPECT_TRUE(r.h.datagram(UdpPort::Relay, "203.0.113.9:8001", relay_data({1})));
  // 100 ms at 50 per second refills 5, so 5 of the next 10 are forwarded.
  r.h.advance(100ms);
  forwarded = 0;
  for (int i = 0; i < 10; ++i)
    forwarded += r.h.datagram(UdpPort::Relay, "198.51.100.1:7001", relay_data({1})).has_value();
  EXPECT_EQ(forwarded, 5);
}

TEST(ServerCore, RelayPairEndsAfterTheIdleTime) {
  CoreConfig config;
  config.relay_expiry = 60s;
  JoinedRoom r(config);
  r.relay_registered();
  r.h.advance(50s);
  // Traffic at 50 s restarts the 60 s idle time, so the room survives the next 50 s.
  EXPECT_TRUE(r.h.datagram(UdpPort::Relay, "203.0.113.9:8001", relay_data({1})));
  r.h.advance(50s);  // 50 s since the last datagram: still alive
  EXPECT_EQ(r.h.core().room_count(), 1u);
  // 61 s since the last datagram is over the 60 s expiry, so the room and its relay pair go.
  r.h.advance(11s);
  EXPECT_EQ(r.h.core().room_count(), 0u);
  // Connections still open are closed with the room.
  EXPECT_TRUE(r.h.closed(1));
  EXPECT_TRUE(r.h.closed(2));
  EXPECT_FALSE(r.h.datagram(UdpPort::Relay, "203.0.113.9:8001", relay_data({1})));
  // Its code is free again and its endpoints are unknown.
  r.h.datagram(UdpPort::Relay, "198.51.100.1:7001", probe(kHost, r.code));
}

TEST(ServerCore, ConnectionLimits) {
  CoreConfig config;
  config.max_connections = 3;
  config.ip_limits.connections_per_ip = 2;
  Harness h(config);
  h.connect(1, "198.51.100.1:1");
  h.connect(2, "198.51.100.1:2");
  h.connect(3, "198.51.100.1:3");
  // The third conn from one IP still gets the greeting first, then the error, and is closed.
  auto third = h.take(3);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0], ServerMsg{proto::LatestVersion{"1.0.0"}});
  EXPECT_EQ(third[1], ServerMsg{proto::Error{"Too many connections from your address"}});
  EXPECT_TRUE(h.closed(3));
  h.connect(4, "198.51.100.2:1");
  EXPECT_FALSE(h.closed(4));
  h.connect(5, "198.51.100.3:1");
  // Conns 1, 2 and 4 are open; with max_connections 3, conn 5 is refused whatever its IP.
  EXPECT_EQ(h.take(5).back(), ServerMsg{proto::Error{"The server is busy, try again later"}});
  // Closing frees the places.
  h.disconnect(1);
  h.connect(6, "198.51.100.1:6");
  EXPECT_FALSE(h.closed(6));
}

TEST(ServerCore, RoomCreationLimits) {
  CoreConfig config;
  config.ip_limits.room_creations_per_minute = 2;
  config.max_rooms = 3;
  Harness h(config);
  h.open_room(1, "198.51.100.1:1");
  h.open_room(2, "198.51.100.1:2");
  h.connect(3, "198.51.100.1:3");
  h.take(3);
  h.send(3, proto::CreateRoom{});
  // Two rooms in the minute use up the budget of 198.51.100.1.
  EXPECT_EQ(h.take_one(3), ServerMsg{proto::Error{"Too many rooms created from your address, try again in a minute"}});
  EXPECT_TRUE(h.closed(3));
  h.open_room(4, "198.51.100.2:1");
  h.connect(5, "198.51.100.3:1");
  h.take(5);
  h.send(5, proto::CreateRoom{});
  // Rooms 1, 2 and 4 fill max_rooms 3, so a new address is refused as well.
  EXPECT_EQ(h.take_one(5), ServerMsg{proto::Error{"The server has no free rooms, try again later"}});
  // Half a minute gives one creation back.
  h.disconnect(4);
  h.advance(30s);
  h.open_room(6, "198.51.100.1:6");
  EXPECT_EQ(h.core().room_count(), 3u);
}

TEST(ServerCore, FailedJoinsStopGuessingEvenOfAValidCode) {
  CoreConfig config;
  config.ip_limits.failed_joins_per_minute = 3;
  Harness h(config);
  const std::string code = h.open_room(1);
  for (ConnId c = 10; c < 13; ++c) {
    // Conns 10 to 12 try "zzzzz0" to "zzzzz2", three failures from 203.0.113.9.
    h.join(c, "zzzzz" + std::to_string(c % 10));
    EXPECT_EQ(h.take_one(c), ServerMsg{proto::Error{"Room not found"}});
  }
  h.join(20, code);
  // The fourth attempt is refused even with the right code, and the host is told nothing.
  EXPECT_EQ(h.take_one(20), ServerMsg{proto::Error{"Too many failed attempts to join, try again in a minute"}});
  EXPECT_TRUE(h.take(1).empty());
  // Another address is not affected.
  h.join(21, code, "203.0.113.50:1");
  EXPECT_EQ(h.take_one(21), ServerMsg{proto::PeerJoined{}});
}

TEST(IpLimits, ForgetsIdleAddressesOnlyOnceTheirBudgetsAreFull) {
  IpLimits limits({.connections_per_ip = 1, .room_creations_per_minute = 2, .failed_joins_per_minute = 2});
  const TimePoint t0{};
  const SocketAddr a = addr("192.0.2.1:1");
  EXPECT_TRUE(limits.try_open(a, t0));
  // Same IP on another port: the one connection allowed for it is taken.
  EXPECT_FALSE(limits.try_open(addr("192.0.2.1:2"), t0));
  EXPECT_TRUE(limits.try_create_room(a, t0));
  limits.release(a);
  limits.sweep(t0);
  // Released and idle, but one creation is spent. Budgets refill at 2 per minute, so the entry
  // stays until a creation is back.
  EXPECT_EQ(limits.tracked(), 1u);  // its creation budget is not full yet
  // 31 s is past the 30 s that returns one creation at 2 per minute, so the address is forgotten.
  limits.sweep(t0 + 31s);
  EXPECT_EQ(limits.tracked(), 0u);
}

TEST(FrameReader, AssemblesFramesFromAnySplitAndRefusesOversizeAtTheHeader) {
  const auto one = proto::encode_frame(ClientMsg{proto::JoinRoom{"abc"}});
  const auto two = proto::encode_frame(ClientMsg{proto::CreateRoom{}});
  std::vector<uint8_t> stream = one;
  stream.insert(stream.end(), two.begin(), two.end());
  // Every split point, including empty first and last parts, must give the same two frames.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    FrameReader reader;
    std::vector<std::vector<uint8_t>> bodies;
    for (auto part : {std::span(stream).first(split), std::span(stream).subspan(split)}) {
      reader.append(part);
      for (;;) {
        auto frame = reader.next();
        ASSERT_TRUE(frame.ok());
        // An ok result holding no frame means more bytes are needed.
        if (!*frame) break;
        bodies.push_back(**frame);
      }
    }
    ASSERT_EQ(bodies.size(), 2u) << split;
    EXPECT_EQ(*proto::decode_client_msg(bodies[0]), ClientMsg{proto::JoinRoom{"abc"}});
    EXPECT_EQ(*proto::decode_client_msg(bodies[1]), ClientMsg{proto::CreateRoom{}});
    EXPECT_FALSE(reader.mid_frame());
  }
  FrameReader reader;
  reader.append(std::vector<uint8_t>{0x00, 0x01, 0x00});
  // Three bytes are an incomplete header: no error yet, and the reader is mid-frame.
  EXPECT_TRUE(reader.next().ok());
  EXPECT_TRUE(reader.mid_frame());
  reader.append(std::vector<uint8_t>{0x01});
  // The fourth byte completes the header, and the oversized length is refused before any body
  // arrives.
  EXPECT_EQ(reader.next().error_text(), "message too large");
}

TEST(ServerOptions, DefaultsAndParsing) {
  auto defaults = parse_options({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->listen.to_string(), "0.0.0.0:7800");
  EXPECT_EQ(defaults->core.probe_window, 10s);
  EXPECT_EQ(defaults->core.relay_expiry, 60s);
  EXPECT_EQ(defaults->frame_timeout, 30s);
  EXPECT_EQ(defaults->core.latest_version, "1.0.0");

  // Values are accepted both as "--name value" and "--name=value", and flags take none.
  const std::vector<std::string_view> args = {"--listen", "127.0.0.1:9000", "--force-relay", "--max-rooms=5",
                                              "--probe-window-ms", "300", "--latest-version", "1.2.3"};
  auto parsed = parse_options(args);
  ASSERT_TRUE(parsed.ok()) << parsed.error_text();
  EXPECT_EQ(parsed->listen.to_string(), "127.0.0.1:9000");
  EXPECT_TRUE(parsed->core.force_relay);
  EXPECT_EQ(parsed->core.max_rooms, 5u);
  EXPECT_EQ(parsed->core.probe_window, 300ms);
  EXPECT_EQ(parsed->core.latest_version, "1.2.3");

  struct Bad {
    std::vector<std::string_view> args;
    const char* error;
  };
  const Bad bad[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--listen"}, "missing value for --listen"},
      {{"--listen", "127.0.0.1:65534"}, "invalid value for --listen: 127.0.0.1:65534"},
      {{"--listen", "localhost:7800"}, "invalid value for --listen: localhost:7800"},
      {{"--max-rooms", "0"}, "invalid value for --max-rooms: 0"},
      {{"--relay-rate", "-1"}, "invalid value for --relay-rate: -1"},
      {{"--force-relay=yes"}, "--force-relay takes no value"},
  };
  for (const auto& b : bad) EXPECT_EQ(parse_options(b.args).error_text(), b.error);
  // Checks that the usage text lists the per-IP connection option.
  EXPECT_NE(usage_text().find("--max-connections-per-ip"), std::string::npos);
}

}  // namespace
}  // namespace quorbel::server
