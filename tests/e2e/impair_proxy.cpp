// An impairing stand-in for the path between one client and the signaling
// server: it forwards the TCP port and both UDP ports of the server and, on
// the way, delays, jitters, drops and reorders the relayed media datagrams
// (those starting with the relay marker 0x10), each direction on its own
// settings and its own seeded generator, so that a run can be repeated.
// Establishment datagrams pass unharmed: the relay registration is sent only
// once, and losing it would end the test before it measured anything.
//
// Each client address gets one upstream UDP socket for both server ports,
// like a NAT with endpoint-independent mapping. Everything upstream comes
// from this host, so the server's same-IP checks hold on 127.0.0.1.
//
//   impair_proxy --listen IP:PORT --server IP:PORT [--seed N] [--stats-json PATH]
//                [--up-delay-ms D --up-jitter-ms J --up-loss P --up-reorder P --up-reorder-ms R]
//                [--down-... the same for server to client]
// Prints "ready" once listening; on SIGINT or SIGTERM writes the statistics and exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "common/socket.h"

using namespace quorbel;
using Clock = std::chrono::steady_clock;

namespace {

// This is the first byte of a relayed media datagram, and only datagrams starting with it are
// impaired.
constexpr uint8_t kMediaMarker = 0x10;

// Holds the settings for one direction: a base delay and a jitter spread around it in
// milliseconds, the probabilities of loss and of reordering, and the extra delay a reordered
// datagram gets.
struct Impairment {
  double delay_ms = 0, jitter_ms = 0, loss = 0, reorder = 0, reorder_ms = 40;
};

// These counters are written by write_stats, and media_forwarded also counts the reordered
// datagrams.
struct DirectionStats {
  uint64_t media_forwarded = 0, media_dropped = 0, media_reordered = 0, other_forwarded = 0;
};

// Decides each datagram's fate in one direction from a generator of its own, so the same seed and
// the same arrival sequence give the same drops and delays.
class Direction {
 public:
  Direction(Impairment impairment, uint64_t seed) : impairment_(impairment), random_(seed) {}

  // The delay for one datagram, or none to drop it.
  std::optional<Clock::duration> decide(bool media) {
    // Non-media datagrams pass with zero delay and draw no random number, so they never shift the
    // media decisions.
    if (!media) {
      ++stats.other_forwarded;
      return Clock::duration::zero();
    }
    // Loss is drawn first: a dropped datagram consumes one draw, a forwarded one three.
    if (uniform() < impairment_.loss) {
      ++stats.media_dropped;
      return std::nullopt;
    }
    // Jitter is uniform in plus or minus jitter_ms. With delay 30 and jitter 10, the delay lands
    // anywhere from 20 to 40 ms.
    double ms = impairment_.delay_ms + impairment_.jitter_ms * (2 * uniform() - 1);
    // A reordered datagram is held reorder_ms longer (40 by default), so datagrams sent after it
    // can overtake it.
    if (uniform() < impairment_.reorder) {
      ms += impairment_.reorder_ms;
      ++stats.media_reordered;
    }
    ++stats.media_forwarded;
    // A negative total, possible when jitter exceeds delay, is clamped to zero.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(std::max(ms, 0.0)));
  }

  DirectionStats stats;

 private:
  // The shift keeps the top 53 bits, and dividing by 2^53 gives a value in [0, 1).
  double uniform() { return static_cast<double>(random_() >> 11) / 9007199254740992.0; }
  Impairment impairment_;
  std::mt19937_64 random_;
};

// Describes one datagram waiting in queue_: the socket to send it from, its destination and its
// own copy of the bytes.
struct Scheduled {
  Clock::time_point due;
  uint64_t order;
  int fd;
  SocketAddr to;
  std::vector<uint8_t> bytes;
  // Entries are ordered by due time, with ties broken by order of arrival. With std::greater the
  // priority queue's top is the earliest, and datagrams due at the same instant leave in the order
  // they came in.
  bool operator>(const Scheduled& other) const {
    return due != other.due ? due > other.due : order > other.order;
  }
};

// Pairs a client connection with its connection to the server, and -1 in client marks a pair
// closed and awaiting removal.
struct TcpPair {
  int client = -1, server = -1;
};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "impair_proxy: %s\n", text.c_str());
  std::exit(1);
}

int tcp_listen(const SocketAddr& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Any failure here ends the program through die. SO_REUSEADDR lets a rerun bind the port again
  // while old connections linger.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, addr.raw(), addr.raw_len()) != 0 || ::listen(fd, 16) != 0)
    die("cannot listen on " + addr.to_string() + ": " + std::strerror(errno));
  return fd;
}

// Relays one client-facing TCP port and two UDP ports to the server, serving every socket from one
// poll loop on one thread.
class Proxy {
 public:
  Proxy(SocketAddr listen, SocketAddr server, Impairment up, Impairment down, uint64_t seed)
      : server_(server), up_(up, seed * 2 + 1), down_(down, seed * 2 + 2) {
    tcp_listener_ = tcp_listen(listen);
    for (int port = 0; port < 2; ++port) {
      // The UDP listeners sit on the TCP port plus 1 and plus 2, mirroring the server's ports at
      // its own port plus 1 and plus 2.
      auto socket = UdpSocket::bind(listen.with_port(static_cast<uint16_t>(listen.port() + 1 + port)));
      if (!socket) die("cannot bind UDP: " + socket.error_text());
      udp_listen_[port] = std::move(*socket);
    }
  }

