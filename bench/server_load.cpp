// Load tool for quorbel-server's relay, with a naive forwarder as the baseline.
//
// In one run it measures:
//   1. the server's memory per waiting room (resident size before and after
//      N hosts have each created a room and wait);
//   2. N relayed rooms set up through the real protocol (TCP messages, probes,
//      relay registration), then 50 datagrams/s of 330 bytes each way per room:
//      datagrams forwarded, loss, and the forwarding process's CPU time, once
//      through quorbel-server and once through a naive forwarder (a plain
//      recvfrom/sendto loop, started from this same program);
//   3. saturation: each forwarder drains full receive queues; its CPU time
//      gives the datagrams it can forward per CPU second.
//
// Usage: server_load [--rooms N] [--seconds S] [--saturation-pairs K]
//                    [--saturation-seconds S] [--server PATH]
//        server_load --naive-forwarder PORT     (the baseline process itself)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/socket.h"
#include "quorbel_protocol.h"

// Handed to posix_spawn in Process, so each child runs with this program's environment.
extern char** environ;

namespace quorbel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Payload size of every test datagram, type byte and sequence number included.
constexpr std::size_t kDatagramSize = 330;
constexpr int kRatePerSide = 50;  // one datagram per 20 ms audio frame
// Requested for both the receive and send buffers of every benchmark socket. The kernel may cap
// the request at its configured maximum, and big_buffers ignores the result.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
// Each queue_drain round stops and releases the forwarder this many times.
constexpr int kDrainBursts = 100;

// Child processes alive now, so a failure does not leave them running.
std::vector<pid_t>& children() {
  // Filled by the Process constructor and emptied by its destructor, so fail() signals only
  // children that have not yet been reaped.
  static std::vector<pid_t> pids;
  return pids;
}

// std::exit does not unwind the stack, so no Process destructor runs; the SIGTERM loop here is
// what stops the children on a failure.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "server_load: %s\n", what.c_str());
  for (pid_t pid : children()) ::kill(pid, SIGTERM);
  std::exit(1);
}

// Every failed step ends the whole run with the step name and the error text; on success the value
// is moved out of the Result.
template <typename T>
T check(Result<T> result, const char* step) {
  if (!result) fail(std::string(step) + ": " + result.error_text());
  return std::move(*result);
}

void check(Result<void> result, const char* step) {
  if (!result) fail(std::string(step) + ": " + result.error_text());
}

void big_buffers(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
}

// ---- Processes ----

class Process {
 public:
  // args points into the strings of the by-value argv, which outlive the spawn call. The child's
  // stderr goes to log_path, truncated on each start.
  Process(std::vector<std::string> argv, const std::string& log_path) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn does not search PATH, so argv[0] must be a usable path, such as the server
    // option or self_path().
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) fail("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    children().push_back(pid_);
  }
  // Both forwarders get the same treatment; without permission both stay as they are.
  void raise_priority() const {
    // Nice values belong to threads on Linux: every thread of the process.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task"))
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename().string())), -10);
  }
  // SIGTERM followed by a blocking waitpid, so the child is reaped before the next measurement
  // starts.
  ~Process() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::erase(children(), pid_);
  }
  // WNOHANG returns 0 while the child lives; once it has exited, this call reaps it and every
  // later call returns false.
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Polls /proc every millisecond until the process shows the stopped state, so datagrams sent
  // afterwards queue up and are not forwarded as they arrive.
  void pause() const {
    ::kill(pid_, SIGSTOP);
    while (state() != 'T') std::this_thread::sleep_for(1ms);
  }
  void resume() const { ::kill(pid_, SIGCONT); }
  // The command name in parentheses may itself contain spaces or ')'. Searching for the last ')'
  // finds where it ends, and the state letter sits two characters later. An unreadable file gives
  // '?'.
  char state() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  }

  // User plus system CPU time so far, in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Field counting starts at 3, the state field right after the command name, so utime and stime
    // are fields 14 and 15 in clock ticks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    // Example: utime 250 plus stime 50 at 100 ticks per second gives 3.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Reads the kB figure from the VmRSS line; stol skips the padding and stops at " kB". It returns
  // 0 when the line is absent.
  long resident_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
  }

 private:
  pid_t pid_ = -1;
};

