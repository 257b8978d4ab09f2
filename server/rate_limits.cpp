/*
 * Implements token buckets that refill continuously from a time passed in by the caller. Also
 * keeps a per-IP table, keyed by address without port, holding a connection count and buckets for
 * room creations and failed joins. Entries are created on first use with full buckets and are
 * removed only by sweep once idle.
 */
#include "rate_limits.h"

#include <algorithm>
#include <iterator>

namespace quorbel::server {

using std::chrono::minutes;

TokenBucket::TokenBucket(double capacity, Clock::duration period, TimePoint now)
    : capacity_(capacity),
      tokens_per_ns_(capacity / static_cast<double>(std::chrono::nanoseconds(period).count())),
      tokens_(capacity),
      last_(now) {}

void TokenBucket::refill(TimePoint now) {
  // A clock reading at or before the last one adds nothing and leaves last_ unchanged.
  if (now <= last_) return;
  const auto elapsed_ns = std::chrono::nanoseconds(now - last_).count();
  tokens_ = std::min(capacity_, tokens_ + static_cast<double>(elapsed_ns) * tokens_per_ns_);
  last_ = now;
}

bool TokenBucket::try_take(TimePoint now) {
  refill(now);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

bool TokenBucket::has_token(TimePoint now) {
  refill(now);
  return tokens_ >= 1.0;
}

bool TokenBucket::is_full(TimePoint now) {
  refill(now);
  return tokens_ >= capacity_;
}

IpLimits::Entry& IpLimits::entry(const SocketAddr& peer, TimePoint now) {
  const AddrKey key = AddrKey::ip_only(peer);
  auto found = entries_.find(key);
  if (found != entries_.end()) return found->second;
  Entry fresh{0, TokenBucket(config_.room_creations_per_minute, minutes(1), now),
              TokenBucket(config_.failed_joins_per_minute, minutes(1), now)};
  return entries_.emplace(key, fresh).first->second;
}

bool IpLimits::try_open(const SocketAddr& peer, TimePoint now) {
  Entry& e = entry(peer, now);
  if (e.connections >= config_.connections_per_ip) return false;
  ++e.connections;
  return true;
}

void IpLimits::release(const SocketAddr& peer) {
  auto found = entries_.find(AddrKey::ip_only(peer));
  // Does not create an entry and never drops the count below zero.
  if (found != entries_.end() && found->second.connections > 0) --found->second.connections;
}

bool IpLimits::try_create_room(const SocketAddr& peer, TimePoint now) {
  return entry(peer, now).creations.try_take(now);
}

bool IpLimits::may_join(const SocketAddr& peer, TimePoint now) {
  // Only checks that a token is there. note_failed_join spends it, so 10 failures within a minute
  // block joins until about 6 seconds later, when a token has refilled.
  return entry(peer, now).failed_joins.has_token(now);
}

void IpLimits::note_failed_join(const SocketAddr& peer, TimePoint now) {
  (void)entry(peer, now).failed_joins.try_take(now);
}

void IpLimits::sweep(TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    const bool idle = e.connections == 0 && e.creations.is_full(now) && e.failed_joins.is_full(now);
    it = idle ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace quorbel::server
