// The real quorbel-server process on 127.0.0.1, with raw sockets as clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/socket.h"
#include "quorbel_protocol.h"

// environ is this process's environment; posix_spawn passes it on, so the server runs with the
// test's environment variables.
extern char** environ;

namespace quorbel {
namespace {

using namespace std::chrono_literals;
using proto::ClientMsg;
using proto::ServerMsg;

// Each TCP read by a Client waits at most five seconds, so a reply that never comes fails the test
// instead of blocking it.
constexpr auto kReadTimeout = 5000ms;
// Every character of a room code must come from this set, which has no i, l, o, 0 or 1.
constexpr std::string_view kCodeAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// One engine for the whole test binary, seeded once from random_device, so ports, payloads and
// garbage bytes differ from run to run.
std::mt19937& rng() {
  static std::mt19937 engine(std::random_device{}());
  return engine;
}

// Reads the whole file as text; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One server process with its log in a file; stopped with SIGTERM at the end.
class ServerProcess {
 public:
  // Creates a unique log file with mkstemp and keeps only its name, then tries up to 20 random
  // base ports. start leaves pid_ at -1 whenever the server did not report listening, and that
  // starts the next attempt.
  explicit ServerProcess(std::vector<std::string> args = {}) {
    char log_template[] = "/tmp/quorbel-server-test-XXXXXX";
    const int log_fd = ::mkstemp(log_template);
    ::close(log_fd);
    log_path_ = log_template;
    // A random port triple; another one when something else holds it.
    for (int attempt = 0; attempt < 20 && pid_ <= 0; ++attempt) {
      // The TCP port is drawn from 20000 to 60000, and relay and alt use the next two, so the
      // highest port is 60002 and still fits uint16_t.
      port_ = static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 60000)(rng()));
      start(args);
    }
  }

  // Only a server that is still running is stopped here. A nonzero or failed exit prints the
  // server log with the failure.
  ~ServerProcess() {
    if (pid_ > 0) {
      EXPECT_EQ(stop(), 0) << log();
    }
    ::unlink(log_path_.c_str());
  }