// Datagrams the kernel dropped at the UDP socket bound to this local port
// (its receive buffer was full): loss caused by a forwarder falling behind.
uint64_t socket_drops(uint16_t port) {
  // Each line after the header holds a hex local address ending in ":PORT", and its last column is
  // that socket's drop count.
  std::ifstream in("/proc/net/udp");
  std::string line;
  char wanted[8];
  // Port 20001, for example, gives ":4E21", matched against the last five characters of the local
  // address.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  uint64_t drops = 0;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
    // The drop count is the final whitespace-separated field, so the line is read to its end.
    std::string last;
    for (std::string field; fields >> field;) last = field;
    drops += std::stoull(last);
  }
  return drops;
}

// Both bounds are inclusive. The server also uses base+1 and base+2, which stay below 65536.
uint16_t random_base_port() {
  std::random_device seed;
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 60000)(seed));
}

// The program respawns itself in --naive-forwarder mode, so it needs its own executable path.
std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) fail("cannot find own path");
  return std::string(buf, static_cast<std::size_t>(n));
}

struct Started {
  std::unique_ptr<Process> process;
  uint16_t port;
};

// On a random free port triple: a new one when the chosen one is taken.
Started start_server(const std::string& path, std::vector<std::string> extra) {
  // If the chosen port is taken, the server presumably exits. running() then turns false, the
  // Process is destroyed, and a new random port is tried, up to 20 times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const uint16_t port = random_base_port();
    std::vector<std::string> argv = {path, "--listen", "127.0.0.1:" + std::to_string(port),
                                     "--max-connections", "100000", "--max-connections-per-ip", "100000",
                                     "--max-rooms", "100000", "--room-creations-per-ip", "100000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto process = std::make_unique<Process>(argv, "/tmp/quorbel-server-bench.log");
    // Each attempt allows about 300 tries of a 100 ms connect followed by a 10 ms sleep. A
    // connection that is accepted means the server is listening.
    for (int i = 0; i < 300 && process->running(); ++i) {
      if (TcpStream::connect(SocketAddr::loopback(port), 100ms)) {
        process->raise_priority();
        return {std::move(process), port};
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // fail is noreturn, so no value needs to be returned after the last attempt.
  fail("server did not start; see /tmp/quorbel-server-bench.log");
}

// ---- The naive forwarder: what anyone would write first ----

int run_naive_forwarder(uint16_t port) {
  // The process runs until the parent's SIGTERM, since the loop below never ends.
  auto socket = check(UdpSocket::bind(SocketAddr::loopback(port)), "bind");
  big_buffers(socket.fd());
  // Registration 0x01, role, code pairs two endpoints; 0x10 datagrams go to the partner.
  std::unordered_map<std::string, std::string> partner_of;  // endpoint text -> partner endpoint text
  // Endpoint text maps to its address, so the partner's text from partner_of can be turned back
  // into a sendto target.
  std::unordered_map<std::string, SocketAddr> endpoint_of;  // endpoint text -> address
  // The first endpoint that registered a code. A later, different endpoint with the same code
  // pairs with it.
  std::unordered_map<std::string, std::string> first_of_code;
  // Larger datagrams are truncated, but the 330-byte test datagrams fit.
  std::vector<uint8_t> buffer(4608);
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(socket.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // Failed or empty reads are skipped, so buffer[0] is only read after at least one byte
    // arrived.
    if (n <= 0) continue;
    const SocketAddr source = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), from_len);
    const std::string key = source.to_string();
    // Datagrams from a source with no partner yet are dropped silently.
    if (buffer[0] == 0x10) {
      auto partner = partner_of.find(key);
      if (partner == partner_of.end()) continue;
      const SocketAddr& to = endpoint_of[partner->second];
      ::sendto(socket.fd(), buffer.data(), static_cast<std::size_t>(n), 0, to.raw(), to.raw_len());
    } else if (buffer[0] == 0x01 && n > 2) {
      // The role byte at offset 1 is ignored, and the rest of the datagram is the code.
      const std::string code(reinterpret_cast<char*>(buffer.data()) + 2, static_cast<std::size_t>(n) - 2);
      endpoint_of[key] = source;
      auto first = first_of_code.find(code);
      if (first == first_of_code.end()) {
        first_of_code[code] = key;
      } else if (first->second != key) {
        partner_of[key] = first->second;
        partner_of[first->second] = key;
      }
    }
  }
}

// ---- Clients of the real protocol ----

TcpStream connect_signaling(uint16_t port) {
  // Connects with a 2 s limit, and every later read on the stream waits at most 5 s.
  auto stream = check(TcpStream::connect(SocketAddr::loopback(port), 2000ms), "connect");
  check(stream.set_read_timeout(5000ms), "read timeout");
  return stream;
}

ServerMsg read_server(TcpStream& stream) { return check(read_msg(stream), "read"); }

template <typename T>
T expect(TcpStream& stream) {
  // Any message other than the expected type ends the run, with that message's debug text.
  const ServerMsg msg = read_server(stream);
  if (!std::holds_alternative<T>(msg)) fail("unexpected " + debug_text(msg));
  return std::get<T>(msg);
}

// The layout the naive forwarder parses: 0x01, the role (0 for host, 1 for joiner), then the room
// code bytes.
std::vector<uint8_t> probe_bytes(uint8_t role, const std::string& code) {
  std::vector<uint8_t> bytes(2 + code.size());
  bytes[0] = 0x01;
  bytes[1] = role;
  std::copy(code.begin(), code.end(), bytes.begin() + 2);
  return bytes;
}

struct Pair {
  UdpSocket host;
  UdpSocket joiner;
};

UdpSocket relay_socket() {
  auto socket = check(UdpSocket::bind(SocketAddr::loopback(0)), "bind relay socket");
  big_buffers(socket.fd());
  return socket;
}

// One room through the whole protocol, ending with both sides registered at the relay.
Pair relayed_room(uint16_t port) {
  // Both clients first receive LatestVersion. The host creates a room and the joiner joins with
  // its code. Then both see PeerJoined, probe over UDP and are told UseRelay.
  TcpStream host = connect_signaling(port);
  TcpStream joiner = connect_signaling(port);
  expect<proto::LatestVersion>(host);
  expect<proto::LatestVersion>(joiner);
  check(write_msg(host, ClientMsg{proto::CreateRoom{}}), "CreateRoom");
  const std::string code = expect<proto::RoomCreated>(host).code;
  check(write_msg(joiner, ClientMsg{proto::JoinRoom{code}}), "JoinRoom");
  expect<proto::PeerJoined>(host);
  expect<proto::PeerJoined>(joiner);
  // The relay listens one port above the signaling port, and the second probe target two above.
  const SocketAddr relay = SocketAddr::loopback(static_cast<uint16_t>(port + 1));
  const SocketAddr alt = SocketAddr::loopback(static_cast<uint16_t>(port + 2));
  // Throwaway sockets used only for the probes, closed when the function returns.
  auto host_probe = check(UdpSocket::bind(SocketAddr::loopback(0)), "bind");
  auto joiner_probe = check(UdpSocket::bind(SocketAddr::loopback(0)), "bind");
  // Every probe goes to both UDP ports, and none of the sends is checked. The expected UseRelay
  // messages confirm that the server received them.
  for (const SocketAddr& to : {relay, alt}) {
    (void)host_probe.send_to(probe_bytes(0, code), to);
    (void)joiner_probe.send_to(probe_bytes(1, code), to);
  }
  expect<proto::UseRelay>(host);
  expect<proto::UseRelay>(joiner);
  // Fresh sockets with large buffers carry the traffic. Their registration datagrams are not
  // acknowledged here, and run() sleeps briefly before sending traffic.
  Pair pair{relay_socket(), relay_socket()};
  (void)pair.host.send_to(probe_bytes(0, code), relay);
  (void)pair.joiner.send_to(probe_bytes(1, code), relay);
  return pair;  // the signaling connections close here, as a client's do once its session runs
}

// Registers each pair with the naive forwarder under the code prefix+index.
void register_with_naive(std::vector<Pair>& pairs, uint16_t port, const std::string& prefix) {
  const SocketAddr to = SocketAddr::loopback(port);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The prefix keeps codes from different phases apart. A reused code would pair a new socket
    // with an endpoint already in first_of_code.
    const std::string code = prefix + std::to_string(i);
    (void)pairs[i].host.send_to(probe_bytes(0, code), to);
    (void)pairs[i].joiner.send_to(probe_bytes(1, code), to);
  }
  // Gives the forwarder time to process the registrations before traffic starts.
  std::this_thread::sleep_for(200ms);
}

