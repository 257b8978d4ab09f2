// SIGINT and SIGTERM as a request to leave. A thread of its own waits for
// them, so the reaction runs as ordinary code rather than in a signal handler.
#pragma once

#include <functional>

namespace quorbel::peer {

// Blocks both signals in the calling thread and so in every thread it starts
// later. Call first thing in main, before any thread exists.
void block_stop_signals();

// Starts the waiting thread: the first signal runs `on_stop` there; a second
// one ends the process at once with status 1, for a leave that hangs.
void watch_stop_signals(std::function<void()> on_stop);

}  // namespace quorbel::peer
