#include "udp_port.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/threads.h"

namespace quorbel::server {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kBatch = 64;
// The largest relayed media datagram is 4101 bytes; anything cut off is dropped.
constexpr std::size_t kMaxDatagram = 4608;
// After this many full batches the loop yields so signaling is not starved by a flood.
constexpr int kBatchesPerWake = 16;
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
constexpr std::chrono::microseconds kGatherPause{300};
// How often the port's own thread looks at the stop flag while idle.
constexpr timeval kStopCheckInterval{0, 100 * 1000};

}  // namespace

class UdpBatchPort::Impl {
 public:
  Impl(asio::io_context& io, UdpPort port, DatagramEvents& events)
      : port_(port), events_(events), watcher_(io), buffers_(kBatch * kMaxDatagram) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      recv_iov_[i] = {buffers_.data() + i * kMaxDatagram, kMaxDatagram};
      send_msgs_[i].msg_hdr.msg_iov = &send_iov_[i];
      send_msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  ~Impl() { stop(); }

  Result<void> bind(const SocketAddr& addr) {
    auto socket = UdpSocket::bind(addr);
    if (!socket) return socket.error();
    socket_ = std::move(*socket);
    // Bigger kernel buffers absorb bursts between two drains; the kernel may cap them.
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    return {};
  }

  // Only a port read from the loop is known to the loop's poller: the relay
  // port's every datagram would otherwise wake the loop for nothing.
  void start_loop() {
    const int watched = ::fcntl(socket_.fd(), F_DUPFD_CLOEXEC, 0);
    error_code ec;
    watcher_.assign(watched, ec);
    if (ec) {
      ::close(watched);
      return;
    }
    wait();
  }

  void start_thread() {
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &kStopCheckInterval, sizeof kStopCheckInterval);
    thread_ = spawn_thread([this, fd = socket_.fd()] {
      while (!stopping_.load(std::memory_order_relaxed)) {
        const int received = receive(fd, MSG_WAITFORONE);
        if (received <= 0) continue;
        handle_batch(fd, static_cast<std::size_t>(received));
        // The queue is empty: let datagrams gather a moment so that the next
        // pair of system calls carries many, not one each. Costs at most this
        // much delay on a relayed path.
        if (static_cast<std::size_t>(received) < kBatch) std::this_thread::sleep_for(kGatherPause);
      }
    });
  }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    error_code ignored;
    watcher_.close(ignored);
  }

 private:
  void wait() {
    watcher_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
      if (!ec) drain();
    });
  }

  void drain() {
    const int fd = socket_.fd();
    for (int round = 0; round < kBatchesPerWake; ++round) {
      const int received = receive(fd, MSG_DONTWAIT);
      if (received <= 0) break;
      handle_batch(fd, static_cast<std::size_t>(received));
      if (static_cast<std::size_t>(received) < kBatch) break;  // drained
    }
    wait();
  }

  int receive(int fd, int flags) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      msghdr& hdr = recv_msgs_[i].msg_hdr;
      hdr = {};
      hdr.msg_name = &recv_addrs_[i];
      hdr.msg_namelen = sizeof(sockaddr_storage);
      hdr.msg_iov = &recv_iov_[i];
      hdr.msg_iovlen = 1;
    }
    return ::recvmmsg(fd, recv_msgs_.data(), kBatch, flags, nullptr);
  }

  void handle_batch(int fd, std::size_t received) {
    std::size_t forwards = 0;
    events_.batch_begin(port_);
    for (std::size_t i = 0; i < received; ++i) {
      const msghdr& hdr = recv_msgs_[i].msg_hdr;
      if (hdr.msg_flags & MSG_TRUNC) continue;
      const auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&recv_addrs_[i]), hdr.msg_namelen);
      if (!from) continue;
      uint8_t* data = buffers_.data() + i * kMaxDatagram;
      const std::size_t len = recv_msgs_[i].msg_len;
      const SocketAddr* to = events_.datagram_received(port_, *from, std::span<const uint8_t>(data, len));
      if (!to) continue;
      send_addrs_[forwards] = *to;
      send_iov_[forwards] = {data, len};
      msghdr& out = send_msgs_[forwards].msg_hdr;
      out.msg_name = const_cast<sockaddr*>(send_addrs_[forwards].raw());
      out.msg_namelen = send_addrs_[forwards].raw_len();
      ++forwards;
    }
    events_.batch_done(port_);
    send_all(fd, forwards);
  }

  // Forwards are best effort: a full send buffer drops the rest of the batch,
  // an unreachable destination drops that one datagram.
  void send_all(int fd, std::size_t count) {
    std::size_t sent = 0;
    while (sent < count) {
      const int n = ::sendmmsg(fd, send_msgs_.data() + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;
      } else {
        ++sent;
      }
    }
  }

  UdpPort port_;
  DatagramEvents& events_;
  UdpSocket socket_;
  asio::posix::stream_descriptor watcher_;
  std::vector<uint8_t> buffers_;
  std::array<mmsghdr, kBatch> recv_msgs_{};
  std::array<iovec, kBatch> recv_iov_{};
  std::array<sockaddr_storage, kBatch> recv_addrs_{};
  std::array<mmsghdr, kBatch> send_msgs_{};
  std::array<iovec, kBatch> send_iov_{};
  std::array<SocketAddr, kBatch> send_addrs_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

UdpBatchPort::UdpBatchPort(asio::io_context& io, UdpPort port, DatagramEvents& events)
    : impl_(std::make_unique<Impl>(io, port, events)) {}

UdpBatchPort::~UdpBatchPort() = default;

Result<void> UdpBatchPort::bind(const SocketAddr& addr) { return impl_->bind(addr); }
void UdpBatchPort::start_on_loop() { impl_->start_loop(); }
void UdpBatchPort::start_on_thread() { impl_->start_thread(); }
void UdpBatchPort::stop() { impl_->stop(); }

}  // namespace quorbel::server
