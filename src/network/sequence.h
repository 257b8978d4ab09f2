// Sequence numbers of audio frames: one per 20 ms frame, wrapping after
// kMaxSequence so the sixteen highest header values stay free for signals.
#pragma once

#include <cstdint>

namespace quorbel {

inline constexpr uint32_t kMaxSequence = 0xFFFFFFEF;

// After kMaxSequence comes 0 (so does anything above it).
constexpr uint32_t next_sequence(uint32_t seq) { return seq >= kMaxSequence ? 0 : seq + 1; }

// Serial arithmetic modulo 2^32: a is older than b when (a - b) mod 2^32 lies in
// 0x80000001..0xFFFFFFFF. Exactly half a turn apart, neither is older.
constexpr bool sequence_is_older(uint32_t a, uint32_t b) {
  return static_cast<uint32_t>(a - b) >= 0x80000001u;
}

}  // namespace quorbel
