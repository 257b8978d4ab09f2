/*
 * Tests attempt_hole_punch and setup_relay_socket on loopback UDP sockets. The punch tests bind an
 * establishment socket with a short read timeout and give it a peer address and a keep_going flag.
 * They then check the boolean result against what the peer and any early sender receive: which
 * senders and first bytes count as an answer, when an acknowledgement goes back, how punches are
 * paced, and that two sides punching each other both succeed. The relay tests check that the
 * returned socket sends its registration bytes exactly once and hears only its relay.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "common/shared.h"
#include "common/socket.h"
#include "nat/hole_punch.h"
#include "scripted_server.h"

namespace quorbel {
namespace {

using namespace std::chrono_literals;
using testing::Received;
using testing::UdpRecorder;

const std::vector<uint8_t> kPunchBytes{0x02};
const std::vector<uint8_t> kAckBytes{0x03};

// Keeps punching tests short: the punch lasts 300 ms and each read on the socket waits at most 20
// ms, while punch_interval keeps its default.
SignalingTimings short_punch() {
  SignalingTimings t;
  t.punch_duration = 300ms;
  t.establishment_read_timeout = 20ms;
  return t;
}

// The establishment socket as connection establishment prepares it.
UdpSocket establishment_socket(const SignalingTimings& timings) {
  auto socket = UdpSocket::bind_any();
  EXPECT_TRUE(socket) << socket.error_text();
  EXPECT_TRUE(socket->set_read_timeout(timings.establishment_read_timeout));
  return std::move(*socket);
}

// The address other loopback sockets use to reach `socket`, which is its bound port on 127.0.0.1.
SocketAddr loopback_of(const UdpSocket& socket) {
  return SocketAddr::loopback(socket.local_addr()->port());
}

// Binds an ephemeral port on the given IP; the 100 ms read timeout bounds receive(), so an
// expected silence costs 100 ms.
UdpSocket bound_on(const char* ip) {
  auto socket = UdpSocket::bind(*SocketAddr::parse(std::string(ip) + ":0"));
  EXPECT_TRUE(socket) << ip << ": " << socket.error_text();
  EXPECT_TRUE(socket->set_read_timeout(100ms));
  return std::move(*socket);
}

// What a socket receives within its read timeout.
std::optional<std::vector<uint8_t>> receive(UdpSocket& socket) {
  // recv_from fails when the read timeout ends the wait, and that failure becomes nullopt; a
  // datagram is trimmed to its received size.
  std::vector<uint8_t> buffer(64);
  auto got = socket.recv_from(buffer);
  if (!got) return std::nullopt;
  buffer.resize(got->size);
  return buffer;
}

// A datagram already waiting when punching starts, from a given sender.
struct ArrivalCase {
  const char* name;
  const char* sender_ip;           // the peer's public address is on 127.0.0.1
  std::vector<uint8_t> datagram;
  bool succeeds;
  std::optional<std::vector<uint8_t>> answer;  // what the sender gets back
};

class ArrivalTest : public ::testing::TestWithParam<ArrivalCase> {};

// The datagram is queued before punching begins, so the first read of attempt_hole_punch finds it.
// Only the IP has to match the peer's, and the first byte decides between punch and ack.
// peer_public must still get at least one punch, and nothing but punch bytes.
TEST_P(ArrivalTest, AcceptsThePeersIpOnAnyPortAndNothingElse) {
  const ArrivalCase& c = GetParam();
  const SignalingTimings timings = short_punch();
  UdpSocket socket = establishment_socket(timings);
  UdpRecorder peer_public(SocketAddr::loopback(0));
  // Another port than the one the server told us: the peer's NAT picked a new one.
  UdpSocket sender = bound_on(c.sender_ip);
  ASSERT_TRUE(sender.send_to(c.datagram, loopback_of(socket)));
  AtomicCell<bool> keep_going(true);

  EXPECT_EQ(attempt_hole_punch(socket, peer_public.addr(), keep_going, timings), c.succeeds);

  // A punch from the peer's IP is acknowledged at its own source port, not at peer_public; in
  // every other case the sender hears nothing within 100 ms.
  EXPECT_EQ(receive(sender), c.answer);
  ASSERT_TRUE(peer_public.wait_for(1));
  for (const Received& d : peer_public.received()) EXPECT_EQ(d.bytes, kPunchBytes);
}

const ArrivalCase kArrivals[] = {
    {"PunchFromAnotherPortIsAcknowledgedThere", "127.0.0.1", {0x02}, true, kAckBytes},
    {"AckFromAnotherPortSucceedsSilently", "127.0.0.1", {0x03}, true, std::nullopt},
    {"LongerDatagramCountsByItsFirstByte", "127.0.0.1", std::vector<uint8_t>(200, 0x03), true, std::nullopt},
    {"StrangersPunchIsIgnored", "127.0.0.2", {0x02}, false, std::nullopt},
    {"StrangersAckIsIgnored", "127.0.0.2", {0x03}, false, std::nullopt},
    {"OtherFirstByteIsIgnored", "127.0.0.1", {0x10, 0x02}, false, std::nullopt},
    {"EmptyDatagramIsIgnored", "127.0.0.1", {}, false, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(HolePunch, ArrivalTest, ::testing::ValuesIn(kArrivals),
                         [](const auto& info) { return std::string(info.param.name); });

// With the flag false from the start, the call returns false before sending; receive() then waits
// out its full 100 ms.
TEST(HolePunch, CancelledOnEntrySendsNothing) {
  const SignalingTimings timings = short_punch();
  UdpSocket socket = establishment_socket(timings);
  UdpSocket peer = bound_on("127.0.0.1");
  AtomicCell<bool> keep_going(false);
  EXPECT_FALSE(attempt_hole_punch(socket, loopback_of(peer), keep_going, timings));
  EXPECT_EQ(receive(peer), std::nullopt);
}

// Without an answer, the call runs until its 500 ms deadline and returns false; at least two
// punches show that it repeats.
TEST(HolePunch, WithoutAnswerPunchesArePacedAndStopAtTheDeadline) {
  SignalingTimings timings = short_punch();
  timings.punch_duration = 500ms;
  timings.punch_interval = 100ms;
  UdpSocket socket = establishment_socket(timings);
  UdpRecorder peer(SocketAddr::loopback(0));
  AtomicCell<bool> keep_going(true);
  EXPECT_FALSE(attempt_hole_punch(socket, peer.addr(), keep_going, timings));
  const auto punches = peer.received().size();
  // One at once, then never closer than the interval: at most 500 / 100 + 1.
  EXPECT_GE(punches, 2u);
  EXPECT_LE(punches, 6u);
}

TEST(HolePunch, PacedByTheReceiveWaitWhenThatIsLonger) {
  SignalingTimings timings;  // 200 ms receive wait, 100 ms between punches
  timings.punch_duration = 1000ms;
  UdpSocket socket = establishment_socket(timings);
  UdpRecorder peer(SocketAddr::loopback(0));
  AtomicCell<bool> keep_going(true);
  EXPECT_FALSE(attempt_hole_punch(socket, peer.addr(), keep_going, timings));
  EXPECT_GE(peer.received().size(), 2u);
  EXPECT_LE(peer.received().size(), 6u);  // one per 200 ms wait, not one per 100 ms
}

// Each side's punches reach the other's socket, which answers them. Both threads share one flag,
// and b_opened is read only after join.
TEST(HolePunch, BothSidesAtOnceOpenThePath) {
  const SignalingTimings timings = short_punch();
  UdpSocket a = establishment_socket(timings);
  UdpSocket b = establishment_socket(timings);
  AtomicCell<bool> keep_going(true);
  bool b_opened = false;
  std::thread other([&] { b_opened = attempt_hole_punch(b, loopback_of(a), keep_going, timings); });
  const bool a_opened = attempt_hole_punch(a, loopback_of(b), keep_going, timings);
  other.join();
  EXPECT_TRUE(a_opened);
  EXPECT_TRUE(b_opened);
}

// ---------------------------------------------------------------------------

struct RelayCase {
  const char* name;
  bool is_joiner;
  const char* code;
  std::vector<uint8_t> registration;
};

// A registration is 0x01, then 1 for a joiner or 0 for a host, then the code's bytes unchanged, so
// a non-ASCII code goes out as its UTF-8 bytes.
const RelayCase kRelays[] = {
    {"Joiner", true, "abc", {0x01, 0x01, 0x61, 0x62, 0x63}},
    {"Host", false, "x7k2", {0x01, 0x00, 'x', '7', 'k', '2'}},
    {"NonAsciiCode", true, "é", {0x01, 0x01, 0xC3, 0xA9}},
};

class RelayTest : public ::testing::TestWithParam<RelayCase> {};

// The registration must come from the returned socket itself and arrive exactly once.
TEST_P(RelayTest, RegistersOnceFromAConnectedSocket) {
  const RelayCase& c = GetParam();
  UdpSocket relay = bound_on("127.0.0.1");
  auto socket = setup_relay_socket(loopback_of(relay), c.code, c.is_joiner);
  ASSERT_TRUE(socket) << socket.error_text();

  std::vector<uint8_t> buffer(64);
  auto first = relay.recv_from(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + first->size), c.registration);
  EXPECT_EQ(first->from.port(), socket->local_addr()->port());
  EXPECT_EQ(receive(relay), std::nullopt);  // once, never repeated

  // Connected: the relay's datagrams come through, a stranger's do not.
  UdpSocket stranger = bound_on("127.0.0.1");
  // The stranger sends first, so a socket that was not connected would return its datagram before
  // the relay's; getting {0x10, 7} shows that the connect filters by peer.
  ASSERT_TRUE(stranger.send_to(std::vector<uint8_t>{0x10, 9}, first->from));
  ASSERT_TRUE(relay.send_to(std::vector<uint8_t>{0x10, 7}, first->from));
  auto got = socket->recv(buffer);
  ASSERT_TRUE(got) << got.error_text();
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + *got), (std::vector<uint8_t>{0x10, 7}));
  const auto nothing = socket->recv(buffer);  // the 100 ms read timeout ends the wait
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, ErrorKind::TimedOut);
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayTest, ::testing::ValuesIn(kRelays),
                         [](const auto& info) { return std::string(info.param.name); });

// An IPv6 relay address for this socket fails at connect, and the error text puts a prefix before
// the system's message.
TEST(Relay, AddressOfAnotherFamilyCannotBeConnected) {
  auto socket = setup_relay_socket(*SocketAddr::parse("[::1]:7801"), "abc", true);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error_text(), "Failed to connect relay socket: Address family not supported by protocol");
}

}  // namespace
}  // namespace quorbel