  // SIGTERM; the exit status (or -1 when it did not stop in time).
  int stop() {
    ::kill(pid_, SIGTERM);
    // Polls every 10 ms for up to 500 rounds, about 5 s, then sends SIGKILL. A death by signal
    // also returns -1, because only a normal exit has an exit code.
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

  // waitpid with WNOHANG returns 0 while the child is alive and returns its pid once it has
  // exited.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The server uses three consecutive ports: TCP signaling on port_, the relay UDP port on port_ +
  // 1 and the alt UDP port on port_ + 2.
  SocketAddr tcp() const { return SocketAddr::loopback(port_); }
  SocketAddr relay() const { return SocketAddr::loopback(static_cast<uint16_t>(port_ + 1)); }
  SocketAddr alt() const { return SocketAddr::loopback(static_cast<uint16_t>(port_ + 2)); }
  std::string log() const { return read_file(log_path_); }

 private:
  void start(const std::vector<std::string>& args) {
    // Only the TCP address is passed with --listen; the tests reach the UDP ports at port_ + 1 and
    // port_ + 2. argv points into argv_text, so argv_text must outlive the spawn call.
    std::vector<std::string> argv_text = {QUORBEL_SERVER_PATH, "--listen", "127.0.0.1:" + std::to_string(port_)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stderr goes into the log file, truncated on each attempt. The readiness check
    // and the log assertions read it from there.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A failing ASSERT here returns only from start and leaves pid_ at -1, so the constructor's
    // loop goes on to another attempt.
    ASSERT_EQ(rc, 0) << "cannot start " << argv[0];
    pid_ = pid;
    // Waits up to 500 × 10 ms for "listening on" to appear in the log.
    for (int i = 0; i < 500; ++i) {
      if (log().find("listening on") != std::string::npos) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // port taken: try another
      std::this_thread::sleep_for(10ms);
    }
    // Reached after an early exit or after about 5 s without "listening on". Setting pid_ to -1
    // makes the constructor try another port.
    pid_ = -1;
  }

  std::string log_path_;
  uint16_t port_ = 0;
  // Positive only while a started child is believed alive. stop, running and the destructor all
  // check pid_ > 0.
  pid_t pid_ = -1;
};

// TCP from a chosen local IP (127.0.0.2 counts as another address on Linux loopback).
TcpStream connect_from(const char* local_ip, const SocketAddr& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Value-initialising sockaddr_in leaves the port at 0, so bind picks an ephemeral port on
  // local_ip. The server then sees local_ip as the client's address, which the per-IP limit tests
  // rely on.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, local_ip, &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  EXPECT_EQ(::connect(fd, to.raw(), to.raw_len()), 0) << std::strerror(errno);
  return TcpStream(fd);
}

// A signaling client on a raw TCP connection.
class Client {
 public:
  // The server greets every new connection first, so a caller must read that greeting (greeted or
  // expect) before any other reply.
  explicit Client(const ServerProcess& server, const char* local_ip = "127.0.0.1")
      : tcp_(connect_from(local_ip, server.tcp())) {
    EXPECT_TRUE(tcp_.set_read_timeout(kReadTimeout).ok());
  }

  Result<ServerMsg> read() { return read_msg(tcp_); }
  // On a failed read, records the failure and returns an Error message that carries the read
  // error. The caller's comparison then fails with readable text, and no empty result is
  // dereferenced.
  ServerMsg expect() {
    auto msg = read();
    EXPECT_TRUE(msg.ok()) << msg.error_text();
    return msg.ok() ? *msg : ServerMsg{proto::Error{"read failed: " + msg.error_text()}};
  }
  // Without a --latest-version option, the greeting carries "1.0.0".
  void greeted() { EXPECT_EQ(expect(), ServerMsg{proto::LatestVersion{"1.0.0"}}); }
  void send(const ClientMsg& msg) { ASSERT_TRUE(write_msg(tcp_, msg).ok()); }
  void send_raw(std::span<const uint8_t> bytes) { ASSERT_TRUE(tcp_.write_all(bytes).ok()); }
  // The server closed the connection: the next read meets the end of the stream.
  bool closed_by_server() {
    auto r = read();
    // A timeout, or a message arriving instead of end of stream, both count as not closed.
    return !r.ok() && r.error().kind == ErrorKind::Closed;
  }
  TcpStream& stream() { return tcp_; }

 private:
  TcpStream tcp_;
};

// Binds to port 0 on ip so the OS picks a free port. The 100 ms read timeout bounds each
// recv_from, which lets drain and receive check their deadlines.
UdpSocket udp(const char* ip = "127.0.0.1") {
  auto socket = UdpSocket::bind(*SocketAddr::parse(std::string(ip) + ":0"));
  EXPECT_TRUE(socket.ok());
  EXPECT_TRUE(socket->set_read_timeout(100ms).ok());
  return std::move(*socket);
}

// On loopback no address is rewritten, so this local address is exactly what the server sees as
// the sender.
SocketAddr local(const UdpSocket& socket) { return *socket.local_addr(); }

// The layout is 0x01, then the role byte, then the code bytes with no terminator. Role 0 is the
// host and 1 the joiner, as register_both uses them. Example: role 1 with a six-character code
// gives 8 bytes.
std::vector<uint8_t> probe(uint8_t role, const std::string& code) {
  std::vector<uint8_t> bytes(2 + code.size());
  bytes[0] = 0x01;
  bytes[1] = role;
  std::copy(code.begin(), code.end(), bytes.begin() + 2);
  return bytes;
}

// The first socket probes the relay port and the second probes the alt port. Passing one socket
// twice shows the server one address on both ports; two sockets show two source ports, which the
// symmetric NAT test uses.
void send_probes(UdpSocket& p1_socket, UdpSocket& p2_socket, uint8_t role, const std::string& code,
                 const ServerProcess& server) {
  ASSERT_TRUE(p1_socket.send_to(probe(role, code), server.relay()).ok());
  ASSERT_TRUE(p2_socket.send_to(probe(role, code), server.alt()).ok());
}

// Everything that arrives on the socket within `wait`.
std::vector<std::vector<uint8_t>> drain(UdpSocket& socket, std::chrono::milliseconds wait = 300ms) {
  // Keeps reading until the deadline and collects every datagram. It can run up to one read
  // timeout (100 ms) past wait.
  std::vector<std::vector<uint8_t>> got;
  const auto until = std::chrono::steady_clock::now() + wait;
  std::vector<uint8_t> buffer(8192);
  while (std::chrono::steady_clock::now() < until) {
    auto d = socket.recv_from(buffer);
    if (d.ok()) got.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(d->size));
  }
  return got;
}

// Returns the first datagram, or nullopt once wait has passed; comparing nullopt with bytes makes
// the EXPECT_EQ fail.
std::optional<std::vector<uint8_t>> receive(UdpSocket& socket, std::chrono::milliseconds wait = 2000ms) {
  std::vector<uint8_t> buffer(8192);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto d = socket.recv_from(buffer);
    if (d.ok()) return std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(d->size));
  }
  return std::nullopt;
}

