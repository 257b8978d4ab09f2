/*
 * Wraps POSIX sockets. SocketAddr holds an IPv4 or IPv6 address in a sockaddr_storage. TcpStream
 * and UdpSocket each own one file descriptor and close it on destruction or move-assignment.
 * Failures become Error values with strerror text, and would-block and timed-out codes are marked
 * TimedOut, so callers can tell an expired read timeout from other failures. Blocking reads, TCP
 * writes and the connect poll retry when a signal interrupts them (EINTR).
 */
#include "common/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace quorbel {
namespace {

Error os_error(int code) {
  // An expired SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK, so these count as timeouts alongside
  // ETIMEDOUT.
  const bool timed_out = code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT;
  return Error{std::strerror(code), timed_out ? ErrorKind::TimedOut : ErrorKind::Other};
}

std::optional<uint16_t> parse_port(std::string_view text) {
  // At most five characters, so from_chars cannot overflow unsigned; "65536" still passes here and
  // is refused below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring end to reach the last character refuses trailing text such as "80x".
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

Result<void> set_timeout(int fd, int option, milliseconds timeout) {
  timeval tv{};
  // Splits milliseconds into a timeval: 1500 ms becomes 1 s and 500000 µs. A zero duration gives a
  // zero timeval, which these socket options treat as no timeout.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_os_error();
  return {};
}

Result<SocketAddr> local_addr_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_os_error();
  return *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// Resets fd to -1, so a later close from the destructor after an explicit close does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Error last_os_error() { return os_error(errno); }

// Defaults to the IPv4 family, so is_ipv4, raw_len and port have a defined branch to take.
SocketAddr::SocketAddr() { storage_.ss_family = AF_INET; }

SocketAddr SocketAddr::ipv4(uint32_t host_order_ip, uint16_t port) {
  SocketAddr addr;
  auto* in = reinterpret_cast<sockaddr_in*>(&addr.storage_);
  in->sin_family = AF_INET;
  // Stored in network byte order: INADDR_LOOPBACK becomes the bytes 127, 0, 0, 1.
  in->sin_addr.s_addr = htonl(host_order_ip);
  in->sin_port = htons(port);
  return addr;
}

SocketAddr SocketAddr::loopback(uint16_t port) { return ipv4(INADDR_LOOPBACK, port); }

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr addr;
  // The bracketed form is IPv6: "[::1]:5000" gives host "::1" and port text "5000".
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Refuses a missing ']' or anything other than ':' right after it; an empty port after the
    // colon fails in parse_port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr.storage_);
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(*port);
    return addr;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  // inet_pton accepts only the four-part dotted form, which is what we want.
  const auto port = parse_port(text.substr(colon + 1));
  auto* in = reinterpret_cast<sockaddr_in*>(&addr.storage_);
  if (!port || ::inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return std::nullopt;
  in->sin_family = AF_INET;
  in->sin_port = htons(*port);
  return addr;
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddr addr;
  // The length checks keep memcpy from reading past what the kernel filled; any other family gives
  // nothing.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&addr.storage_, sa, sizeof(sockaddr_in));
    return addr;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&addr.storage_, sa, sizeof(sockaddr_in6));
    return addr;
  }
  return std::nullopt;
}

bool SocketAddr::is_ipv4() const { return storage_.ss_family == AF_INET; }

socklen_t SocketAddr::raw_len() const {
  // bind, connect and sendto need the length of the family actually stored.
  return is_ipv4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

uint16_t SocketAddr::port() const {
  if (is_ipv4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
}

SocketAddr SocketAddr::with_port(uint16_t port) const {
  SocketAddr copy = *this;
  if (is_ipv4()) reinterpret_cast<sockaddr_in*>(&copy.storage_)->sin_port = htons(port);
  else reinterpret_cast<sockaddr_in6*>(&copy.storage_)->sin6_port = htons(port);
  return copy;
}

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_ipv4())
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  const std::string port_text = std::to_string(port());
  // IPv6 is written in brackets, the same form parse accepts, so the text parses back.
  return is_ipv4() ? ip_string() + ":" + port_text : "[" + ip_string() + "]:" + port_text;
}

bool SocketAddr::same_ip(const SocketAddr& other) const {
  // Different families never compare equal, even when an IPv6 address maps an IPv4 one.
  if (storage_.ss_family != other.storage_.ss_family) return false;
  if (is_ipv4())
    return reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&other.storage_)->sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(&other.storage_)->sin6_addr,
                     sizeof(in6_addr)) == 0;
}

bool SocketAddr::operator==(const SocketAddr& other) const {
  // Only address and port are compared; IPv6 flow info and scope id are ignored.
  return same_ip(other) && port() == other.port();
}

// ---- TCP ----

TcpStream::~TcpStream() { close(); }
TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}
void TcpStream::close() { close_fd(fd_); }

