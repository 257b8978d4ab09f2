/*
 * Wraps std::thread construction so that a std::system_error from the system ends the process with
 * abort instead of reaching the caller; spawn_detached goes through the same path.
 */
#include "common/threads.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace quorbel {

std::thread spawn_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void spawn_detached(std::function<void()> body) { spawn_thread(std::move(body)).detach(); }

}  // namespace quorbel
