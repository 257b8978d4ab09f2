// Lock-free single-producer single-consumer ring of samples, split into two halves
// that move to different threads. Neither side ever waits: a full ring drops what
// does not fit, an empty one returns what it has.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace quorbel {

// Every ring of the program holds 2 s of 48 kHz stereo.
inline constexpr std::size_t kRingCapacitySamples = 192000;

class SampleRingImpl;

class RingProducer {
 public:
  RingProducer() = default;
  explicit RingProducer(std::shared_ptr<SampleRingImpl> ring) : ring_(std::move(ring)) {}
  // Pushes as many samples as fit and returns that count; the rest is dropped.
  std::size_t push(std::span<const float> samples);
  bool valid() const { return ring_ != nullptr; }

 private:
  std::shared_ptr<SampleRingImpl> ring_;
};

class RingConsumer {
 public:
  RingConsumer() = default;
  explicit RingConsumer(std::shared_ptr<SampleRingImpl> ring) : ring_(std::move(ring)) {}
  // Pops up to out.size() samples into out and returns the count.
  std::size_t pop(std::span<float> out);
  // Samples ready to pop right now.
  std::size_t available() const;
  // Drops everything queued so far; returns the count dropped.
  std::size_t discard();
  bool valid() const { return ring_ != nullptr; }

 private:
  std::shared_ptr<SampleRingImpl> ring_;
};

std::pair<RingProducer, RingConsumer> make_sample_ring(
    std::size_t capacity_samples = kRingCapacitySamples);

}  // namespace quorbel
