// Holds received Opus packets by sequence number and releases one slot every
// 20 ms in strict order once target_depth packets have gathered. Absorbs
// network jitter and reordering for a fixed extra delay of about depth x 20 ms.
// Owned by one thread; no thread or timer of its own: time is what the owner
// passes to drain().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace quorbel {

// One slot of output.
struct Playout {
  struct Frame {
    std::vector<uint8_t> packet;  // decode this
  };
  struct Lost {};  // nothing came for this slot: conceal one frame
  std::variant<Frame, Lost> item;
};

class JitterBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kSlot = std::chrono::milliseconds(20);
  static constexpr std::size_t kCapacity = 250;              // 5 s of frames
  static constexpr std::size_t kEvictTo = kCapacity * 3 / 4;  // 187
  static constexpr uint64_t kMinLossesBeforeStop = 3;

  explicit JitterBuffer(uint32_t target_depth);

  enum class Insert { Kept, Late, Duplicate };

  // Keeps the packet unless it is late (older than the slot due next) or a
  // duplicate (the first copy stays). A full buffer first drops its oldest
  // packets down to kEvictTo and, if the slot due next went with them, moves
  // playout forward to the oldest packet left. Tells which, for statistics.
  Insert insert(uint32_t seq, std::vector<uint8_t> packet);

  // The slots due at `now`, in playout order; often none. Buffering: starts
  // playout once target_depth packets are held, the first slot falling due one
  // kSlot later. Playing: one slot per kSlot since the start, so a late caller
  // gets a burst; after max(target_depth + 2, 3) Lost slots in a row it goes
  // back to buffering. The items stay valid until the next call; the caller may
  // move the packets out.
  std::span<Playout> drain(Clock::time_point now = Clock::now());

  // Takes effect at the next start or stop decision; nothing held is touched.
  void set_target_depth(uint32_t frames) { target_depth_ = frames; }
  uint32_t target_depth() const { return target_depth_; }
  bool playing() const { return playing_; }
  // While playing, the instant the next slot falls due, so the owner can sleep
  // until then instead of handing it out late; none while buffering, when only
  // an insert can start playout.
  std::optional<Clock::time_point> next_due() const;
  std::size_t held() const { return frames_.size(); }

 private:
  struct Held {
    uint32_t seq;
    std::vector<uint8_t> packet;
  };
  using HeldIt = std::vector<Held>::iterator;

  HeldIt find(uint32_t seq);
  // Candidate scan: any key older than the candidate replaces it. frames_ not empty.
  HeldIt oldest();
  void remove(HeldIt it);
  void evict_to_low_water();
  void release_due_slots(Clock::time_point now);

  // Invariant: present while playing_.
  std::optional<uint32_t> next_seq_;
  // While playing, the next slot falls due one kSlot after this instant.
  Clock::time_point playout_clock_{};
  // Unordered, at most kCapacity entries; the storage is reserved once so
  // steady operation does not allocate.
  std::vector<Held> frames_;
  std::vector<Playout> due_;
  uint32_t target_depth_;
  uint64_t lost_run_ = 0;
  bool playing_ = false;
};

}  // namespace quorbel
