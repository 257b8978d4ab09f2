#include "udp_port.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace quorbel::server {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr std::size_t kBatch = 64;
// The largest relayed media datagram is 4101 bytes; anything cut off is dropped.
constexpr std::size_t kMaxDatagram = 4608;
// After this many full batches the loop yields so signaling is not starved by a flood.
constexpr int kBatchesPerWake = 16;
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

}  // namespace

class UdpBatchPort::Impl {
 public:
  Impl(asio::io_context& io, UdpPort port, DatagramEvents& events)
      : port_(port), events_(events), socket_(io), buffers_(kBatch * kMaxDatagram) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      recv_iov_[i] = {buffers_.data() + i * kMaxDatagram, kMaxDatagram};
      send_msgs_[i].msg_hdr.msg_iov = &send_iov_[i];
      send_msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  Result<void> bind(const SocketAddr& addr) {
    udp::endpoint endpoint;
    std::memcpy(endpoint.data(), addr.raw(), addr.raw_len());
    endpoint.resize(addr.raw_len());
    error_code ec;
    socket_.open(endpoint.protocol(), ec);
    if (!ec) socket_.bind(endpoint, ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) return make_error(ec.message());
    // Bigger kernel buffers absorb bursts between two drains; the kernel may cap them.
    const int fd = socket_.native_handle();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    return {};
  }

  void wait() {
    socket_.async_wait(udp::socket::wait_read, [this](const error_code& ec) {
      if (!ec) drain();
    });
  }

  void stop() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  void drain() {
    const int fd = socket_.native_handle();
    for (int round = 0; round < kBatchesPerWake; ++round) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        msghdr& hdr = recv_msgs_[i].msg_hdr;
        hdr = {};
        hdr.msg_name = &recv_addrs_[i];
        hdr.msg_namelen = sizeof(sockaddr_storage);
        hdr.msg_iov = &recv_iov_[i];
        hdr.msg_iovlen = 1;
      }
      const int received = ::recvmmsg(fd, recv_msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (received <= 0) break;
      std::size_t forwards = 0;
      for (int i = 0; i < received; ++i) {
        const msghdr& hdr = recv_msgs_[i].msg_hdr;
        if (hdr.msg_flags & MSG_TRUNC) continue;
        const auto from =
            SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&recv_addrs_[i]), hdr.msg_namelen);
        if (!from) continue;
        uint8_t* data = buffers_.data() + static_cast<std::size_t>(i) * kMaxDatagram;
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
      send_all(fd, forwards);
      events_.batch_done();
      if (static_cast<std::size_t>(received) < kBatch) break;  // drained
    }
    wait();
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
  udp::socket socket_;
  std::vector<uint8_t> buffers_;
  std::array<mmsghdr, kBatch> recv_msgs_{};
  std::array<iovec, kBatch> recv_iov_{};
  std::array<sockaddr_storage, kBatch> recv_addrs_{};
  std::array<mmsghdr, kBatch> send_msgs_{};
  std::array<iovec, kBatch> send_iov_{};
  std::array<SocketAddr, kBatch> send_addrs_{};
};

UdpBatchPort::UdpBatchPort(asio::io_context& io, UdpPort port, DatagramEvents& events)
    : impl_(std::make_unique<Impl>(io, port, events)) {}

UdpBatchPort::~UdpBatchPort() = default;

Result<void> UdpBatchPort::bind(const SocketAddr& addr) { return impl_->bind(addr); }
void UdpBatchPort::start() { impl_->wait(); }
void UdpBatchPort::stop() { impl_->stop(); }

}  // namespace quorbel::server
