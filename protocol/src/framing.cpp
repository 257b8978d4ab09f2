// Length-prefixed frames on a byte stream.
#include "quorbel_protocol.h"

namespace quorbel::proto {
namespace {

std::vector<uint8_t> frame_of(const std::string& json) {
  const auto len = static_cast<uint32_t>(json.size());
  std::vector<uint8_t> frame;
  frame.reserve(kFrameHeaderLen + json.size());
  frame.push_back(static_cast<uint8_t>(len >> 24));
  frame.push_back(static_cast<uint8_t>(len >> 16));
  frame.push_back(static_cast<uint8_t>(len >> 8));
  frame.push_back(static_cast<uint8_t>(len));
  frame.insert(frame.end(), json.begin(), json.end());
  return frame;
}

// The header, then the body. No limit applies when sending.
Result<std::vector<uint8_t>> read_body(ByteStream& stream) {
  std::array<uint8_t, kFrameHeaderLen> header{};
  if (auto r = stream.read_exact(header); !r) return r.error();
  auto len = frame_body_len(header);
  if (!len) return len.error();
  std::vector<uint8_t> body(*len);
  if (auto r = stream.read_exact(body); !r) return r.error();
  return body;
}

}  // namespace

std::vector<uint8_t> encode_frame(const ClientMsg& msg) { return frame_of(encode(msg)); }
std::vector<uint8_t> encode_frame(const ServerMsg& msg) { return frame_of(encode(msg)); }

Result<std::size_t> frame_body_len(std::span<const uint8_t, kFrameHeaderLen> header) {
  const uint32_t len = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                       (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (len > kMaxMessageLen) return make_error("message too large", ErrorKind::InvalidData);
  return static_cast<std::size_t>(len);
}

// One write of header and body together: the same bytes as two writes,
// without a small header segment waiting on its own.
Result<void> write_msg(ByteStream& stream, const ClientMsg& msg) { return stream.write_all(encode_frame(msg)); }
Result<void> write_msg(ByteStream& stream, const ServerMsg& msg) { return stream.write_all(encode_frame(msg)); }

Result<ServerMsg> read_msg(ByteStream& stream) {
  auto body = read_body(stream);
  if (!body) return body.error();
  return decode_server_msg(*body);
}

Result<ClientMsg> read_client_msg(ByteStream& stream) {
  auto body = read_body(stream);
  if (!body) return body.error();
  return decode_client_msg(*body);
}

}  // namespace quorbel::proto