  void run(int signal_fd) {
    for (;;) {
      // What each entry of `fds` stands for is fixed here: handling an event
      // may add clients and connections, which only the next round polls.
      std::vector<pollfd> fds = {{signal_fd, POLLIN, 0}, {tcp_listener_, POLLIN, 0},
                                 {udp_listen_[0].fd(), POLLIN, 0}, {udp_listen_[1].fd(), POLLIN, 0}};
      std::vector<std::map<std::string, UdpSocket>::iterator> upstreams;
      for (auto it = upstream_.begin(); it != upstream_.end(); ++it) {
        upstreams.push_back(it);
        fds.push_back({it->second.fd(), POLLIN, 0});
      }
      const std::size_t tcp_count = tcp_.size();
      for (const TcpPair& pair : tcp_) {
        fds.push_back({pair.client, POLLIN, 0});
        fds.push_back({pair.server, POLLIN, 0});
      }
      // poll waits forever when nothing is queued, and otherwise until the earliest due time. That
      // time is rounded up to whole milliseconds so poll does not wake early and spin, and a due
      // time already past gives 0.
      int timeout_ms = -1;
      if (!queue_.empty()) {
        const auto wait = queue_.top().due - Clock::now();
        timeout_ms = static_cast<int>(std::max<int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      }
      ::poll(fds.data(), fds.size(), timeout_ms);
      // A readable signal descriptor means SIGINT or SIGTERM arrived, so run returns and main
      // writes the statistics.
      if (fds[0].revents) return;
      // Entries 0 to 3 are fixed. The upstream sockets follow in map order, then two entries per
      // TCP pair, client first.
      std::size_t index = 4;
      for (auto it : upstreams) {
        if (fds[index++].revents) from_server(it->first, it->second);
      }
      for (std::size_t pair = 0; pair < tcp_count; ++pair, index += 2) {
        // A failed copy closes and marks its pair, so the second event of the same pair in this
        // round checks client before using it.
        if (fds[index].revents && tcp_[pair].client >= 0) copy_tcp(tcp_[pair].client, tcp_[pair].server);
        if (fds[index + 1].revents && tcp_[pair].client >= 0) copy_tcp(tcp_[pair].server, tcp_[pair].client);
      }
      // Closed pairs are removed only after all TCP events of the round, because the loop above
      // indexes tcp_ by position.
      std::erase_if(tcp_, [](const TcpPair& pair) { return pair.client < 0; });
      // New connections and clients are taken after the indexed loops, so they cannot shift the
      // positions those loops rely on.
      if (fds[1].revents) accept_tcp();
      for (int port = 0; port < 2; ++port) {
        if (fds[2 + port].revents) from_client(port);
      }
      // Datagrams scheduled with zero delay during this round go out here.
      send_due();
    }
  }

  // Writes one JSON object whose up and down members hold each direction's counters.
  void write_stats(const std::string& path) const {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) die("cannot write " + path);
    auto direction = [&](const char* name, const DirectionStats& s, const char* tail) {
      std::fprintf(file,
                   "  \"%s\": {\"media_forwarded\": %llu, \"media_dropped\": %llu, "
                   "\"media_reordered\": %llu, \"other_forwarded\": %llu}%s\n",
                   name, static_cast<unsigned long long>(s.media_forwarded),
                   static_cast<unsigned long long>(s.media_dropped),
                   static_cast<unsigned long long>(s.media_reordered),
                   static_cast<unsigned long long>(s.other_forwarded), tail);
    };
    std::fputs("{\n", file);
    direction("up", up_.stats, ",");
    direction("down", down_.stats, "");
    std::fputs("}\n", file);
    std::fclose(file);
  }

