// Thread creation with the program's one rule for failure: the process ends.
#pragma once

#include <functional>
#include <thread>

namespace quorbel {

// Starts a thread; when the system refuses, prints "failed to spawn thread" and aborts.
std::thread spawn_thread(std::function<void()> body);

// Same, detached: for workers that stop by themselves on a shared flag.
void spawn_detached(std::function<void()> body);

}  // namespace quorbel
