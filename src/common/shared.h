// Values shared between the GUI thread and worker threads.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>

namespace quorbel {

// One atomic value. Loads and stores are relaxed: no cell publishes another.
// Floats are kept as their 32-bit pattern so every cell is a plain lock-free integer.
template <typename T>
class AtomicCell {
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, uint32_t> ||
                    std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t> ||
                    std::is_same_v<T, float>,
                "cells hold flags, integers or 32-bit floats");
  using Stored = std::conditional_t<std::is_same_v<T, float>, uint32_t, T>;

 public:
  explicit AtomicCell(T initial = T{}) : stored_(to_stored(initial)) {}

  T load() const { return from_stored(stored_.load(std::memory_order_relaxed)); }
  void store(T value) { stored_.store(to_stored(value), std::memory_order_relaxed); }
  T exchange(T value) {
    return from_stored(stored_.exchange(to_stored(value), std::memory_order_relaxed));
  }
  // Integers only: counters kept by worker threads.
  T fetch_add(T delta) requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return stored_.fetch_add(delta, std::memory_order_relaxed);
  }

 private:
  static Stored to_stored(T v) {
    if constexpr (std::is_same_v<T, float>) return std::bit_cast<uint32_t>(v);
    else return v;
  }
  static T from_stored(Stored v) {
    if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(v);
    else return v;
  }

  std::atomic<Stored> stored_;
  static_assert(std::atomic<Stored>::is_always_lock_free);
};

// Reference-counted: the GUI thread and each worker hold one reference.
template <typename T>
using Cell = std::shared_ptr<AtomicCell<T>>;

template <typename T>
Cell<T> make_cell(T initial = T{}) {
  return std::make_shared<AtomicCell<T>>(initial);
}

// A value that a worker replaces and the GUI thread copies, under a mutex.
template <typename T>
class Slot {
 public:
  explicit Slot(T initial = T{}) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

template <typename T>
using SharedSlot = std::shared_ptr<Slot<T>>;

template <typename T>
SharedSlot<T> make_slot(T initial = T{}) {
  return std::make_shared<Slot<T>>(std::move(initial));
}

}  // namespace quorbel
