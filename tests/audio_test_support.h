// Helpers shared by the audio, tee and recorder tests.
#pragma once

#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include "common/sample_ring.h"

namespace quorbel::testing {

// Polls `done` until it holds or `timeout` passes; returns its last value.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Pops from `consumer` until `count` samples came or the timeout passed.
inline std::vector<float> pop_samples(RingConsumer& consumer, std::size_t count,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<float> out(count);
  std::size_t got = 0;
  wait_until(
      [&] {
        got += consumer.pop(std::span(out).subspan(got));
        return got == count;
      },
      timeout);
  out.resize(got);
  return out;
}

}  // namespace quorbel::testing
