// A signaling server for tests: a real TCP listener on 127.0.0.1 at port P and
// UDP sockets at P+1 and P+2. It plays a fixed script on the first connection
// and records every frame and datagram it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/socket.h"

namespace quorbel::testing {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Long enough for any healthy run, short enough that a broken one fails instead of hanging.
inline constexpr milliseconds kPatience = 10s;

// Copies each character of `text` into one byte, with no terminator added, so `bytes_of("ab")` is
// {'a', 'b'}.
inline std::vector<uint8_t> bytes_of(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Polls `condition` until it holds; for effects that land on another thread.
template <typename Condition>
bool eventually(Condition condition, milliseconds timeout = kPatience) {
  // The deadline is fixed once, before the first check. A condition that already holds returns
  // true even with a zero timeout, and the condition is checked again after each 1 ms sleep.
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One datagram as it arrived: `bytes` holds only the received length, not the whole receive
// buffer, and `from` is the sender's address.
struct Received {
  std::vector<uint8_t> bytes;
  SocketAddr from;
};

// A UDP socket that records what arrives; `reply` may answer each datagram.
class UdpRecorder {
 public:
  using Reply = std::function<void(UdpSocket&, const Received&)>;

  // `bind_or_throw` runs in the member initializer, so a failed bind throws before any thread
  // exists. The short read timeout keeps `recv_from` from blocking for long, so `loop` sees
  // `running_` turn false.
  explicit UdpRecorder(const SocketAddr& bind_addr, Reply reply = {})
      : socket_(bind_or_throw(bind_addr)), reply_(std::move(reply)) {
    (void)socket_.set_read_timeout(10ms);
    thread_ = std::thread([this] { loop(); });
  }
  // Clearing the flag first lets the loop leave at its next check, and `join` then waits for that.
  ~UdpRecorder() {
    running_ = false;
    thread_.join();
  }
  UdpRecorder(const UdpRecorder&) = delete;
  UdpRecorder& operator=(const UdpRecorder&) = delete;

  // Null when the port is taken.
  static std::unique_ptr<UdpRecorder> try_bind(const SocketAddr& addr) {
    try {
      return std::make_unique<UdpRecorder>(addr);
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }

  SocketAddr addr() const { return *socket_.local_addr(); }

  // Returns a copy made under the lock, so the caller can iterate while the receive thread keeps
  // appending.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Until `count` datagrams have arrived.
  bool wait_for(std::size_t count, milliseconds timeout = kPatience) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  }

 private:
  static UdpSocket bind_or_throw(const SocketAddr& addr) {
    auto socket = UdpSocket::bind(addr);
    if (!socket) throw std::runtime_error("bind " + addr.to_string() + ": " + socket.error_text());
    return std::move(*socket);
  }

  // A 65536-byte buffer is large enough for any UDP payload. A failed or timed-out receive just
  // loops back to re-check `running_`.
  void loop() {
    std::vector<uint8_t> buffer(65536);
    while (running_) {
      auto got = socket_.recv_from(buffer);
      if (!got) continue;
      Received datagram{{buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size)},
                        got->from};
      // The reply is sent before the datagram is recorded and outside the lock. So when a
      // `wait_for` sees the datagram, its reply has already gone out, and a reply callback cannot
      // deadlock on `mutex_`.
      if (reply_) reply_(socket_, datagram);
      {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(datagram));
      }
      changed_.notify_all();
    }
  }

  UdpSocket socket_;
  Reply reply_;
  std::atomic<bool> running_{true};
  // Guards `received_`, which is shared between the receive thread and callers of `received` and
  // `wait_for`.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> received_;
  // Started last in the constructor body, after every other member is ready for `loop` to use.
  std::thread thread_;
};

// One step of the server's side of a conversation.
struct Step {
  enum class Kind { SendJson, SendRaw, WaitFrames, WaitProbes, Pause, Close };
  // Only the field named next to the chosen kind is read by `ScriptedServer::play`; the others
  // stay at their defaults.
  Kind kind = Kind::Pause;
  std::string text;            // SendJson: "{PEER}" becomes the server's peer address
  std::vector<uint8_t> bytes;  // SendRaw
  std::size_t count = 0;       // WaitFrames, WaitProbes
  // Read only for Pause, where it bounds the wait.
  milliseconds pause{0};

