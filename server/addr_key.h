// Compact, hashable forms of socket addresses for the server's lookup tables.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include <netinet/in.h>

#include "common/socket.h"

namespace quorbel::server {

// An IP address alone (per-IP limits) or with its port (relay endpoints).
struct AddrKey {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  uint8_t family = 0;

  static AddrKey endpoint(const SocketAddr& addr) {
    AddrKey key;
    const sockaddr* raw = addr.raw();
    if (raw->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(raw);
      std::memcpy(key.ip.data(), &in->sin_addr, 4);
      key.port = in->sin_port;
      key.family = 4;
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(raw);
      std::memcpy(key.ip.data(), &in6->sin6_addr, 16);
      key.port = in6->sin6_port;
      key.family = 6;
    }
    return key;
  }
  static AddrKey ip_only(const SocketAddr& addr) {
    AddrKey key = endpoint(addr);
    key.port = 0;
    return key;
  }

  bool operator==(const AddrKey&) const = default;
};

struct AddrKeyHash {
  // Keys only come from addresses that completed a TCP handshake or a valid
  // relay registration, so nobody can pick them freely; a fast mix will do.
  std::size_t operator()(const AddrKey& key) const {
    uint64_t high;
    uint64_t low;
    std::memcpy(&high, key.ip.data(), 8);
    std::memcpy(&low, key.ip.data() + 8, 8);
    uint64_t h = high * 0x9E3779B97F4A7C15ull;
    h ^= low + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= (uint64_t{key.port} << 8 | key.family) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    return static_cast<std::size_t>(h);
  }
};

}  // namespace quorbel::server
