// What the capture and playback callbacks count for whoever watches a session
// from outside (the headless peer's statistics). Written on the real-time
// thread with plain atomic stores; the cells exist from the start, so the
// callbacks never test for them.
#pragma once

#include <cstdint>

#include "common/shared.h"

namespace quorbel {

struct CaptureCounters {
  // Monotonic clock (steady_clock, ns) when the first non-empty block came in; 0 until then.
  Cell<uint64_t> first_block_ns = make_cell<uint64_t>(0);
  // Samples the capture feed had no room for.
  Cell<uint64_t> samples_dropped = make_cell<uint64_t>(0);
};

struct PlaybackCounters {
  // Monotonic clock (steady_clock, ns) of the first block that played any of
  // the peer's audio; 0 until then. The peer's samples start that block.
  Cell<uint64_t> first_remote_block_ns = make_cell<uint64_t>(0);
};

}  // namespace quorbel
