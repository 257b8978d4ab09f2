/*
 * Tests establish_connection end to end against a scripted signaling server and UDP recorders on
 * loopback, and also its helper read_msg_with_cancel, to_lower_full and the status channel. Each
 * attempt runs through run(), which gathers the NatStatus reports from the channel after the call
 * returns. Parameterised cases drive every branch that ends in a direct path, a relay path or an
 * error text. They check the frames written, the statuses reported, the probes on both probe ports
 * and which socket is handed over. Further tests cover cancellation, bad addresses, a real
 * quorbel-server process when its binary is built, and Unicode lower-casing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cuchar>
#include <cwctype>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/channel.h"
#include "common/shared.h"
#include "nat/connection.h"
#include "nat/unicode_lower.h"
#include "scripted_server.h"

namespace quorbel {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::Received;
using testing::ScriptedServer;
using testing::Step;
using testing::UdpRecorder;
using Clock = std::chrono::steady_clock;

// The program's waits, scaled down so that every branch runs in well under a second.
SignalingTimings fast_timings() {
  SignalingTimings t;
  t.server_connect_timeout = 1000ms;
  t.server_read_timeout = 40ms;
  t.greeting_wait = 300ms;
  t.create_room_wait = 1000ms;
  t.peer_wait = 2000ms;
  t.instructions_wait = 2000ms;
  t.instructions_read_slice = 20ms;
  t.probe_repeat_interval = 20ms;
  t.after_failed_punch_wait = 1000ms;
  t.establishment_read_timeout = 10ms;
  // A 200 ms punch at a 10 ms interval gives a silent peer many punches before the punch fails.
  t.punch_duration = 200ms;
  t.punch_interval = 10ms;
  return t;
}

const std::string kGreeting = R"({"LatestVersion":{"version":"1.0.0"}})";
const std::string kStartPunch = R"({"StartHolePunch":{"peer_public":"{PEER}"}})";
const std::string kCreateRoom = R"("CreateRoom")";
// What the client writes after punching, telling the server whether the direct path opened.
const std::string kPunchedFrame = R"({"HolePunchResult":{"success":true}})";
const std::string kFailedPunchFrame = R"({"HolePunchResult":{"success":false}})";
const std::string kJoinAbc = R"({"JoinRoom":{"code":"abc"}})";

// The call's result, together with every status it reported, in order.
struct Outcome {
  Result<ConnectionResult> result;
  std::vector<NatStatus> statuses;
};

struct Attempt {
  std::string server_addr;
  bool is_host = true;
  std::optional<std::string> code;
  SignalingTimings timings = fast_timings();
};

// establish_connection runs on the calling thread, so every status is already queued when it
// returns; by default keep_going stays true.
Outcome run(const Attempt& attempt, Cell<bool> keep_going = make_cell(true)) {
  auto [sender, receiver] = make_channel<NatStatus>();
  auto result = establish_connection(attempt.server_addr, attempt.is_host, attempt.code,
                                     std::move(keep_going), std::move(sender), attempt.timings);
  std::vector<NatStatus> statuses;
  while (auto status = receiver.recv()) statuses.push_back(*status);  // ends: the sender is gone
  return {std::move(result), std::move(statuses)};
}

// How the peer's public address behaves when the client punches towards it.
enum class Peer {
  Silent,     // nothing comes back: the punch fails
  Ack,        // answers a punch with an acknowledgement
  PunchBack,  // answers the first punch with a punch of its own, as a peer behind a NAT does
};

// Builds the recorder's reply callback; for Silent it returns an empty Reply.
UdpRecorder::Reply reply_for(Peer peer) {
  switch (peer) {
    case Peer::Silent:
      return {};
    case Peer::Ack:
      return [](UdpSocket& socket, const Received& got) {
        if (got.bytes == std::vector<uint8_t>{0x02}) (void)socket.send_to(std::vector<uint8_t>{0x03}, got.from);
      };
    case Peer::PunchBack:
      // The mutable capture keeps state across datagrams, so only the first punch gets an answer;
      // the client must acknowledge that punch's source rather than wait for an ack.
      return [punched = false](UdpSocket& socket, const Received& got) mutable {
        if (!punched && got.bytes == std::vector<uint8_t>{0x02}) {
          (void)socket.send_to(std::vector<uint8_t>{0x02}, got.from);
          punched = true;
        }
      };
  }
  return {};
}

// Renders a status as short text such as WaitingForPeer(x7k2) or Connected(relay), so sequences of
// statuses compare as lists of strings.
std::string describe(const NatStatus& status) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, nat::ConnectingToServer>) return "ConnectingToServer";
        else if constexpr (std::is_same_v<S, nat::WaitingForPeer>) return "WaitingForPeer(" + s.room_code + ")";
        else if constexpr (std::is_same_v<S, nat::EstablishingDirect>) return "EstablishingDirect";
        else return std::string("Connected(") + (s.direct ? "direct" : "relay") + ")";
      },
      status);
}

std::vector<std::string> describe(const std::vector<NatStatus>& statuses) {
  std::vector<std::string> out;
  for (const auto& s : statuses) out.push_back(describe(s));
  return out;
}

// Datagrams of `recorder` that came from `port`.
std::vector<Received> from_port(const UdpRecorder& recorder, uint16_t port) {
  std::vector<Received> out;
  for (auto& d : recorder.received())
    if (d.from.port() == port) out.push_back(d);
  return out;
}

// The first datagram of `recorder` holding `bytes`.
std::optional<Received> arrived(const UdpRecorder& recorder, const std::vector<uint8_t>& bytes) {
  for (auto& d : recorder.received())
    if (d.bytes == bytes) return d;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Branches that end with a path.

struct PathCase {
  const char* name;
  bool is_host;
  std::optional<std::string> code;
  Peer peer;
  std::vector<Step> script;
  std::vector<std::string> frames;    // what the client writes, in order
  std::vector<std::string> statuses;  // what it reports, in order
  std::string room_code;
  // The bytes expected in every probe and in the relay registration.
  std::vector<uint8_t> probe;
  std::size_t least_probes;  // per probe port: more than the first means they were repeated
  bool direct;
};

// The host probes with 0x00 and the code x7k2. The joiner probes with 0x01 and its code
// lower-cased, so "AbC" still probes and joins as abc. least_probes matches the script's last
// wait_probes count, or 1 where the script waits for none.
std::vector<PathCase> path_cases() {
  const std::vector<uint8_t> host_probe{0x01, 0x00, 'x', '7', 'k', '2'};
  const std::vector<uint8_t> joiner_probe{0x01, 0x01, 'a', 'b', 'c'};
  const Step greet = Step::send(kGreeting);
  const Step room = Step::send(R"({"RoomCreated":{"code":"x7k2"}})");
  // Only the host reports WaitingForPeer, with the created room's code; in every case a relay path
  // ends in Connected(relay) without EstablishingDirect unless a punch was attempted first.
  return {
      {"HostDirect", true, std::nullopt, Peer::Ack,
       {greet, Step::wait_frames(1), room, Step::wait_probes(1), Step::send(R"("PeerJoined")"),
        Step::wait_probes(4), Step::send(kStartPunch), Step::wait_frames(2)},
       {kCreateRoom, kPunchedFrame},
       {"ConnectingToServer", "WaitingForPeer(x7k2)", "EstablishingDirect", "Connected(direct)"},
       "x7k2", host_probe, 4, true},
      {"JoinerDirectAcknowledgesThePeersPunch", false, "AbC", Peer::PunchBack,
       {greet, Step::wait_frames(1), Step::wait_probes(3), Step::send(kStartPunch), Step::wait_frames(2)},
       {kJoinAbc, kPunchedFrame},
       {"ConnectingToServer", "EstablishingDirect", "Connected(direct)"},
       "abc", joiner_probe, 3, true},
      {"HostSymmetricNatWhileWaitingForPeer", true, std::nullopt, Peer::Silent,
       {greet, Step::wait_frames(1), room, Step::wait_probes(1), Step::send(R"("SymmetricNat")")},
       {kCreateRoom},
       {"ConnectingToServer", "WaitingForPeer(x7k2)", "Connected(relay)"},
       "x7k2", host_probe, 1, false},
      {"HostUseRelayWhileWaitingForPeer", true, std::nullopt, Peer::Silent,
       {greet, Step::wait_frames(1), room, Step::wait_probes(1), Step::send(R"({"UseRelay":null})")},
       {kCreateRoom},
       {"ConnectingToServer", "WaitingForPeer(x7k2)", "Connected(relay)"},
       "x7k2", host_probe, 1, false},
      {"HostUseRelayInTheWaitLoop", true, std::nullopt, Peer::Silent,
       {greet, Step::wait_frames(1), room, Step::wait_probes(1), Step::send(R"("PeerJoined")"),
        Step::wait_probes(3), Step::send(R"("UseRelay")")},
       {kCreateRoom},
       {"ConnectingToServer", "WaitingForPeer(x7k2)", "Connected(relay)"},
       "x7k2", host_probe, 3, false},
      {"JoinerSymmetricNatInTheWaitLoop", false, "abc", Peer::Silent,
       {greet, Step::wait_frames(1), Step::wait_probes(2), Step::send(R"("SymmetricNat")")},
       {kJoinAbc},
       {"ConnectingToServer", "Connected(relay)"},
       "abc", joiner_probe, 2, false},
      {"JoinerUseRelayInTheWaitLoopAfterPeerJoined", false, "abc", Peer::Silent,
       {greet, Step::wait_frames(1), Step::send(R"("PeerJoined")"), Step::wait_probes(2),
        Step::send(R"("UseRelay")")},
       {kJoinAbc},
       {"ConnectingToServer", "Connected(relay)"},
       "abc", joiner_probe, 2, false},
      // Any message but Error after a failed punch leads to the relay.
      {"FailedPunchFollowedByRelay", false, "abc", Peer::Silent,
       {greet, Step::wait_frames(1), Step::send(kStartPunch), Step::wait_frames(2),
        Step::send(R"("PeerJoined")")},
       {kJoinAbc, kFailedPunchFrame},
       {"ConnectingToServer", "EstablishingDirect", "Connected(relay)"},
       "abc", joiner_probe, 1, false},
  };
}

class PathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathTest, SendsExactlyTheScriptedConversationAndHandsOverTheRightSockets) {
  const PathCase& c = GetParam();
  // The peer's recorder answers as c.peer says, and the server is given the recorder's address.
  UdpRecorder peer(SocketAddr::loopback(0), reply_for(c.peer));
  ScriptedServer server(c.script, peer.addr().to_string());

  Outcome outcome = run({server.addr(), c.is_host, c.code});

  ASSERT_TRUE(outcome.result) << outcome.result.error_text();
  ConnectionResult& result = *outcome.result;
  EXPECT_EQ(describe(outcome.statuses), c.statuses);
  EXPECT_EQ(result.room_code, c.room_code);
  EXPECT_EQ(result.direct, c.direct);
  ASSERT_TRUE(server.wait_frames(c.frames.size()));
  EXPECT_EQ(server.frames(), c.frames);

  // The probes: identical bytes to both ports, from the establishment socket.
  const auto first_probes = server.probe().received();
  ASSERT_FALSE(first_probes.empty());
  // The first probe's source port identifies the establishment socket, which separates its probes
  // from the relay registration sent later.
  const uint16_t establishment_port = first_probes.front().from.port();
  const auto probes = from_port(server.probe(), establishment_port);
  const auto alt_probes = from_port(server.alt_probe(), establishment_port);
  EXPECT_GE(probes.size(), c.least_probes);
  EXPECT_GE(alt_probes.size(), c.least_probes);
  for (const auto& d : probes) EXPECT_EQ(d.bytes, c.probe);
  for (const auto& d : alt_probes) EXPECT_EQ(d.bytes, c.probe);
  // alt_probe receives only establishment probes, never the registration or relayed data.
  EXPECT_EQ(server.alt_probe().received().size(), alt_probes.size());

  const uint16_t result_port = result.socket.local_addr()->port();
  if (c.direct) {
    // The establishment socket itself, connected to the peer; the signaling connection closed.
    EXPECT_FALSE(result.signaling.has_value());
    // On the direct path the client must close the signaling connection.
    EXPECT_TRUE(server.wait_closed());
    EXPECT_EQ(result_port, establishment_port);
    // Sending with send rather than send_to shows that the socket is connected to the peer.
    ASSERT_TRUE(result.socket.send(bytes_of("hi")));
    ASSERT_TRUE(testing::eventually([&] { return arrived(peer, bytes_of("hi")).has_value(); }));
    EXPECT_EQ(arrived(peer, bytes_of("hi"))->from.port(), result_port);
    if (c.peer == Peer::PunchBack) {
      // Our acknowledgement went to the peer's punch source.
      EXPECT_TRUE(arrived(peer, std::vector<uint8_t>{0x03}).has_value());
    }
  } else {
    // A fresh socket registered at the relay (the probe port) with the probe's bytes.
    ASSERT_TRUE(result.signaling.has_value());
    EXPECT_TRUE(result.signaling->is_open());
    EXPECT_FALSE(server.peer_closed());
    EXPECT_NE(result_port, establishment_port);
    ASSERT_TRUE(testing::eventually([&] { return !from_port(server.probe(), result_port).empty(); }));
    const auto registration = from_port(server.probe(), result_port);
    // Exactly one registration datagram reaches the relay from the fresh socket.
    ASSERT_EQ(registration.size(), 1u);
    EXPECT_EQ(registration[0].bytes, c.probe);
    // Relayed data goes to the probe port, which is where the relay listens in these tests.
    ASSERT_TRUE(result.socket.send(bytes_of("\x10relayed")));
    ASSERT_TRUE(testing::eventually([&] { return arrived(server.probe(), bytes_of("\x10relayed")).has_value(); }));
    EXPECT_EQ(arrived(server.probe(), bytes_of("\x10relayed"))->from.port(), result_port);
    // The connection stays open until its owner lets go of it.
    result.signaling.reset();
    EXPECT_TRUE(server.wait_closed());
  }
  // Punches went only where the server pointed, and only 0x02 or our acknowledgement.
  for (const auto& d : peer.received()) {
    if (d.bytes == bytes_of("hi")) continue;
    EXPECT_TRUE(d.bytes == std::vector<uint8_t>{0x02} || d.bytes == std::vector<uint8_t>{0x03});
  }
  // After a failed punch the peer must have seen more than one punch, so punching went on until
  // its deadline.
  if (c.frames.back() == kFailedPunchFrame) {
    EXPECT_GE(peer.received().size(), 2u);
  }
}

// Prints a case as its name, so gtest failure output names the branch.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Branches, PathTest, ::testing::ValuesIn(path_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Branches that end with an error text.

struct ErrorCase {
  const char* name;
  bool is_host;
  std::optional<std::string> code;
  std::vector<Step> script;
  std::string error;
  std::vector<std::string> frames;
  std::vector<std::string> statuses;
  bool text_continues = false;  // `error` is only the start of the text
};

// `connecting` marks failures before any room is reported, and host_waiting marks failures after
// RoomCreated. Unexpected messages are quoted in a debug form, with one prefix while the host
// waits for its peer and another in the later wait loop. JoinerWithoutCode fails after the
// greeting without writing a frame, and SilentServer fails before any frame.
std::vector<ErrorCase> error_cases() {
  const Step greet = Step::send(kGreeting);
  const Step room = Step::send(R"({"RoomCreated":{"code":"x7k2"}})");
  const std::vector<std::string> host_waiting{"ConnectingToServer", "WaitingForPeer(x7k2)"};
  const std::vector<std::string> connecting{"ConnectingToServer"};
  return {
      {"ErrorAnsweringCreateRoom", true, std::nullopt,
       {greet, Step::wait_frames(1), Step::send(R"({"Error":{"message":"Too many rooms"}})")},
       "Server error: Too many rooms", {kCreateRoom}, connecting},
      {"UnexpectedAnswerToCreateRoom", true, std::nullopt,
       {greet, Step::wait_frames(1), Step::send(R"("PeerJoined")")},
       "Unexpected server response: PeerJoined", {kCreateRoom}, connecting},
      {"ErrorWhileHostWaitsForPeer", true, std::nullopt,
       {greet, Step::wait_frames(1), room, Step::wait_probes(1), Step::send(R"({"Error":{"message":"Room expired"}})")},
       "Server error: Room expired", {kCreateRoom}, host_waiting},
      {"StartHolePunchBeforePeerJoined", true, std::nullopt,
       {greet, Step::wait_frames(1), room, Step::wait_probes(1),
        Step::send(R"({"StartHolePunch":{"peer_public":"203.0.113.5:4000"}})")},
       "Unexpected response waiting for peer: StartHolePunch { peer_public: 203.0.113.5:4000 }",
       {kCreateRoom}, host_waiting},
      {"GreetingAgainWhileHostWaitsForPeer", true, std::nullopt,
       {greet, Step::wait_frames(1), room, Step::wait_probes(1), Step::send(R"({"LatestVersion":{"version":"2.0"}})")},
       "Unexpected response waiting for peer: LatestVersion { version: \"2.0\" }", {kCreateRoom}, host_waiting},
      {"ErrorInHostsWaitLoop", true, std::nullopt,
       {greet, Step::wait_frames(1), room, Step::wait_probes(1), Step::send(R"("PeerJoined")"),
        Step::wait_probes(3), Step::send(R"({"Error":{"message":"Peer left"}})")},
       "Server error: Peer left", {kCreateRoom}, host_waiting},
      {"ErrorInJoinersWaitLoop", false, "abc",
       {greet, Step::wait_frames(1), Step::send(R"({"Error":{"message":"Room not found"}})")},
       "Server error: Room not found", {kJoinAbc}, connecting},
      {"LatestVersionInWaitLoop", false, "abc",
       {greet, Step::wait_frames(1), Step::send(R"({"LatestVersion":{"version":"2.0"}})")},
       "Unexpected response: LatestVersion { version: \"2.0\" }", {kJoinAbc}, connecting},
      {"RoomCreatedInWaitLoop", false, "abc",
       {greet, Step::wait_frames(1), Step::send(R"({"RoomCreated":{"code":"q\"1"}})")},
       "Unexpected response: RoomCreated { code: \"q\\\"1\" }", {kJoinAbc}, connecting},
      {"ErrorAfterFailedPunch", false, "abc",
       {greet, Step::wait_frames(1), Step::send(kStartPunch), Step::wait_frames(2),
        Step::send(R"({"Error":{"message":"No relay"}})")},
       "Server error: No relay", {kJoinAbc, kFailedPunchFrame}, {"ConnectingToServer", "EstablishingDirect"}},
      {"NothingAfterFailedPunch", false, "abc",
       {greet, Step::wait_frames(1), Step::send(kStartPunch)},
       "Timed out waiting for server response", {kJoinAbc, kFailedPunchFrame},
       {"ConnectingToServer", "EstablishingDirect"}},
      {"JoinerWithoutCode", false, std::nullopt, {greet}, "Room code required for join mode", {}, connecting},
      {"SilentServer", true, std::nullopt, {}, "Timed out waiting for server response", {}, connecting},
      {"NoAnswerToCreateRoom", true, std::nullopt, {greet}, "Timed out waiting for server response",
       {kCreateRoom}, connecting},
      {"OversizedFrame", false, "abc",
       {greet, Step::wait_frames(1), Step::send_raw({0x00, 0x01, 0x00, 0x01})},
       "TCP read error: message too large", {kJoinAbc}, connecting},
      // A reader's text quoting "Timed out" is still a broken frame, not a read timeout.
      {"UnparseableFrame", false, "abc",
       {greet, Step::wait_frames(1), Step::send(R"("Timed out")")},
       "TCP read error: unknown variant `Timed out`", {kJoinAbc}, connecting, true},
  };
}

class ErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// instructions_wait is cut to 300 ms so that NothingAfterFailedPunch times out quickly; every
// branch must also close the signaling connection.
TEST_P(ErrorTest, EndsWithTheTextAndClosesEverything) {
  const ErrorCase& c = GetParam();
  UdpRecorder peer(SocketAddr::loopback(0));
  ScriptedServer server(c.script, peer.addr().to_string());
  Attempt attempt{server.addr(), c.is_host, c.code};
  attempt.timings.instructions_wait = 300ms;

  Outcome outcome = run(attempt);

  ASSERT_FALSE(outcome.result);
  // text_continues accepts an error text whose tail comes from the parser's own message.
  if (c.text_continues) EXPECT_TRUE(outcome.result.error_text().starts_with(c.error)) << outcome.result.error_text();
  else EXPECT_EQ(outcome.result.error_text(), c.error);
  EXPECT_EQ(describe(outcome.statuses), c.statuses);
  EXPECT_TRUE(server.wait_closed());
  EXPECT_EQ(server.frames(), c.frames);
}

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Branches, ErrorTest, ::testing::ValuesIn(error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A joiner whose server only greets stays in the wait loop until instructions_wait runs out,
// probing both ports all the while.
TEST(EstablishConnection, WaitLoopRepeatsProbesUntilItsLimit) {
  ScriptedServer server({Step::send(kGreeting)});
  Attempt attempt{server.addr(), false, "abc"};
  attempt.timings.instructions_wait = 300ms;
  const Outcome outcome = run(attempt);
  EXPECT_EQ(outcome.result.error_text(), "Timed out waiting for server response");
  // 300 ms of reads that each time out after at most 40 ms, probes due every 20 ms.
  EXPECT_GE(server.probe().received().size(), 3u);
  EXPECT_GE(server.alt_probe().received().size(), 3u);
}

TEST(EstablishConnection, HostNameFailsBeforeAnythingIsSent) {
  ScriptedServer server({Step::send(kGreeting)});
  // localhost:<port> names the live server, so the failure can only come from the address syntax,
  // after ConnectingToServer and before any connect or probe.
  const Outcome outcome = run({"localhost:" + std::to_string(server.port()), true, std::nullopt});
  EXPECT_EQ(outcome.result.error_text(), "Invalid server address: invalid socket address syntax");
  EXPECT_EQ(describe(outcome.statuses), std::vector<std::string>{"ConnectingToServer"});
  std::this_thread::sleep_for(50ms);  // nothing is expected; give a wrong connect time to show up
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(server.probe().received().empty());
}

// The server is destroyed at the end of this block, so its address has no listener; only the
// prefix is checked because the rest is the system's error text.
TEST(EstablishConnection, NoServerListening) {
  std::string addr;
  {
    ScriptedServer gone({});
    addr = gone.addr();
  }
  const Outcome outcome = run({addr, true, std::nullopt});
  EXPECT_TRUE(outcome.result.error_text().starts_with("Failed to connect to server: "))
      << outcome.result.error_text();
}

// The default timings keep a 300 s peer wait, so only cancellation can end this attempt quickly.
// The attempt runs on another thread while its statuses are read live. The sender is moved into
// the task, so the channel closes once establish_connection has returned.
TEST(EstablishConnection, CancelWhileHostWaitsForPeerEndsWithinAboutOneRead) {
  ScriptedServer server({Step::send(kGreeting), Step::wait_frames(1),
                         Step::send(R"({"RoomCreated":{"code":"x7k2"}})")});
  Attempt attempt{server.addr(), true, std::nullopt, SignalingTimings{}};
  attempt.timings.server_read_timeout = 100ms;  // the peer wait keeps its 300 s
  auto keep_going = make_cell(true);
  auto [sender, receiver] = make_channel<NatStatus>();
  auto finished = std::async(std::launch::async, [&, sender = std::move(sender)]() mutable {
    return establish_connection(attempt.server_addr, true, std::nullopt, keep_going, std::move(sender),
                                attempt.timings);
  });
  EXPECT_EQ(describe(*receiver.recv()), "ConnectingToServer");
  EXPECT_EQ(describe(*receiver.recv()), "WaitingForPeer(x7k2)");
  ASSERT_TRUE(server.probe().wait_for(1));
  std::this_thread::sleep_for(150ms);  // well inside the wait

  const auto cancelled_at = Clock::now();
  // Clearing the flag is the only signal; the attempt must notice it within about one 100 ms read.
  keep_going->store(false);
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  const auto took = Clock::now() - cancelled_at;
  EXPECT_EQ(finished.get().error_text(), "Cancelled");
  EXPECT_LT(took, 2s);  // one read timeout (100 ms) plus scheduling, far from 300 s
  EXPECT_FALSE(receiver.recv().has_value());
  EXPECT_TRUE(server.wait_closed());
}

// A 10 s punch can only end by cancellation. The client must still write the failed
// HolePunchResult frame before returning Cancelled, and must report no Connected status.
TEST(EstablishConnection, CancelWhilePunchingStillReportsTheFailedPunch) {
  UdpRecorder peer(SocketAddr::loopback(0));
  ScriptedServer server({Step::send(kGreeting), Step::wait_frames(1), Step::send(kStartPunch)},
                        peer.addr().to_string());
  Attempt attempt{server.addr(), false, "abc", fast_timings()};
  attempt.timings.punch_duration = 10s;
  auto keep_going = make_cell(true);
  auto [sender, receiver] = make_channel<NatStatus>();
  auto finished = std::async(std::launch::async, [&, sender = std::move(sender)]() mutable {
    return establish_connection(attempt.server_addr, false, "abc", keep_going, std::move(sender),
                                attempt.timings);
  });
  // Three punches at the peer show that punching is under way before the flag is cleared.
  ASSERT_TRUE(peer.wait_for(3));
  keep_going->store(false);
  ASSERT_EQ(finished.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(finished.get().error_text(), "Cancelled");
  ASSERT_TRUE(server.wait_frames(2));
  EXPECT_EQ(server.frames(), (std::vector<std::string>{kJoinAbc, kFailedPunchFrame}));
  std::vector<std::string> statuses;
  while (auto s = receiver.recv()) statuses.push_back(describe(*s));
  EXPECT_EQ(statuses, (std::vector<std::string>{"ConnectingToServer", "EstablishingDirect"}));
}

// A cleared flag returns Cancelled before reading, so the greeting stays queued for the next call.
// A 120 ms limit over 50 ms socket reads still ends with the TimedOut kind.
TEST(ReadMsgWithCancel, ChecksTheFlagBeforeReading) {
  ScriptedServer server({Step::send(kGreeting)});
  auto stream = TcpStream::connect(*SocketAddr::parse(server.addr()), 1s);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->set_read_timeout(50ms));
  AtomicCell<bool> keep_going(false);
  EXPECT_EQ(read_msg_with_cancel(*stream, keep_going, 1s).error_text(), "Cancelled");
  keep_going.store(true);
  // The greeting was left unread and is still the next message.
  auto msg = read_msg_with_cancel(*stream, keep_going, 1s);
  ASSERT_TRUE(msg) << msg.error_text();
  EXPECT_EQ(*msg, ServerMsg(proto::LatestVersion{"1.0.0"}));
  const auto timed_out = read_msg_with_cancel(*stream, keep_going, 120ms);
  EXPECT_EQ(timed_out.error_text(), "Timed out waiting for server response");
  EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut);
}

// ---------------------------------------------------------------------------
// Against the real signaling server.

// A quorbel-server process on 127.0.0.1, stopped with the object.
class ServerProcess {
 public:
  // Path of the server binary under the build directory that QUORBEL_BUILD_DIR gives.
  static std::string binary() { return std::string(QUORBEL_BUILD_DIR) + "/quorbel-server"; }

  // Makes up to ten starts, stopping at the first that leaves a running process; running() tells
  // whether any did.
  explicit ServerProcess(std::vector<std::string> extra_args) {
    // Another process may take a port between our look and its bind; try again then.
    for (int attempt = 0; attempt < 10 && pid_ <= 0; ++attempt) start(extra_args);
  }
  // Sends SIGTERM and then waitpid, so the process is reaped before the test moves on.
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool running() const { return pid_ > 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Picks a port, spawns the server with its output discarded, and waits until it accepts a
  // connection or exits.
  void start(const std::vector<std::string>& extra_args) {
    {
      // Three consecutive free ports, released again for the server to take.
      ScriptedServer probe_ports({});
      port_ = probe_ports.port();
    }
    std::vector<std::string> args{binary(), "--listen", addr()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // argv[0] is a full path, so posix_spawn needs no PATH search; environ passes on the test's
    // environment.
    const int spawned = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) return;
    // Ready once it greets a connection; gone if it could not bind.
    const bool ready = testing::eventually([&] {
      // waitpid with WNOHANG returns the pid once the child has exited, which ends the wait early.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
      return TcpStream::connect(*SocketAddr::parse(addr()), 100ms).ok();
    });
    // The child is kept only if it became ready and is still running; otherwise it is killed and
    // reaped, pid_ stays -1 and the constructor tries again with a new port.
    if (ready && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      pid_ = pid;
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Stays -1 until a start succeeds; the destructor and running() test it.
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

struct PairOutcome {
  Outcome host;
  Outcome joiner;
};

// A host, and a joiner typing the host's code in capitals once it is shown.
PairOutcome connect_pair(const std::string& server_addr) {
  auto [host_status, host_statuses] = make_channel<NatStatus>();
  // The host runs on another thread with the default timings, and its statuses are read here until
  // the room code appears.
  auto host = std::async(std::launch::async, [&, status = std::move(host_status)]() mutable {
    return establish_connection(server_addr, true, std::nullopt, make_cell(true), std::move(status));
  });
  std::vector<NatStatus> host_seen;
  std::string code;
  // If the host fails first, its channel closes and the loop ends with no code, so the joiner is
  // never started.
  while (auto s = host_statuses.recv()) {
    host_seen.push_back(*s);
    if (const auto* waiting = std::get_if<nat::WaitingForPeer>(&*s)) {
      code = waiting->room_code;
      break;
    }
  }
  std::string typed = code;
  // Upper-casing the code makes the joiner rely on its own lower-casing; std::toupper changes only
  // ASCII letters here.
  for (char& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Outcome joiner = code.empty() ? Outcome{make_error("the host got no room"), {}}
                                : run({server_addr, false, typed, SignalingTimings{}});
  // Waits for the host to finish, then collects its remaining statuses until its channel closes.
  Result<ConnectionResult> host_result = host.get();
  while (auto s = host_statuses.recv()) host_seen.push_back(*s);
  return {{std::move(host_result), std::move(host_seen)}, std::move(joiner)};
}

// Sends on `from` until `to` receives it: the relay may need a moment for the
// second registration. Late punches and acknowledgements of the attempt are passed over.
std::optional<std::vector<uint8_t>> pass_datagram(UdpSocket& from, UdpSocket& to, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> buffer(256);
  // Makes up to 20 sends. After each, the inner loop reads until a read fails, relying on the
  // socket's read timeout, and passes over single-byte punch or ack leftovers.
  for (int tries = 0; tries < 20; ++tries) {
    (void)from.send(bytes);
    while (auto got = to.recv(buffer)) {
      std::vector<uint8_t> datagram(buffer.begin(), buffer.begin() + *got);
      const bool leftover = datagram == std::vector<uint8_t>{0x02} || datagram == std::vector<uint8_t>{0x03};
      if (!leftover) return datagram;
    }
  }
  return std::nullopt;
}

TEST(RealServer, HostAndJoinerMeetDirectly) {
  // Skips unless the server binary exists and is executable.
  if (::access(ServerProcess::binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "quorbel-server is not built: " << ServerProcess::binary();
  ServerProcess server({});
  ASSERT_TRUE(server.running());

  PairOutcome pair = connect_pair(server.addr());

  ASSERT_TRUE(pair.host.result) << pair.host.result.error_text();
  ASSERT_TRUE(pair.joiner.result) << pair.joiner.result.error_text();
  ConnectionResult& host = *pair.host.result;
  ConnectionResult& joiner = *pair.joiner.result;
  EXPECT_TRUE(host.direct);
  EXPECT_TRUE(joiner.direct);
  // The real server's room codes are expected to be six characters long.
  EXPECT_EQ(host.room_code.size(), 6u);
  EXPECT_EQ(joiner.room_code, host.room_code);
  EXPECT_FALSE(host.signaling.has_value());
  EXPECT_FALSE(joiner.signaling.has_value());
  EXPECT_EQ(describe(pair.host.statuses),
            (std::vector<std::string>{"ConnectingToServer", "WaitingForPeer(" + host.room_code + ")",
                                      "EstablishingDirect", "Connected(direct)"}));
  EXPECT_EQ(describe(pair.joiner.statuses),
            (std::vector<std::string>{"ConnectingToServer", "EstablishingDirect", "Connected(direct)"}));
  // Connected to each other: each side's datagram reaches the other.
  EXPECT_EQ(pass_datagram(host.socket, joiner.socket, bytes_of("from host")), bytes_of("from host"));
  EXPECT_EQ(pass_datagram(joiner.socket, host.socket, bytes_of("from joiner")), bytes_of("from joiner"));
}

// With --force-relay both sides are expected to end on the relay, keep their signaling connections
// and exchange datagrams starting with 0x10 through it.
TEST(RealServer, ForcedRelayCarriesMarkedDatagrams) {
  if (::access(ServerProcess::binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "quorbel-server is not built: " << ServerProcess::binary();
  ServerProcess server({"--force-relay"});
  ASSERT_TRUE(server.running());

  PairOutcome pair = connect_pair(server.addr());

  ASSERT_TRUE(pair.host.result) << pair.host.result.error_text();
  ASSERT_TRUE(pair.joiner.result) << pair.joiner.result.error_text();
  ConnectionResult& host = *pair.host.result;
  ConnectionResult& joiner = *pair.joiner.result;
  EXPECT_FALSE(host.direct);
  EXPECT_FALSE(joiner.direct);
  EXPECT_EQ(joiner.room_code, host.room_code);
  ASSERT_TRUE(host.signaling.has_value());
  ASSERT_TRUE(joiner.signaling.has_value());
  EXPECT_EQ(describe(pair.host.statuses).back(), "Connected(relay)");
  EXPECT_EQ(describe(pair.joiner.statuses).back(), "Connected(relay)");
  const std::vector<uint8_t> marked{0x10, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(pass_datagram(host.socket, joiner.socket, marked), marked);
  const std::vector<uint8_t> back{0x10, 'b', 'a', 'c', 'k'};
  EXPECT_EQ(pass_datagram(joiner.socket, host.socket, back), back);
}

// ---------------------------------------------------------------------------
// Lower-casing of the joiner's room code.

TEST(LowerCase, FullUnicodeMappings) {
  // Each input is lowered as a whole string, so a letter's context counts; invalid or cut-off
  // UTF-8 bytes pass through unchanged.
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"AbC", "abc"},
      {"x7-K2 ", "x7-k2 "},
      {"ÀÉÎÕÜ", "àéîõü"},                   // Latin-1
      {"ĀĂĄŹŽ", "āăąźž"},                    // alternating upper/lower pairs
      {"İstanbul", "i\xCC\x87stanbul"},      // one to two code points
      {"ΑΒΓ", "αβγ"},
      {"ΟΔΟΣ", "οδος"},                      // word-final sigma
      {"ΣΑ", "σα"},                          // not final: nothing cased before it
      {"ΑΣ Β", "ας β"},                      // final before a space
      {"ΑΣ.Β", "ασ.β"},                      // the full stop is skipped: a letter follows
      {"ΑΣ'", "ας'"},
      {"Σ", "σ"},
      {"ДОБРЫЙ", "добрый"},
      {"ǅ", "ǆ"},                            // title case digraph
      {"\xE2\x84\xAA", "k"},                 // Kelvin sign
      {"\xE2\x84\xA6", "\xCF\x89"},          // Ohm sign
      {"\xE1\xB2\x90", "\xE1\x83\x90"},      // Georgian Mtavruli
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0"},      // Cherokee
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, four bytes
      {"ß\xE1\xBA\x9E", "ß\xC3\x9F"},        // capital sharp s
      {"日本", "日本"},
      {"A\xFF" "B\xC0\xAF" "C\xED\xA0\x80", "a\xFF" "b\xC0\xAF" "c\xED\xA0\x80"},  // invalid bytes kept
      {"\xE2\x82", "\xE2\x82"},              // cut-off sequence kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

// Every single code point against the C library's own tables, where both are simple mappings.
TEST(LowerCase, AgreesWithTheCLibraryOnEveryCodePoint) {
  // A UTF-8 locale makes c32rtomb and mbrtoc32 use UTF-8 and gives towlower Unicode tables;
  // without one the test is skipped.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  int differences = 0;
  for (char32_t cp = 1; cp < 0x110000; ++cp) {
    // c32rtomb cannot encode surrogates, so they are skipped, along with the two code points the
    // loop excludes by value.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0x130 || cp == 0x3A3) continue;
    std::string utf8;
    std::u32string one(1, cp);
    char buffer[8];
    std::mbstate_t state{};
    const std::size_t n = std::c32rtomb(buffer, cp, &state);
    ASSERT_NE(n, static_cast<std::size_t>(-1));
    utf8.assign(buffer, n);
    const std::string ours = to_lower_full(utf8);
    std::mbstate_t back{};
    char32_t lowered = 0;
    // Only the first code point of our result is compared with towlower's single mapping.
    ASSERT_GT(std::mbrtoc32(&lowered, ours.data(), ours.size(), &back), 0u);
    // Only the first ten differences are reported one by one; the total is checked at the end.
    if (static_cast<wint_t>(lowered) != std::towlower(static_cast<wint_t>(cp)) && ++differences <= 10)
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(cp);
  }
  // Restores the C locale so later tests see the default again.
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(differences, 0);
}

// ---------------------------------------------------------------------------

TEST(Channel, DeliversInOrderAndClosesWithTheLastSender) {
  // A copied sender keeps the channel open. The producer's copy is gone after join, yet the
  // original can still send 1000, and the receiver sees the end only after the last sender is
  // destroyed.
  auto [sender, receiver] = make_channel<int>();
  auto second = sender;
  std::thread producer([s = std::move(second)]() mutable {
    for (int i = 0; i < 1000; ++i) s.send(i);
  });
  producer.join();
  EXPECT_TRUE(sender.send(1000));
  { auto gone = std::move(sender); }
  // Order holds across senders: 0..999 from the thread, then 1000.
  for (int i = 0; i <= 1000; ++i) ASSERT_EQ(receiver.recv(), i);
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

// Once the receiver is destroyed, send returns false.
TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<std::string>();
  EXPECT_TRUE(sender.send("a"));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send("b"));
}

}  // namespace
}  // namespace quorbel
