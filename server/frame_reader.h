// Cuts the bytes of one TCP connection into message frames as they arrive,
// in whatever pieces the network delivers them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"

namespace quorbel::server {

class FrameReader {
 public:
  void append(std::span<const uint8_t> bytes);
  // The next complete frame's body, nullopt when more bytes are needed, or
  // "message too large" as soon as a header announces more than the limit
  // (the body is never waited for).
  Result<std::optional<std::vector<uint8_t>>> next();
  // Bytes of an unfinished frame are held.
  bool mid_frame() const { return start_ < pending_.size(); }

 private:
  std::vector<uint8_t> pending_;
  std::size_t start_ = 0;  // consumed prefix of pending_, dropped lazily
};

}  // namespace quorbel::server
