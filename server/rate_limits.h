// Rate and count limits that keep one address from using up the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <unordered_map>

#include "addr_key.h"

namespace quorbel::server {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Holds up to `capacity` tokens and regains `capacity` of them per `period`;
// starts full. Time is passed in so tests and fuzzing control it.
class TokenBucket {
 public:
  TokenBucket(double capacity, Clock::duration period, TimePoint now);

  bool try_take(TimePoint now);
  bool has_token(TimePoint now);
  bool is_full(TimePoint now);

 private:
  void refill(TimePoint now);

  double capacity_;
  double tokens_per_ns_;
  double tokens_;
  TimePoint last_;
};

struct IpLimitConfig {
  std::size_t connections_per_ip = 32;
  unsigned room_creations_per_minute = 20;
  unsigned failed_joins_per_minute = 10;
};

// Per source IP: open connections, room creations and failed joins.
class IpLimits {
 public:
  explicit IpLimits(IpLimitConfig config) : config_(config) {}

  // Counts a new connection unless the IP is at its limit.
  bool try_open(const SocketAddr& peer, TimePoint now);
  void release(const SocketAddr& peer);
  bool try_create_room(const SocketAddr& peer, TimePoint now);
  // Whether a join may be looked up at all; refused once the failures used up the budget.
  bool may_join(const SocketAddr& peer, TimePoint now);
  void note_failed_join(const SocketAddr& peer, TimePoint now);

  // Forgets addresses with no connection and full budgets.
  void sweep(TimePoint now);
  std::size_t tracked() const { return entries_.size(); }

 private:
  struct Entry {
    std::size_t connections = 0;
    TokenBucket creations;
    TokenBucket failed_joins;
  };
  Entry& entry(const SocketAddr& peer, TimePoint now);

  IpLimitConfig config_;
  std::unordered_map<AddrKey, Entry, AddrKeyHash> entries_;
};

}  // namespace quorbel::server