 private:
  void accept_tcp() {
    const int client = ::accept4(tcp_listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // The server connection is made before the client is served, and if it fails within 2 s the
    // client is closed.
    auto upstream = TcpStream::connect(server_, std::chrono::milliseconds(2000));
    if (!upstream) {
      ::close(client);
      return;
    }
    // The pair owns both descriptors from here on.
    const int server = ::dup(upstream->fd());
    upstream->close();
    tcp_.push_back({client, server});
  }

  void copy_tcp(int from, int to) {
    uint8_t buffer[65536];
    // A read of 0 (the peer closed) or an error counts as failure, which closes both sides of the
    // pair.
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    bool failed = n <= 0;
    for (ssize_t done = 0; !failed && done < n;) {
      // MSG_NOSIGNAL turns writing to a closed peer into an error instead of SIGPIPE, and partial
      // sends are retried until all n bytes are out.
      const ssize_t w = ::send(to, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      failed = w <= 0;
      done += std::max<ssize_t>(w, 0);
    }
    if (!failed) return;
    // The pair is found by the descriptor that was read from, whichever side it was.
    for (TcpPair& pair : tcp_) {
      if (pair.client == from || pair.server == from) {
        ::close(pair.client);
        ::close(pair.server);
        pair.client = pair.server = -1;
      }
    }
  }

  void from_client(int port) {
    uint8_t buffer[2048];
    auto got = udp_listen_[port].recv_from(buffer);
    if (!got) return;
    // Clients are keyed by their address text. The first datagram from a new address creates its
    // upstream socket and records the address that replies go back to.
    auto it = upstream_.find(got->from.to_string());
    if (it == upstream_.end()) {
      auto socket = UdpSocket::bind_any();
      if (!socket) return;
      it = upstream_.emplace(got->from.to_string(), std::move(*socket)).first;
      clients_.emplace(got->from.to_string(), got->from);
    }
    const std::vector<uint8_t> bytes(buffer, buffer + got->size);
    // Listen socket 0 forwards to the server's port + 1, and listen socket 1 to port + 2.
    schedule(up_, it->second.fd(), server_.with_port(static_cast<uint16_t>(server_.port() + 1 + port)),
             bytes);
  }

  void from_server(const std::string& client, UdpSocket& upstream) {
    uint8_t buffer[2048];
    auto got = upstream.recv_from(buffer);
    if (!got) return;
    // The reply's source port picks the listen socket to answer from, so the client sees the reply
    // come from the port it wrote to.
    const int port = got->from.port() == server_.port() + 1 ? 0 : 1;
    const std::vector<uint8_t> bytes(buffer, buffer + got->size);
    // clients_ gains an entry whenever upstream_ does, so at() finds the client.
    schedule(down_, udp_listen_[port].fd(), clients_.at(client), bytes);
  }

  void schedule(Direction& direction, int fd, const SocketAddr& to, const std::vector<uint8_t>& bytes) {
    // Media is told apart only by its first byte, and an empty datagram counts as other.
    const bool media = !bytes.empty() && bytes[0] == kMediaMarker;
    const auto delay = direction.decide(media);
    if (!delay) return;
    // Each datagram gets a rising order number that breaks ties between equal due times.
    queue_.push({Clock::now() + *delay, next_order_++, fd, to, bytes});
  }

  void send_due() {
    const auto now = Clock::now();
    // Everything due by now is sent, earliest first.
    while (!queue_.empty() && queue_.top().due <= now) {
      // item refers into the queue, so pop must come only after sendto.
      const Scheduled& item = queue_.top();
      ::sendto(item.fd, item.bytes.data(), item.bytes.size(), MSG_NOSIGNAL, item.to.raw(),
               item.to.raw_len());
      queue_.pop();
    }
  }

  SocketAddr server_;
  Direction up_, down_;
  int tcp_listener_ = -1;
  UdpSocket udp_listen_[2];
  std::map<std::string, UdpSocket> upstream_;
  std::map<std::string, SocketAddr> clients_;
  std::vector<TcpPair> tcp_;
  std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<>> queue_;
  uint64_t next_order_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<SocketAddr> listen, server;
  Impairment up, down;
  uint64_t seed = 1;
  std::string stats_path;
  // Every option takes a value, so the value is read before the name is matched. A final option
  // without a value ends the program.
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) die("missing value for " + name);
    const std::string value = argv[++i];
    // Numbers go through atof, so text that is not a number gives 0.
    const double number = std::atof(value.c_str());
    Impairment* side = name.starts_with("--up-") ? &up : name.starts_with("--down-") ? &down : nullptr;
    // The hyphen after --up or --down is found from index 2: --up-delay-ms leaves delay-ms, and
    // --down-loss leaves loss.
    const std::string field = side ? name.substr(name.find('-', 2) + 1) : "";
    // A parse failure leaves the optional empty, and the check below then reports it.
    if (name == "--listen") listen = SocketAddr::parse(value);
    else if (name == "--server") server = SocketAddr::parse(value);
    else if (name == "--seed") seed = std::strtoull(value.c_str(), nullptr, 10);
    else if (name == "--stats-json") stats_path = value;
    else if (side && field == "delay-ms") side->delay_ms = number;
    else if (side && field == "jitter-ms") side->jitter_ms = number;
    else if (side && field == "loss") side->loss = number;
    else if (side && field == "reorder") side->reorder = number;
    else if (side && field == "reorder-ms") side->reorder_ms = number;
    else die("unknown option " + name);
  }
  if (!listen || !server) die("--listen and --server are required");

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The signals are blocked before signalfd is made, so they arrive through the descriptor rather
  // than ending the process, and the proxy still gets to write its statistics.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int signal_fd = signalfd(-1, &stop, SFD_CLOEXEC);

  Proxy proxy(*listen, *server, up, down, seed);
  // The line is flushed at once, so a process reading stdout through a pipe learns that the
  // sockets are bound.
  std::puts("ready");
  std::fflush(stdout);
  proxy.run(signal_fd);
  // Statistics are written only after run returns, which happens only on a signal.
  if (!stats_path.empty()) proxy.write_stats(stats_path);
  return 0;
}
