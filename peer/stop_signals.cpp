/*
 * Turns SIGINT and SIGTERM into an ordinary callback. block_stop_signals masks both in the calling
 * thread, and watch_stop_signals starts a detached thread that receives them with sigwait, which
 * needs them already blocked.
 */
#include "peer/stop_signals.h"

#include <csignal>
#include <cstdlib>

#include "common/threads.h"

namespace quorbel::peer {
namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_stop_signals(std::function<void()> on_stop) {
  spawn_detached([on_stop = std::move(on_stop)] {
    const sigset_t set = stop_signal_set();
    for (int received = 0;;) {
      int signal_number = 0;
      // A failed sigwait is retried, so the watcher thread never exits.
      if (sigwait(&set, &signal_number) != 0) continue;
      // The counter means only the first signal runs on_stop; any later one ends the process
      // immediately.
      if (received++ == 0) on_stop();
      else std::_Exit(1);
    }
  });
}

}  // namespace quorbel::peer
