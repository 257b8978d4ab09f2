/*
 * Backs both halves of a sample ring with one Boost lock-free single-producer single-consumer
 * queue. The queue is held through a shared_ptr, so it lives until both halves are gone.
 */
#include "common/sample_ring.h"

#include <boost/lockfree/spsc_queue.hpp>

namespace quorbel {

class SampleRingImpl {
 public:
  explicit SampleRingImpl(std::size_t capacity) : queue(capacity) {}
  boost::lockfree::spsc_queue<float> queue;
};

std::size_t RingProducer::push(std::span<const float> samples) {
  // The queue's bulk push copies as many samples as fit and returns that count.
  return ring_->queue.push(samples.data(), samples.size());
}

std::size_t RingConsumer::pop(std::span<float> out) {
  return ring_->queue.pop(out.data(), out.size());
}

std::size_t RingConsumer::available() const { return ring_->queue.read_available(); }

std::size_t RingConsumer::discard() {
  float scratch[1024];
  std::size_t total = 0;
  while (std::size_t n = ring_->queue.pop(scratch, std::size(scratch))) total += n;
  return total;
}

std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity_samples) {
  auto ring = std::make_shared<SampleRingImpl>(capacity_samples);
  return {RingProducer(ring), RingConsumer(ring)};
}

}  // namespace quorbel