  static Step send(std::string json) {
    Step step{Kind::SendJson};
    step.text = std::move(json);
    return step;
  }
  static Step send_raw(std::vector<uint8_t> bytes) {
    Step step{Kind::SendRaw};
    step.bytes = std::move(bytes);
    return step;
  }
  static Step wait_frames(std::size_t count) {
    Step step{Kind::WaitFrames};
    step.count = count;
    return step;
  }
  // Until both probe ports have received `count` datagrams.
  static Step wait_probes(std::size_t count) {
    Step step{Kind::WaitProbes};
    step.count = count;
    return step;
  }
  static Step pause_for(milliseconds duration) {
    Step step{Kind::Pause};
    step.pause = duration;
    return step;
  }
  static Step close() { return Step{Kind::Close}; }

 private:
  // Private, so a step can be built only through the factories above, each of which sets the
  // matching field.
  explicit Step(Kind k) : kind(k) {}
};

// Prefixes the text with its length as four big-endian bytes, so "{}" becomes 00 00 00 02 '{' '}'.
// `read_frames` parses the same layout.
inline std::vector<uint8_t> frame_of(std::string_view json) {
  const auto length = static_cast<uint32_t>(json.size());
  std::vector<uint8_t> frame{static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  frame.insert(frame.end(), json.begin(), json.end());
  return frame;
}

// The serve thread accepts at most one connection and plays the script on it, while a reader
// thread records its frames. Both threads share `mutex_` and `changed_`, and the destructor wakes
// and joins them.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Step> script, std::string peer_addr = "")
      : script_(std::move(script)), peer_addr_(std::move(peer_addr)) {
    // `probe_` is set only when both UDP ports bound, so it marks success. Each try takes a fresh
    // kernel-chosen TCP port, for at most 100 tries.
    for (int tries = 0; tries < 100 && !probe_; ++tries) open_ports();
    if (!probe_) throw std::runtime_error("no three consecutive free ports");
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    // Set before the shutdown and notify so every woken wait and loop sees it. The shutdown
    // unblocks the reader's pending read.
    stopping_ = true;
    {
      std::lock_guard lock(mutex_);
      if (connection_.is_open()) ::shutdown(connection_.fd(), SHUT_RDWR);
    }
    changed_.notify_all();
    // `reader_` is assigned only by the serve thread, so once that thread is joined, `joinable`
    // gives a stable answer.
    thread_.join();
    if (reader_.joinable()) reader_.join();
    ::close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  UdpRecorder& probe() { return *probe_; }
  UdpRecorder& alt_probe() { return *alt_probe_; }

  // JSON texts of the frames received, in order.
  std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Only `serve` increments this, at most once, so the value is 0 or 1.
  int connections() const { return connections_; }
  bool wait_frames(std::size_t count, milliseconds timeout = kPatience) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
  }
  // Until the client has closed its end of the connection.
  bool wait_closed(milliseconds timeout = kPatience) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return peer_closed_; });
  }
  // Set whenever the reader stops, whether the client closed or the server itself shut the socket
  // down through Close or the destructor.
  bool peer_closed() const {
    std::lock_guard lock(mutex_);
    return peer_closed_;
  }

 private:
  void open_ports() {
    // Closes the listener left by a failed earlier try before opening a new one.
    if (listener_ >= 0) ::close(listener_);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose; `getsockname` then reports the choice.
    const SocketAddr any_port = SocketAddr::loopback(0);
    if (::bind(listener_, any_port.raw(), any_port.raw_len()) != 0 || ::listen(listener_, 4) != 0)
      return;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    // The two UDP ports must fit in 16 bits: from 65534, P+2 would be 65536.
    if (port_ > 65533) return;
    auto probe = UdpRecorder::try_bind(SocketAddr::loopback(static_cast<uint16_t>(port_ + 1)));
    auto alt = UdpRecorder::try_bind(SocketAddr::loopback(static_cast<uint16_t>(port_ + 2)));
    // If only one of the two binds, its recorder is destroyed when this function returns and the
    // next try starts over.
    if (probe && alt) {
      probe_ = std::move(probe);
      alt_probe_ = std::move(alt);
    }
  }

  void serve() {
    pollfd pfd{listener_, POLLIN, 0};
    // Polls in 10 ms slices so a destructor running before any client connects ends this wait.
    while (!stopping_ && ::poll(&pfd, 1, 10) <= 0) {
    }
    if (stopping_) return;
    {
      std::lock_guard lock(mutex_);
      // Assigned under the lock because the destructor reads `connection_` to shut it down.
      connection_ = TcpStream(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    }
    ++connections_;
    // Started only after `connection_` is set, since the reader reads from it.
    reader_ = std::thread([this] { read_frames(); });
    // Steps run in order on this thread. `stopping_` is checked between steps, so a destructor
    // abandons the rest of the script.
    for (const Step& step : script_) {
      if (stopping_) return;
      play(step);
    }
  }

  void play(const Step& step) {
    switch (step.kind) {
      case Step::Kind::SendJson: {
        std::string json = step.text;
        // Only the first "{PEER}" is replaced; 6 is its length.
        if (const auto at = json.find("{PEER}"); at != std::string::npos) json.replace(at, 6, peer_addr_);
        (void)connection_.write_all(frame_of(json));
        break;
      }
      case Step::Kind::SendRaw:
        (void)connection_.write_all(step.bytes);
        break;
      case Step::Kind::WaitFrames: {
        std::unique_lock lock(mutex_);
        // Gives up after kPatience and goes on with the next step either way. The destructor's
        // notify ends the wait early through `stopping_`.
        changed_.wait_for(lock, kPatience, [&] { return stopping_ || frames_.size() >= step.count; });
        break;
      }
      case Step::Kind::WaitProbes: {
        // Alternates 10 ms waits on the two recorders, so the step ends only once both have
        // `count` datagrams, the deadline passes, or the server is stopping.
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (!stopping_ && std::chrono::steady_clock::now() < give_up &&
               !(probe_->wait_for(step.count, 10ms) && alt_probe_->wait_for(step.count, 10ms))) {
        }
        break;
      }
      case Step::Kind::Pause: {
        std::unique_lock lock(mutex_);
        // A condition-variable wait instead of a sleep, so the destructor can cut a long pause
        // short.
        changed_.wait_for(lock, step.pause, [&] { return stopping_.load(); });
        break;
      }
      case Step::Kind::Close: {
        std::lock_guard lock(mutex_);
        ::shutdown(connection_.fd(), SHUT_RDWR);
        break;
      }
    }
  }

  // Each frame is a four-byte big-endian length followed by that many bytes. Header 00 00 01 02
  // means a 258-byte body. Any failed read ends the loop, including a close in the middle of a
  // frame.
  void read_frames() {
    for (;;) {
      uint8_t header[4];
      if (!connection_.read_exact(header)) break;
      const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                              (uint32_t{header[2]} << 8) | header[3];
      std::vector<uint8_t> body(length);
      if (!connection_.read_exact(body)) break;
      {
        std::lock_guard lock(mutex_);
        // The body is stored as text, in arrival order.
        frames_.emplace_back(body.begin(), body.end());
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      peer_closed_ = true;
    }
    changed_.notify_all();
  }

  const std::vector<Step> script_;
  const std::string peer_addr_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<UdpRecorder> probe_;
  std::unique_ptr<UdpRecorder> alt_probe_;

  // Read by the serve thread and written by the destructor without the lock, hence atomic.
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Assigned by `serve` and shut down by Close and the destructor, always under `mutex_`.
  TcpStream connection_;
  std::vector<std::string> frames_;
  bool peer_closed_ = false;
  std::thread thread_;
  std::thread reader_;
};

}  // namespace quorbel::testing
