#include "jitter/jitter_buffer.h"

#include <algorithm>
#include <utility>

#include "network/sequence.h"

namespace quorbel {

static_assert(JitterBuffer::kEvictTo == 187 && JitterBuffer::kEvictTo > 0);

JitterBuffer::JitterBuffer(uint32_t target_depth) : target_depth_(target_depth) {
  frames_.reserve(kCapacity);
  due_.reserve(kCapacity);
}

JitterBuffer::HeldIt JitterBuffer::find(uint32_t seq) {
  return std::find_if(frames_.begin(), frames_.end(),
                      [seq](const Held& held) { return held.seq == seq; });
}

JitterBuffer::HeldIt JitterBuffer::oldest() {
  auto candidate = frames_.begin();
  for (auto it = frames_.begin(); it != frames_.end(); ++it) {
    if (sequence_is_older(it->seq, candidate->seq)) candidate = it;
  }
  return candidate;
}

void JitterBuffer::remove(HeldIt it) {
  if (it != frames_.end() - 1) *it = std::move(frames_.back());
  frames_.pop_back();
}

JitterBuffer::Insert JitterBuffer::insert(uint32_t seq, std::vector<uint8_t> packet) {
  // Equal to the slot due next is not late.
  if (next_seq_ && sequence_is_older(seq, *next_seq_)) return Insert::Late;
  if (find(seq) != frames_.end()) return Insert::Duplicate;
  if (frames_.size() >= kCapacity) evict_to_low_water();
  frames_.push_back(Held{seq, std::move(packet)});
  return Insert::Kept;
}

void JitterBuffer::evict_to_low_water() {
  while (frames_.size() > kEvictTo) remove(oldest());
  // Skip forward over evicted slots rather than conceal each of them.
  if (next_seq_ && find(*next_seq_) == frames_.end()) {
    const uint32_t oldest_left = oldest()->seq;
    if (sequence_is_older(*next_seq_, oldest_left)) next_seq_ = oldest_left;
  }
}

std::span<Playout> JitterBuffer::drain(Clock::time_point now) {
  due_.clear();
  if (!playing_) {
    if (frames_.size() >= target_depth_) {
      // Only a depth of 0 starts with nothing held.
      next_seq_ = frames_.empty() ? 0 : oldest()->seq;
      playing_ = true;
      playout_clock_ = now;
      lost_run_ = 0;
    }
    return {};
  }
  release_due_slots(now);
  return due_;
}

std::optional<JitterBuffer::Clock::time_point> JitterBuffer::next_due() const {
  if (!playing_) return std::nullopt;
  return playout_clock_ + kSlot;
}

void JitterBuffer::release_due_slots(Clock::time_point now) {
  const uint64_t stop_after = std::max<uint64_t>(uint64_t{target_depth_} + 2, kMinLossesBeforeStop);
  while (now - playout_clock_ >= kSlot) {
    // Advance by exactly one slot, not to now: slots that fell due while nobody
    // called all come out in this call.
    playout_clock_ += kSlot;
    const uint32_t seq = *next_seq_;
    if (const auto held = find(seq); held != frames_.end()) {
      due_.push_back(Playout{Playout::Frame{std::move(held->packet)}});
      remove(held);
      lost_run_ = 0;
    } else {
      due_.push_back(Playout{Playout::Lost{}});
      ++lost_run_;
    }
    next_seq_ = next_sequence(seq);
    if (lost_run_ >= stop_after) {
      // next_seq_ stays, so older packets are still refused while refilling.
      playing_ = false;
      lost_run_ = 0;
      return;
    }
  }
}

}  // namespace quorbel
