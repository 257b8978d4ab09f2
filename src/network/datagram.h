// The datagrams of the media socket: audio frames, control signals and the
// hello. Pure functions; sockets and threads live elsewhere.
//
// Layout: [0x10 relay marker, relayed sessions only] [4-byte big-endian header] [payload]
//   header 0..kMaxSequence: audio frame, payload one Opus packet of 1..4096 bytes
//   header -1..-7:           control signal, payload the byte 0x00
//   header -8:               hello, payload the sender's version text (UTF-8)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/audio_format.h"
#include "common/result.h"

namespace quorbel {

inline constexpr uint8_t kRelayMarker = 0x10;
inline constexpr std::size_t kHeaderBytes = 4;
// Receive buffer size: marker, header and the largest Opus packet.
inline constexpr std::size_t kMaxDatagramBytes = 1 + kHeaderBytes + kMaxPacketBytes;
inline constexpr int32_t kHelloCode = -8;

enum class Signal : int32_t {
  Keepalive = -1,
  SyncTone = -2,
  RecordingStarted = -3,
  RecordingStopped = -4,
  Ping = -5,
  Pong = -6,
  Bye = -7,
};

// Sending. Each result goes out whole with one send call.

// Refuses a sequence number above kMaxSequence and a packet outside 1..kMaxPacketBytes.
Result<std::vector<uint8_t>> build_audio_datagram(uint32_t seq, std::span<const uint8_t> packet,
                                                  bool relayed);
std::vector<uint8_t> build_signal_datagram(Signal signal, bool relayed);
// Refuses a text longer than kMaxPacketBytes, which the peer could not receive whole.
Result<std::vector<uint8_t>> build_hello_datagram(std::string_view version, bool relayed);

// Receiving. The views point into the bytes given to classify_datagram.

// Too short, no relay marker in a relayed session, or a payload over kMaxPacketBytes:
// no effect at all, not even on the time the peer was last heard.
struct IgnoredDatagram {};
// Every header that is not a signal or the hello, the unused -16..-9 included.
struct AudioDatagram {
  uint32_t seq;
  std::span<const uint8_t> packet;
};
struct SignalDatagram {
  Signal signal;
};
struct HelloDatagram {
  // Absent when the text is not valid UTF-8; the peer still counts as heard.
  // (An empty text makes the datagram too short to be taken at all.)
  std::optional<std::string_view> version;
};
using ReceivedDatagram =
    std::variant<IgnoredDatagram, AudioDatagram, SignalDatagram, HelloDatagram>;

ReceivedDatagram classify_datagram(std::span<const uint8_t> bytes, bool relayed);

}  // namespace quorbel
