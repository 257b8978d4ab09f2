// Signaling messages between the program and the signaling server, and the
// frame that carries them on TCP: a 4-byte big-endian length, then compact JSON.
//
// JSON form (both directions): a variant without fields is the string of its
// name ("CreateRoom"); a variant with fields is a one-member object,
// {"JoinRoom":{"code":"abc"}}. Readers also take {"PeerJoined":null}, skip
// unknown members inside the field object, and refuse missing or repeated fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/socket.h"

namespace quorbel::proto {

// ---- Program to server ----
struct CreateRoom {
  bool operator==(const CreateRoom&) const = default;
};
struct JoinRoom {
  std::string code;
  bool operator==(const JoinRoom&) const = default;
};
struct HolePunchResult {
  bool success = false;
  bool operator==(const HolePunchResult&) const = default;
};
using ClientMsg = std::variant<CreateRoom, JoinRoom, HolePunchResult>;

// ---- Server to program ----
struct LatestVersion {
  std::string version;
  bool operator==(const LatestVersion&) const = default;
};
struct RoomCreated {
  std::string code;
  bool operator==(const RoomCreated&) const = default;
};
struct PeerJoined {
  bool operator==(const PeerJoined&) const = default;
};
struct StartHolePunch {
  SocketAddr peer_public;
  bool operator==(const StartHolePunch&) const = default;
};
struct SymmetricNat {
  bool operator==(const SymmetricNat&) const = default;
};
struct UseRelay {
  bool operator==(const UseRelay&) const = default;
};
// The server refuses; `message` is shown to the user. Named "Error" on the wire.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
using ServerMsg =
    std::variant<LatestVersion, RoomCreated, PeerJoined, StartHolePunch, SymmetricNat, UseRelay, Error>;

// Largest JSON text a reader accepts in one frame.
inline constexpr std::size_t kMaxMessageLen = 65536;
inline constexpr std::size_t kFrameHeaderLen = 4;

// The variant's name as on the wire ("StartHolePunch").
std::string_view variant_name(const ClientMsg& msg);
std::string_view variant_name(const ServerMsg& msg);

// Compact JSON text.
std::string encode(const ClientMsg& msg);
std::string encode(const ServerMsg& msg);

// Parses one JSON value (only whitespace may follow). Failures are of the
// invalid-data kind and read like "missing field `code` at line 1 column 17".
Result<ClientMsg> decode_client_msg(std::span<const uint8_t> json);
Result<ServerMsg> decode_server_msg(std::span<const uint8_t> json);

// Header plus JSON, ready to send.
std::vector<uint8_t> encode_frame(const ClientMsg& msg);
std::vector<uint8_t> encode_frame(const ServerMsg& msg);

// The body length a frame header announces; "message too large" (invalid data)
// above kMaxMessageLen, so the caller can refuse before reading the body.
Result<std::size_t> frame_body_len(std::span<const uint8_t, kFrameHeaderLen> header);

// Blocking, stateless: nothing is buffered between calls. Read failures of the
// stream come back unchanged (kinds TimedOut, Closed, Other).
Result<void> write_msg(ByteStream& stream, const ClientMsg& msg);
Result<void> write_msg(ByteStream& stream, const ServerMsg& msg);
Result<ServerMsg> read_msg(ByteStream& stream);
Result<ClientMsg> read_client_msg(ByteStream& stream);

// RoomCreated { code: "abc" }, PeerJoined, StartHolePunch { peer_public: 1.2.3.4:5 }.
std::string debug_text(const ServerMsg& msg);
std::string debug_text(const ClientMsg& msg);

}  // namespace quorbel::proto

namespace quorbel {
using proto::ClientMsg;
using proto::debug_text;
using proto::read_client_msg;
using proto::read_msg;
using proto::ServerMsg;
using proto::write_msg;
}  // namespace quorbel
