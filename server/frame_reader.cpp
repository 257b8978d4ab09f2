/*
 * Collects a TCP connection's bytes in one vector and hands out frame bodies. append adds bytes at
 * the end. next reads the fixed-length header at start_, gets the body length from
 * proto::frame_body_len, and copies the body out once all of it has arrived. Consumed bytes stay
 * ahead of start_ until the buffer is fully read or they pass half its size.
 */
#include "frame_reader.h"

#include "quorbel_protocol.h"

namespace quorbel::server {

void FrameReader::append(std::span<const uint8_t> bytes) {
  if (start_ == pending_.size()) {
    pending_.clear();
    start_ = 0;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<std::vector<uint8_t>>> FrameReader::next() {
  const std::size_t available = pending_.size() - start_;
  if (available < proto::kFrameHeaderLen) return std::optional<std::vector<uint8_t>>{};
  const std::span<const uint8_t, proto::kFrameHeaderLen> header(pending_.data() + start_,
                                                                proto::kFrameHeaderLen);
  auto len = proto::frame_body_len(header);
  // On a length error start_ is not advanced, and the error is returned before any body bytes are
  // awaited.
  if (!len) return len.error();
  if (available - proto::kFrameHeaderLen < *len) return std::optional<std::vector<uint8_t>>{};
  const auto body_begin = pending_.begin() + static_cast<std::ptrdiff_t>(start_ + proto::kFrameHeaderLen);
  std::vector<uint8_t> body(body_begin, body_begin + static_cast<std::ptrdiff_t>(*len));
  start_ += proto::kFrameHeaderLen + *len;
  // Keep the buffer from creeping: move the unread tail down once the dead prefix dominates.
  if (start_ > pending_.size() / 2) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return std::optional<std::vector<uint8_t>>(std::move(body));
}

}  // namespace quorbel::server