// Random payload whose first byte is 0x10, the relay marker. Size 1 is the marker alone; size must
// be at least 1.
std::vector<uint8_t> relay_datagram(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng()());
  bytes[0] = 0x10;
  return bytes;
}

// Host and joiner in one room, both greeted and told PeerJoined.
struct Room {
  Client host;
  Client joiner;
  std::string code;

  // The order matters: both clients read their greeting before the create and join replies can be
  // read, and the host's RoomCreated supplies the code the joiner sends. If no RoomCreated
  // arrives, code stays empty and the PeerJoined checks fail.
  explicit Room(const ServerProcess& server) : host(server), joiner(server) {
    host.greeted();
    joiner.greeted();
    host.send(proto::CreateRoom{});
    const auto created = host.expect();
    const auto* room = std::get_if<proto::RoomCreated>(&created);
    EXPECT_NE(room, nullptr) << debug_text(created);
    if (room) code = room->code;
    joiner.send(proto::JoinRoom{code});
    EXPECT_EQ(host.expect(), ServerMsg{proto::PeerJoined{}});
    EXPECT_EQ(joiner.expect(), ServerMsg{proto::PeerJoined{}});
  }
};

// Sockets of a relayed pair, registered after the server sent both to the relay.
struct RelayPair {
  UdpSocket host = udp();
  UdpSocket joiner = udp();

  // Registration is a probe with the room code sent to the relay port: role 0 from the host
  // socket, role 1 from the joiner socket.
  void register_both(const ServerProcess& server, const std::string& code) {
    ASSERT_TRUE(host.send_to(probe(0, code), server.relay()).ok());
    ASSERT_TRUE(joiner.send_to(probe(1, code), server.relay()).ok());
  }
};

// Leads a joined room to UseRelay through failed punch results.
void punch_fails(const ServerProcess& server, Room& room) {
  UdpSocket h = udp();
  UdpSocket j = udp();
  send_probes(h, h, 0, room.code, server);
  send_probes(j, j, 1, room.code, server);
  // The server tells both sides to punch only after both have probed; the address inside
  // StartHolePunch is not checked here.
  ASSERT_TRUE(std::holds_alternative<proto::StartHolePunch>(room.host.expect()));
  ASSERT_TRUE(std::holds_alternative<proto::StartHolePunch>(room.joiner.expect()));
  // The host's failure is answered with UseRelay before the joiner reports; the joiner then gets
  // its own UseRelay.
  room.host.send(proto::HolePunchResult{false});
  EXPECT_EQ(room.host.expect(), ServerMsg{proto::UseRelay{}});
  room.joiner.send(proto::HolePunchResult{false});
  EXPECT_EQ(room.joiner.expect(), ServerMsg{proto::UseRelay{}});
}

// A normal create, join and probe round: the server still serves.
void expect_server_serves(const ServerProcess& server) {
  Room room(server);
  UdpSocket h = udp();
  UdpSocket j = udp();
  send_probes(h, h, 0, room.code, server);
  send_probes(j, j, 1, room.code, server);
  // Each side is sent the address the other side probed from.
  EXPECT_EQ(room.host.expect(), ServerMsg{proto::StartHolePunch{local(j)}});
  EXPECT_EQ(room.joiner.expect(), ServerMsg{proto::StartHolePunch{local(h)}});
}

TEST(ServerProcess, GreetsWithTheConfiguredVersionAndStopsCleanlyOnSigterm) {
  ServerProcess server({"--latest-version", "2.4.1"});
  ASSERT_TRUE(server.running());
  Client client(server);
  EXPECT_EQ(client.expect(), ServerMsg{proto::LatestVersion{"2.4.1"}});
  // After SIGTERM the exit status must be 0, and the log must then say the server stopped on
  // SIGTERM.
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.log().find("stopping on SIGTERM"), std::string::npos);
}