// ---- Traffic ----

struct TrafficResult {
  // Counts only send_to calls that reported success.
  uint64_t sent = 0;
  // Datagrams that arrived on any pair socket, after forwarding.
  uint64_t received = 0;
  uint64_t dropped_at_forwarder = 0;
  // Wall time for paced traffic, and the forwarder's CPU time for queue_drain, so printed rates
  // are per CPU second in the latter.
  double seconds = 0;
  double forwarder_cpu = 0;
};


// Counts every datagram arriving on any of the pairs' sockets until `stop`.
class Receiver {
 public:
  // Registers every host and joiner socket for level-triggered input on one epoll set, then starts
  // the reading thread.
  explicit Receiver(std::vector<Pair>& pairs) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (auto& pair : pairs) {
      for (UdpSocket* s : {&pair.host, &pair.joiner}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = s->fd();
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s->fd(), &ev);
      }
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
    ::close(epoll_);
  }
  uint64_t count() const { return count_.load(); }
  // Polls every 100 ms until the count stops changing, at most 30 times, so datagrams still in
  // flight are counted.
  uint64_t settled_count() const {
    uint64_t last = count();
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(100ms);
      const uint64_t now = count();
      if (now == last) break;
      last = now;
    }
    return last;
  }

 private:
  // Only counts arrivals; the payload bytes are overwritten and never looked at.
  void loop() {
    std::vector<epoll_event> events(512);
    constexpr int kBatch = 16;
    std::vector<uint8_t> buffers(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    while (!stop_) {
      // The 20 ms timeout checks stop_ regularly even when no traffic comes.
      const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
      for (int e = 0; e < ready; ++e) {
        for (;;) {
          for (int i = 0; i < kBatch; ++i) {
            iov[i] = {buffers.data() + i * 2048, 2048};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          // Non-blocking batch reads of up to 16 datagrams, each into its own 2048-byte slot.
          const int n = ::recvmmsg(events[e].data.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
          if (n <= 0) break;
          count_ += static_cast<uint64_t>(n);
          // A short batch means the socket's queue is empty for now, so the loop moves on to the
          // next ready socket.
          if (n < kBatch) break;
        }
      }
    }
  }

  int epoll_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
  std::thread thread_;
};

std::vector<uint8_t> payload(uint32_t seq) {
  std::vector<uint8_t> bytes(kDatagramSize, 0x55);
  bytes[0] = 0x10;
  // Bytes 1 to 4 hold the sequence number in host byte order, and the remaining bytes stay 0x55.
  std::memcpy(bytes.data() + 1, &seq, sizeof seq);
  return bytes;
}

// 50 datagrams/s each way per pair, paced in 1 ms slots so rooms are spread over each 20 ms.
TrafficResult paced_traffic(std::vector<Pair>& pairs, const SocketAddr& target, std::chrono::seconds duration,
                            const Process& forwarder) {
  TrafficResult result;
  Receiver receiver(pairs);
  const uint64_t drops_before = socket_drops(target.port());
  // 1,000,000 / 50 / 20 = 1000 µs per slot. Pair i sends in slot i % 20, so it sends once every 20
  // slots, which is 20 ms.
  constexpr int kSlots = 20;
  const auto slot_length = std::chrono::microseconds(1'000'000 / kRatePerSide / kSlots);
  const double cpu_before = forwarder.cpu_seconds();
  const auto start = Clock::now();
  auto next_slot = start;
  uint32_t seq = 0;
  // With 1000 rooms, each slot sends 50 pairs × 2 = 100 datagrams, and all datagrams of one slot
  // carry the same seq.
  for (int slot = 0; Clock::now() - start < duration; ++slot) {
    const auto data = payload(seq++);
    for (std::size_t i = static_cast<std::size_t>(slot % kSlots); i < pairs.size(); i += kSlots) {
      result.sent += pairs[i].host.send_to(data, target).ok();
      result.sent += pairs[i].joiner.send_to(data, target).ok();
    }
    next_slot += slot_length;
    // Sleeping until an absolute slot time keeps late slots from shifting the whole schedule.
    std::this_thread::sleep_until(next_slot);
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Counted after sending stops, so datagrams still being forwarded are included.
  result.received = receiver.settled_count();
  result.forwarder_cpu = forwarder.cpu_seconds() - cpu_before;
  result.dropped_at_forwarder = socket_drops(target.port()) - drops_before;
  return result;
}

// Capacity without depending on how fast this machine generates load: the
// forwarder is stopped while a socket buffer's worth of datagrams queues up,
// then let go; its CPU time for forwarding them gives datagrams per CPU second.
TrafficResult queue_drain(std::vector<Pair>& pairs, const SocketAddr& target, int bursts, const Process& forwarder) {
  // 3000 × 330 bytes is about 1 MB of payload per burst.
  constexpr std::size_t kQueued = 3000;  // fits in the forwarders' 4 MiB receive buffers
  TrafficResult result;
  Receiver receiver(pairs);
  const uint64_t drops_before = socket_drops(target.port());
  const double cpu_before = forwarder.cpu_seconds();
  const auto data = payload(0);
  for (int burst = 0; burst < bursts; ++burst) {
    forwarder.pause();
    for (std::size_t i = 0; i < kQueued; ++i) {
      // Sends alternate between host and joiner and cycle through the pairs: i=0 pair 0 host, i=1
      // pair 0 joiner, i=2 pair 1 host.
      Pair& pair = pairs[(i / 2) % pairs.size()];
      result.sent += (i % 2 ? pair.joiner : pair.host).send_to(data, target).ok();
    }
    forwarder.resume();
    // result.sent is cumulative, so the wait compares it with the receiver's total over all bursts
    // so far.
    const uint64_t expected = result.sent;
    // Waits up to 200 × 5 ms = 1 s for the drain before the next pause.
    for (int wait = 0; wait < 200 && receiver.count() < expected; ++wait) std::this_thread::sleep_for(5ms);
  }
  result.received = receiver.settled_count();
  result.forwarder_cpu = forwarder.cpu_seconds() - cpu_before;
  result.seconds = result.forwarder_cpu;
  result.dropped_at_forwarder = socket_drops(target.port()) - drops_before;
  return result;
}

// Returns 0 when nothing was forwarded.
double per_datagram_us(const TrafficResult& r) {
  return r.received ? 1e6 * r.forwarder_cpu / static_cast<double>(r.received) : 0;
}

void print_traffic(const char* name, const TrafficResult& r) {
  // Example: 1000 sent and 990 received gives 1.000 %.
  const double loss = r.sent ? 100.0 * (1.0 - static_cast<double>(r.received) / static_cast<double>(r.sent)) : 0;
  std::printf("  %-16s sent %8" PRIu64 " (%6.0f/s)  forwarded %8" PRIu64 " (%6.0f/s)  loss %6.3f %% (%" PRIu64
              " dropped at its socket)\n", name, r.sent, static_cast<double>(r.sent) / r.seconds, r.received,
              static_cast<double>(r.received) / r.seconds, loss, r.dropped_at_forwarder);
  std::printf("  %-16s CPU %.2f s = %.1f %% of a core, %.2f us per forwarded datagram\n", "", r.forwarder_cpu,
              100.0 * r.forwarder_cpu / r.seconds, per_datagram_us(r));
}

// Takes values by copy, and for an even count it returns the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_capacity(const char* name, const TrafficResult& r) {
  std::printf("  %-16s forwarded %" PRIu64 " of %" PRIu64 " (%" PRIu64 " dropped at its socket) in %.2f s of CPU: "
              "%.2f us each, %.0f per CPU second\n",
              name, r.received, r.sent, r.dropped_at_forwarder, r.forwarder_cpu, per_datagram_us(r),
              1e6 / per_datagram_us(r));
}

// Default rounds, rooms, seconds and saturation pairs; the server path comes from the
// QUORBEL_SERVER_PATH build macro.
struct Options {
  int rounds = 3;
  int rooms = 1000;
  int seconds = 10;
  int saturation_pairs = 100;
  std::string server = QUORBEL_SERVER_PATH;
};

// The phases run in order: waiting-room memory, paced traffic and queue-drain capacity.
int run(const Options& o) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Each room holds several sockets at once, so the soft descriptor limit is raised to the hard
  // limit. A failure is ignored.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::printf("quorbel-server relay load: %d rooms, %d datagrams/s of %zu bytes each way per room, %d s\n",
              o.rooms, kRatePerSide, kDatagramSize, o.seconds);

  // 1. Memory per waiting room.
  {
    // This server lives only until the end of the block, together with the host connections that
    // keep its rooms waiting.
    auto [server, port] = start_server(o.server, {});
    std::this_thread::sleep_for(200ms);
    // The 200 ms settle lets the server's startup allocations finish before the baseline is read.
    const long before = server->resident_kib();
    std::vector<TcpStream> hosts;
    for (int i = 0; i < o.rooms; ++i) {
      hosts.push_back(connect_signaling(port));
      expect<proto::LatestVersion>(hosts.back());
      check(write_msg(hosts.back(), ClientMsg{proto::CreateRoom{}}), "CreateRoom");
      expect<proto::RoomCreated>(hosts.back());
    }
    std::this_thread::sleep_for(200ms);
    const long after = server->resident_kib();
    std::printf("memory per waiting room: %.2f KiB (server resident %ld KiB -> %ld KiB for %d rooms)\n",
                static_cast<double>(after - before) / o.rooms, before, after, o.rooms);
  }

  // 2. Paced traffic through the server, then through the naive forwarder.
  auto [server, port] = start_server(o.server, {"--force-relay"});
  // --force-relay on this server makes each room end in UseRelay, which relayed_room expects.
  const auto setup_start = Clock::now();
  std::vector<Pair> pairs;
  for (int i = 0; i < o.rooms; ++i) pairs.push_back(relayed_room(port));
  std::printf("set up %d relayed rooms through the protocol in %.2f s\n", o.rooms,
              std::chrono::duration<double>(Clock::now() - setup_start).count());
  std::this_thread::sleep_for(300ms);
  // Binding port 0 picks a free port. The socket closes when the lambda returns, and the port is
  // handed to the forwarder.
  const uint16_t naive_port = [] {
    auto probe = check(UdpSocket::bind(SocketAddr::loopback(0)), "bind");
    return check(probe.local_addr(), "local address").port();
  }();
  // Its stderr goes to /dev/null, and it runs this same program as its own process.
  Process naive({self_path(), "--naive-forwarder", std::to_string(naive_port)}, "/dev/null");
  // Given the same priority raise as the server in start_server.
  naive.raise_priority();
  std::this_thread::sleep_for(200ms);
  // The paced phase sends to the same pairs through both forwarders, so each pair is registered
  // with each one.
  register_with_naive(pairs, naive_port, "paced");

  std::printf("paced (%d datagrams/s in), %d alternating rounds:\n", o.rooms * 2 * kRatePerSide, o.rounds);
  const auto duration = std::chrono::seconds(o.seconds);
  std::vector<double> paced_ratios;
  for (int round = 0; round < o.rounds; ++round) {
    const auto ours = paced_traffic(pairs, SocketAddr::loopback(static_cast<uint16_t>(port + 1)), duration, *server);
    print_traffic("quorbel-server", ours);
    const auto base = paced_traffic(pairs, SocketAddr::loopback(naive_port), duration, naive);
    print_traffic("naive forwarder", base);
    // Above 1 means the server spends more CPU per forwarded datagram than the naive loop.
    paced_ratios.push_back(per_datagram_us(ours) / per_datagram_us(base));
  }
  std::printf("  CPU per forwarded datagram, server / naive, median of %d: %.2f\n", o.rounds, median(paced_ratios));

  // 3. Capacity from full queues, with the per-endpoint cap lifted on a fresh server.
  server.reset();
  // The relay rate raised to 10000000 lifts the server's per-endpoint cap, so saturation measures
  // forwarding cost rather than rate limiting.
  auto [sat_server, sat_port] = start_server(o.server, {"--force-relay", "--relay-rate", "10000000"});
  std::vector<Pair> sat_pairs;
  for (int i = 0; i < o.saturation_pairs; ++i) sat_pairs.push_back(relayed_room(sat_port));
  // The naive forwarder keeps running from phase 2, so the new pairs only add registrations under
  // a separate prefix.
  register_with_naive(sat_pairs, naive_port, "saturation");
  std::this_thread::sleep_for(200ms);
  std::printf("saturation (%d rooms, %d times a full receive queue of 3000 datagrams drained):\n",
              o.saturation_pairs, kDrainBursts);
  std::vector<double> rate_ratios;
  for (int round = 0; round < o.rounds; ++round) {
    const auto ours =
        queue_drain(sat_pairs, SocketAddr::loopback(static_cast<uint16_t>(sat_port + 1)), kDrainBursts, *sat_server);
    print_capacity("quorbel-server", ours);
    const auto base = queue_drain(sat_pairs, SocketAddr::loopback(naive_port), kDrainBursts, naive);
    print_capacity("naive forwarder", base);
    // The ratio is inverted relative to the paced one, so above 1 means the server forwards more
    // datagrams per CPU second.
    rate_ratios.push_back(per_datagram_us(base) / per_datagram_us(ours));
  }
  std::printf("  capacity (datagrams per CPU second), server / naive, median of %d: %.2f\n", o.rounds,
              median(rate_ratios));
  return 0;
}

}  // namespace
}  // namespace quorbel::bench

int main(int argc, char** argv) {
  using namespace quorbel::bench;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // This is the mode in which run() respawns this program as the naive forwarder.
  if (args.size() == 2 && args[0] == "--naive-forwarder") return run_naive_forwarder(static_cast<uint16_t>(std::stoi(args[1])));
  Options o;
  // Options are read in pairs, so a trailing argument without a value is ignored. --rounds is
  // clamped to at least 1, so median always has a value.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--rooms") o.rooms = std::stoi(args[i + 1]);
    else if (args[i] == "--seconds") o.seconds = std::stoi(args[i + 1]);
    else if (args[i] == "--saturation-pairs") o.saturation_pairs = std::stoi(args[i + 1]);
    else if (args[i] == "--server") o.server = args[i + 1];
    else if (args[i] == "--rounds") o.rounds = std::max(1, std::stoi(args[i + 1]));
    else fail("unknown option " + args[i]);
  }
  return run(o);
}