Result<TcpStream> TcpStream::connect(const SocketAddr& addr, milliseconds timeout) {
  // Created non-blocking, so the connect can be bounded by poll with the timeout.
  TcpStream stream(::socket(addr.raw()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!stream.is_open()) return last_os_error();
  if (::connect(stream.fd_, addr.raw(), addr.raw_len()) != 0) {
    // EINPROGRESS means the handshake has started; completion is awaited by polling for
    // writability.
    if (errno != EINPROGRESS) return last_os_error();
    pollfd pfd{stream.fd_, POLLOUT, 0};
    int ready;
    // A signal restarts the poll with the full timeout again.
    do ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    while (ready < 0 && errno == EINTR);
    if (ready < 0) return last_os_error();
    if (ready == 0) return os_error(ETIMEDOUT);
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(stream.fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
    // Writability alone does not mean success; SO_ERROR holds the connect result, such as
    // ECONNREFUSED.
    if (so_error != 0) return os_error(so_error);
  }
  // Switched back to blocking, so later reads and writes wait, bounded only by the timeouts set
  // through set_read_timeout and set_write_timeout.
  const int flags = ::fcntl(stream.fd_, F_GETFL);
  ::fcntl(stream.fd_, F_SETFL, flags & ~O_NONBLOCK);
  return stream;
}

Result<void> TcpStream::set_read_timeout(milliseconds timeout) {
  return set_timeout(fd_, SO_RCVTIMEO, timeout);
}
Result<void> TcpStream::set_write_timeout(milliseconds timeout) {
  return set_timeout(fd_, SO_SNDTIMEO, timeout);
}

Result<std::size_t> TcpStream::read_some(std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    // Zero is returned as a value and means the peer closed; read_exact turns it into
    // ErrorKind::Closed.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

Result<void> TcpStream::read_exact(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_some(out.subspan(done));
    if (!n) return n.error();
    // The peer closed before out was filled, so the bytes already read stay in out but the call
    // fails.
    if (*n == 0) return make_error("failed to fill whole buffer", ErrorKind::Closed);
    done += *n;
  }
  return {};
}

Result<void> TcpStream::write_all(std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE. The
    // loop continues because send may accept fewer bytes than offered.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<SocketAddr> TcpStream::local_addr() const { return local_addr_of(fd_); }

// ---- UDP ----

UdpSocket::~UdpSocket() { close(); }
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}
void UdpSocket::close() { close_fd(fd_); }

Result<UdpSocket> UdpSocket::bind(const SocketAddr& addr) {
  // No SOCK_NONBLOCK here, so receives block until a datagram arrives or the read timeout expires.
  UdpSocket socket(::socket(addr.raw()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.is_open()) return last_os_error();
  if (::bind(socket.fd_, addr.raw(), addr.raw_len()) != 0) return last_os_error();
  return socket;
}

// Address 0 and port 0 mean all IPv4 interfaces and a port the kernel picks; local_addr reports
// which one.
Result<UdpSocket> UdpSocket::bind_any() { return bind(SocketAddr::ipv4(0, 0)); }

Result<std::size_t> UdpSocket::send_to(std::span<const uint8_t> bytes, const SocketAddr& to) {
  const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, to.raw(), to.raw_len());
  if (n < 0) return last_os_error();
  return static_cast<std::size_t>(n);
}

Result<Datagram> UdpSocket::recv_from(std::span<uint8_t> out) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = ::recvfrom(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    auto from = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    // n never exceeds out.size(), because the kernel discards the rest of a longer datagram. A
    // sender address of unknown family becomes a default SocketAddr instead of failing the read.
    return Datagram{static_cast<std::size_t>(n), from.value_or(SocketAddr())};
  }
}

Result<void> UdpSocket::connect(const SocketAddr& peer) {
  // Connecting fixes the destination for send, and the kernel then delivers only that peer's
  // datagrams to this socket.
  if (::connect(fd_, peer.raw(), peer.raw_len()) != 0) return last_os_error();
  return {};
}

Result<std::size_t> UdpSocket::send(std::span<const uint8_t> bytes) {
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n < 0) return last_os_error();
  return static_cast<std::size_t>(n);
}

Result<std::size_t> UdpSocket::recv(std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

Result<void> UdpSocket::set_read_timeout(milliseconds timeout) {
  return set_timeout(fd_, SO_RCVTIMEO, timeout);
}

Result<UdpSocket> UdpSocket::try_clone() const {
  // The duplicate refers to the same socket, so binding and options such as SO_RCVTIMEO are
  // shared, while closing one descriptor leaves the other open.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return last_os_error();
  return UdpSocket(copy);
}

Result<SocketAddr> UdpSocket::local_addr() const { return local_addr_of(fd_); }

}  // namespace quorbel