TEST(ServerProcess, HelpListsTheOptionsAndBadOptionsFail) {
  const std::string path = QUORBEL_SERVER_PATH;
  // std::system returns a wait status, so 0 means a normal exit with code 0. For --bogus,
  // WEXITSTATUS extracts the exit code, which must be 2.
  EXPECT_EQ(std::system((path + " --help > /dev/null").c_str()), 0);
  EXPECT_EQ(WEXITSTATUS(std::system((path + " --bogus 2> /dev/null").c_str())), 2);
}

TEST(ServerProcess, CreateJoinAndHolePunchWithTheProbedAddresses) {
  ServerProcess server;
  Room room(server);
  // Codes are six characters long, each taken from kCodeAlphabet.
  ASSERT_EQ(room.code.size(), 6u);
  for (char c : room.code) EXPECT_NE(kCodeAlphabet.find(c), std::string_view::npos) << room.code;
  UdpSocket h = udp();
  UdpSocket j = udp();
  send_probes(h, h, 0, room.code, server);
  send_probes(j, j, 1, room.code, server);
  EXPECT_EQ(room.host.expect(), ServerMsg{proto::StartHolePunch{local(j)}});
  EXPECT_EQ(room.joiner.expect(), ServerMsg{proto::StartHolePunch{local(h)}});
  room.host.send(proto::HolePunchResult{true});
  room.joiner.send(proto::HolePunchResult{true});
  // No UDP datagram ever goes to a prober.
  EXPECT_TRUE(drain(h, 100ms).empty());
  // Closing both TCP connections ends the room; the 200 ms sleep gives the server time to write
  // its end line to the log.
  room.host.stream().close();
  room.joiner.stream().close();
  std::this_thread::sleep_for(200ms);
  const std::string log = server.log();
  EXPECT_NE(log.find("ended: done, direct path"), std::string::npos) << log;
  // The log must never hold the whole room code.
  EXPECT_EQ(log.find(room.code), std::string::npos) << "full room code in the log";
}

TEST(ServerProcess, SymmetricNatWhenOneSideProbesFromTwoSockets) {
  ServerProcess server;
  Room room(server);
  UdpSocket h = udp();
  UdpSocket j1 = udp();
  UdpSocket j2 = udp();
  send_probes(h, h, 0, room.code, server);
  send_probes(j1, j2, 1, room.code, server);
  // The joiner probed relay from j1 and alt from j2, so its two source ports differ and both sides
  // are told SymmetricNat.
  EXPECT_EQ(room.host.expect(), ServerMsg{proto::SymmetricNat{}});
  EXPECT_EQ(room.joiner.expect(), ServerMsg{proto::SymmetricNat{}});
}

