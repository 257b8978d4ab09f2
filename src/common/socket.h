// Small RAII wrappers over TCP and UDP sockets. Every error text ends in the
// system's description; callers put the failed step in front of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "common/result.h"

namespace quorbel {

using std::chrono::milliseconds;

// An IPv4 or IPv6 address with a port.
class SocketAddr {
 public:
  SocketAddr();  // 0.0.0.0:0
  // "a.b.c.d:port" or "[v6]:port"; no name resolution, nothing else accepted.
  static std::optional<SocketAddr> parse(std::string_view text);
  static SocketAddr ipv4(uint32_t host_order_ip, uint16_t port);
  static SocketAddr loopback(uint16_t port);
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

  std::string to_string() const;
  std::string ip_string() const;
  uint16_t port() const;
  SocketAddr with_port(uint16_t port) const;
  bool is_ipv4() const;
  bool same_ip(const SocketAddr& other) const;
  bool operator==(const SocketAddr& other) const;

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t raw_len() const;

 private:
  sockaddr_storage storage_{};
};

// Something whole messages can be read from and written to.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<void> read_exact(std::span<uint8_t> out) = 0;
  virtual Result<void> write_all(std::span<const uint8_t> bytes) = 0;
};

class TcpStream : public ByteStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override;
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  static Result<TcpStream> connect(const SocketAddr& addr, milliseconds timeout);

  // Zero means no timeout.
  Result<void> set_read_timeout(milliseconds timeout);
  Result<void> set_write_timeout(milliseconds timeout);
  Result<void> read_exact(std::span<uint8_t> out) override;
  Result<void> write_all(std::span<const uint8_t> bytes) override;
  // One read; 0 means the peer closed.
  Result<std::size_t> read_some(std::span<uint8_t> out);
  Result<SocketAddr> local_addr() const;
  void close();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Datagram {
  std::size_t size = 0;
  SocketAddr from;
};

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  static Result<UdpSocket> bind(const SocketAddr& addr);
  // The IPv4 wildcard address with a port chosen by the system.
  static Result<UdpSocket> bind_any();

  Result<std::size_t> send_to(std::span<const uint8_t> bytes, const SocketAddr& to);
  Result<Datagram> recv_from(std::span<uint8_t> out);
  Result<void> connect(const SocketAddr& peer);
  Result<std::size_t> send(std::span<const uint8_t> bytes);
  Result<std::size_t> recv(std::span<uint8_t> out);
  // Zero means no timeout.
  Result<void> set_read_timeout(milliseconds timeout);
  // A second handle on the same socket (its own file descriptor).
  Result<UdpSocket> try_clone() const;
  Result<SocketAddr> local_addr() const;
  void close();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// strerror of errno, with the kind a caller tests (timeouts apart).
Error last_os_error();

}  // namespace quorbel