TEST(ServerProcess, UseRelayWhenForcedOrWhenProbesDoNotComeInTime) {
  {
    // With --force-relay, both sides get UseRelay even though every probe arrived.
    ServerProcess server({"--force-relay"});
    Room room(server);
    UdpSocket h = udp();
    UdpSocket j = udp();
    send_probes(h, h, 0, room.code, server);
    send_probes(j, j, 1, room.code, server);
    EXPECT_EQ(room.host.expect(), ServerMsg{proto::UseRelay{}});
    EXPECT_EQ(room.joiner.expect(), ServerMsg{proto::UseRelay{}});
  }
  {
    // With a 300 ms probe window and only the host probing, both sides get UseRelay once the
    // window closes, well inside 3 s.
    ServerProcess server({"--probe-window-ms", "300"});
    Room room(server);
    UdpSocket h = udp();
    send_probes(h, h, 0, room.code, server);  // the joiner never probes
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(room.host.expect(), ServerMsg{proto::UseRelay{}});
    EXPECT_EQ(room.joiner.expect(), ServerMsg{proto::UseRelay{}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST(ServerProcess, RelayForwardsBothWaysByteForByteAndNothingElse) {
  ServerProcess server;
  Room room(server);
  // The pair is already told to use the relay before any socket registers with it.
  punch_fails(server, room);
  RelayPair pair;
  // Before registering, a stranger on the other IP tries to take the joiner's place.
  UdpSocket intruder = udp("127.0.0.2");
  ASSERT_TRUE(intruder.send_to(probe(1, room.code), server.relay()).ok());
  // The 50 ms sleeps let the server handle each registration before the next step.
  std::this_thread::sleep_for(50ms);
  pair.register_both(server, room.code);
  std::this_thread::sleep_for(50ms);

  // Sizes run from the marker alone (1 byte) up to 4101 bytes. Each size goes both ways and is
  // compared byte for byte.
  for (std::size_t size : {1u, 6u, 330u, 4101u}) {
    const auto there = relay_datagram(size);
    ASSERT_TRUE(pair.host.send_to(there, server.relay()).ok());
    EXPECT_EQ(receive(pair.joiner), there) << size;
    const auto back = relay_datagram(size);
    ASSERT_TRUE(pair.joiner.send_to(back, server.relay()).ok());
    EXPECT_EQ(receive(pair.host), back) << size;
  }

  // Not forwarded: a stranger, the intruder, an unregistered socket of the
  // right IP, the Alt port, and datagrams without the relay marker.
  UdpSocket stranger = udp();
  ASSERT_TRUE(stranger.send_to(relay_datagram(50), server.relay()).ok());
  ASSERT_TRUE(intruder.send_to(relay_datagram(50), server.relay()).ok());
  ASSERT_TRUE(pair.host.send_to(relay_datagram(50), server.alt()).ok());
  std::vector<uint8_t> unmarked = relay_datagram(50);
  unmarked[0] = 0x11;
  ASSERT_TRUE(pair.host.send_to(unmarked, server.relay()).ok());
  // One 300 ms drain of the joiner covers all four sends; the host side is drained for 50 ms.
  EXPECT_TRUE(drain(pair.joiner).empty());
  EXPECT_TRUE(drain(pair.host, 50ms).empty());
  // And nothing is ever sent back to those who did not register.
  EXPECT_TRUE(drain(stranger, 50ms).empty());
  EXPECT_TRUE(drain(intruder, 50ms).empty());
}

TEST(ServerProcess, RelayPairExpiresAfterTheIdleTime) {
  // The relay is forced, and a pair expires after 400 ms without traffic.
  ServerProcess server({"--force-relay", "--relay-expiry-ms", "400"});
  Room room(server);
  UdpSocket h = udp();
  UdpSocket j = udp();
  send_probes(h, h, 0, room.code, server);
  send_probes(j, j, 1, room.code, server);
  ASSERT_EQ(room.host.expect(), ServerMsg{proto::UseRelay{}});
  ASSERT_EQ(room.joiner.expect(), ServerMsg{proto::UseRelay{}});
  RelayPair pair;
  pair.register_both(server, room.code);
  std::this_thread::sleep_for(50ms);
  // Traffic keeps the pair alive past the idle time...
  for (int i = 0; i < 6; ++i) {
    const auto d = relay_datagram(20);
    ASSERT_TRUE(pair.host.send_to(d, server.relay()).ok());
    ASSERT_EQ(receive(pair.joiner), d) << i;
    // Six sends 150 ms apart span about 900 ms, more than twice the expiry, yet no gap reaches 400
    // ms.
    std::this_thread::sleep_for(150ms);
  }
  // ...silence ends it; the room's connections are closed with it.
  std::this_thread::sleep_for(800ms);
  // After expiry, a relay datagram reaches nobody, the host's TCP connection has been closed, and
  // the log names the reason.
  ASSERT_TRUE(pair.host.send_to(relay_datagram(20), server.relay()).ok());
  EXPECT_TRUE(drain(pair.joiner).empty());
  EXPECT_TRUE(room.host.closed_by_server());
  EXPECT_NE(server.log().find("ended: relay idle"), std::string::npos);
}

TEST(ServerProcess, HostLeavingEndsTheRoom) {
  ServerProcess server;
  Client host(server);
  host.greeted();
  host.send(proto::CreateRoom{});
  // std::get throws bad_variant_access if the reply is not RoomCreated, which fails the test.
  const std::string code = std::get<proto::RoomCreated>(host.expect()).code;
  // Closing the host's connection ends the room; the 100 ms sleep gives the server time to see it.
  host.stream().close();
  std::this_thread::sleep_for(100ms);
  Client joiner(server);
  joiner.greeted();
  joiner.send(proto::JoinRoom{code});
  EXPECT_EQ(joiner.expect(), ServerMsg{proto::Error{"Room not found"}});
  EXPECT_TRUE(joiner.closed_by_server());
}

// Builds a frame whose 4-byte big-endian length header need not match the body. Example: len 65537
// gives 00 01 00 01, followed by the body.
std::vector<uint8_t> frame_with_len(uint32_t len, std::string_view body) {
  std::vector<uint8_t> out(4 + body.size());
  out[0] = static_cast<uint8_t>(len >> 24);
  out[1] = static_cast<uint8_t>(len >> 16);
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

TEST(ServerProcess, BadFramesAndMessages) {
  ServerProcess server;
  {
    SCOPED_TRACE("oversize frame: closed without an answer");
    Client c(server);
    c.greeted();
    // Announces 65537 bytes but sends only a short start of a body. The connection must end with
    // no reply at all.
    c.send_raw(frame_with_len(65537, "{\"CreateRoom\""));
    EXPECT_TRUE(c.closed_by_server());
  }
  struct Case {
    const char* name;
    std::string json;
    const char* error_start;
  };
  // Each case goes out as an exact frame on a fresh connection. The reply must be an Error whose
  // message starts with error_start, followed by a close.
  const Case cases[] = {
      {"not JSON", "CreateRoom", "Invalid message: "},
      {"unknown variant", "\"MakeRoom\"", "Invalid message: unknown variant `MakeRoom`"},
      {"server message", "\"PeerJoined\"", "Invalid message: unknown variant `PeerJoined`"},
      {"empty frame", "", "Invalid message: EOF while parsing a value"},
      {"out of order", "{\"HolePunchResult\":{\"success\":true}}", "Unexpected message HolePunchResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server);
    client.greeted();
    client.send_raw(frame_with_len(static_cast<uint32_t>(c.json.size()), c.json));
    const auto reply = client.expect();
    const auto* error = std::get_if<proto::Error>(&reply);
    ASSERT_NE(error, nullptr) << debug_text(reply);
    // rfind(prefix, 0) == 0 is true only when the message begins with the prefix.
    EXPECT_EQ(error->message.rfind(c.error_start, 0), 0u) << error->message;
    EXPECT_TRUE(client.closed_by_server());
  }
  // After every bad client, normal service must still work.
  expect_server_serves(server);
}

TEST(ServerProcess, SilentIncompleteAndSlowConnectionsAreClosedInTime) {
  // The frame timeout is 400 ms for every connection below.
  ServerProcess server({"--frame-timeout-ms", "400"});
  Client silent(server);
  silent.greeted();
  Client partial(server);
  partial.greeted();
  partial.send(proto::CreateRoom{});  // a complete message: idling is allowed from now on
  ASSERT_TRUE(std::holds_alternative<proto::RoomCreated>(partial.expect()));
  Client idle_after_message(server);
  idle_after_message.greeted();
  idle_after_message.send(proto::CreateRoom{});
  ASSERT_TRUE(std::holds_alternative<proto::RoomCreated>(idle_after_message.expect()));
  // Two of the four header bytes, then nothing: an unfinished frame on a connection that had
  // already finished one message.
  const std::vector<uint8_t> header_start{0x00, 0x00};
  partial.send_raw(header_start);

  // A slow sender trickles a valid frame one byte per 100 ms; meanwhile others are served.
  Client slow(server);
  slow.greeted();
  // Sends the encoded CreateRoom frame one byte every 100 ms. Once the server closes the
  // connection, send fails and the thread returns early.
  std::thread trickle([&slow] {
    for (uint8_t byte : proto::encode_frame(ClientMsg{proto::CreateRoom{}})) {
      // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising
      // SIGPIPE in the test process.
      if (::send(slow.stream().fd(), &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // The other connections are still served while the trickle runs.
  expect_server_serves(server);
  trickle.join();

  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(partial.closed_by_server());
  EXPECT_TRUE(slow.closed_by_server());
  // A connection between frames stays.
  ASSERT_TRUE(idle_after_message.stream().set_read_timeout(200ms).ok());
  EXPECT_EQ(idle_after_message.read().error().kind, ErrorKind::TimedOut);
}

TEST(ServerProcess, LimitsRefuseWithErrorAndClose) {
  // A refused client still gets the greeting first, then the Error, then the close.
  auto refused_with = [](Client& c, const char* text) {
    c.greeted();
    EXPECT_EQ(c.expect(), ServerMsg{proto::Error{text}});
    EXPECT_TRUE(c.closed_by_server());
  };
  {
    SCOPED_TRACE("connections per IP and in total");
    ServerProcess server({"--max-connections", "3", "--max-connections-per-ip", "2"});
    Client a(server), b(server);
    a.greeted();
    b.greeted();
    Client c(server);
    refused_with(c, "Too many connections from your address");
    Client other_ip(server, "127.0.0.2");
    other_ip.greeted();
    Client d(server, "127.0.0.3");
    refused_with(d, "The server is busy, try again later");
  }
  {
    SCOPED_TRACE("room creations per IP and rooms in total");
    ServerProcess server({"--room-creations-per-ip", "2", "--max-rooms", "3"});
    Client a(server), b(server), c(server);
    for (Client* client : {&a, &b}) {
      client->greeted();
      client->send(proto::CreateRoom{});
      EXPECT_TRUE(std::holds_alternative<proto::RoomCreated>(client->expect()));
    }
    c.greeted();
    c.send(proto::CreateRoom{});
    EXPECT_EQ(c.expect(), ServerMsg{proto::Error{"Too many rooms created from your address, try again in a minute"}});
    Client d(server, "127.0.0.2");
    d.greeted();
    d.send(proto::CreateRoom{});
    EXPECT_TRUE(std::holds_alternative<proto::RoomCreated>(d.expect()));
    Client e(server, "127.0.0.3");
    e.greeted();
    e.send(proto::CreateRoom{});
    EXPECT_EQ(e.expect(), ServerMsg{proto::Error{"The server has no free rooms, try again later"}});
  }
  {
    SCOPED_TRACE("failed joins per IP");
    ServerProcess server({"--failed-joins-per-ip", "3"});
    Client host(server);
    host.greeted();
    host.send(proto::CreateRoom{});
    const std::string code = std::get<proto::RoomCreated>(host.expect()).code;
    for (const char* guess : {"aaaaaa", "bbbbbb", "cccccc"}) {
      if (code == guess) continue;
      Client guesser(server, "127.0.0.2");
      guesser.greeted();
      guesser.send(proto::JoinRoom{guess});
      EXPECT_EQ(guesser.expect(), ServerMsg{proto::Error{"Room not found"}});
    }
    Client lucky(server, "127.0.0.2");
    lucky.greeted();
    lucky.send(proto::JoinRoom{code});
    EXPECT_EQ(lucky.expect(), ServerMsg{proto::Error{"Too many failed attempts to join, try again in a minute"}});
    Client joiner(server);
    joiner.greeted();
    joiner.send(proto::JoinRoom{code});
    EXPECT_EQ(joiner.expect(), ServerMsg{proto::PeerJoined{}});
  }
}

TEST(ServerProcess, SurvivesABurstOfGarbageConnectionsAndRandomDatagrams) {
  // A thousand sockets on this side too: the usual soft limit of 1024 is too tight.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Raises the soft open-file limit to the hard limit; a failing setrlimit is ignored.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ServerProcess server({"--max-connections-per-ip", "2000", "--frame-timeout-ms", "2000"});
  std::vector<TcpStream> garbage;
  for (int i = 0; i < 1000; ++i) {
    auto stream = TcpStream::connect(server.tcp(), 2000ms);
    ASSERT_TRUE(stream.ok()) << i << ": " << stream.error_text();
    // Each connection writes between 1 and 200 random bytes and stays open in garbage.
    std::vector<uint8_t> bytes(1 + rng()() % 200);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng()());
    // Some announce a huge frame, some a short one, some are not frames at all.
    (void)stream->write_all(bytes);
    garbage.push_back(std::move(*stream));
  }

  UdpSocket noisy = udp();
  UdpSocket noisy_other_ip = udp("127.0.0.2");
  for (int i = 0; i < 5000; ++i) {
    std::vector<uint8_t> bytes(rng()() % 1500);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng()());
    if (!bytes.empty() && i % 3 == 0) bytes[0] = (i % 2) ? 0x01 : 0x10;
    UdpSocket& from = (i % 2) ? noisy : noisy_other_ip;
    (void)from.send_to(bytes, (i % 4 < 2) ? server.relay() : server.alt());
  }
  // The server must answer none of this noise.
  EXPECT_TRUE(drain(noisy, 100ms).empty());
  EXPECT_TRUE(drain(noisy_other_ip, 100ms).empty());

  // The server must serve a room both while the 1000 connections are open and after they are all
  // closed.
  expect_server_serves(server);
  garbage.clear();
  expect_server_serves(server);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace quorbel
