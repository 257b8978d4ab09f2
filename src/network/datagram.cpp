/*
 * Builds and parses the media socket's datagrams. The three builders share `with_header` to lay
 * down the optional relay marker and the big-endian header, then append the payload.
 * `classify_datagram` runs the same layout in reverse: it checks length and marker, reads the
 * header back as a signed code, and sorts the datagram into hello, signal or audio. Hello text
 * must pass a strict UTF-8 check before it is exposed.
 */
#include "network/datagram.h"

#include <string>

#include "network/sequence.h"

namespace quorbel {

namespace {

// Reserves the whole datagram up front, so appending the payload does not reallocate.
std::vector<uint8_t> with_header(uint32_t header, std::size_t payload_bytes, bool relayed) {
  std::vector<uint8_t> bytes;
  bytes.reserve((relayed ? 1 : 0) + kHeaderBytes + payload_bytes);
  if (relayed) bytes.push_back(kRelayMarker);
  // Most significant byte first: 0x01020304 becomes 01 02 03 04, and Keepalive (-1) becomes FF FF
  // FF FF.
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(header >> shift));
  return bytes;
}

// The caller must pass at least four bytes; nothing is checked here.
uint32_t read_header(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const uint8_t> text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const uint8_t lead = text[i];
    std::size_t continuation = 0;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Cannot underflow, since i < size; this checks that all continuation bytes are present.
    if (text.size() - i - 1 < continuation) return false;
    // Only the first continuation byte has a narrowed range: E0 needs A0 or more (no overlong
    // form), ED needs 9F or less (no surrogate), and F0 and F4 bound the code point to
    // 10000..10FFFF.
    if (text[i + 1] < low || text[i + 1] > high) return false;
    // Later continuation bytes only need the 10xxxxxx pattern.
    for (std::size_t k = 2; k <= continuation; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
    }
    i += continuation + 1;
  }
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> build_audio_datagram(uint32_t seq, std::span<const uint8_t> packet,
                                                  bool relayed) {
  if (seq > kMaxSequence) {
    return make_error("Sequence number " + std::to_string(seq) + " is out of range",
                      ErrorKind::InvalidData);
  }
  if (packet.empty() || packet.size() > kMaxPacketBytes) {
    return make_error("Opus packet of " + std::to_string(packet.size()) +
                          " bytes does not fit a datagram",
                      ErrorKind::InvalidData);
  }
  std::vector<uint8_t> bytes = with_header(seq, packet.size(), relayed);
  bytes.insert(bytes.end(), packet.begin(), packet.end());
  return bytes;
}

std::vector<uint8_t> build_signal_datagram(Signal signal, bool relayed) {
  // The single zero byte gives the datagram the one payload byte that classify_datagram requires.
  std::vector<uint8_t> bytes = with_header(static_cast<uint32_t>(signal), 1, relayed);
  bytes.push_back(0x00);
  return bytes;
}

Result<std::vector<uint8_t>> build_hello_datagram(std::string_view version, bool relayed) {
  if (version.size() > kMaxPacketBytes) {
    return make_error("Version text of " + std::to_string(version.size()) +
                          " bytes does not fit a datagram",
                      ErrorKind::InvalidData);
  }
  std::vector<uint8_t> bytes =
      with_header(static_cast<uint32_t>(kHelloCode), version.size(), relayed);
  bytes.insert(bytes.end(), version.begin(), version.end());
  return bytes;
}

ReceivedDatagram classify_datagram(std::span<const uint8_t> bytes, bool relayed) {
  // A header and at least one payload byte, after the marker when relayed.
  const std::size_t header_at = relayed ? 1 : 0;
  // Example: unrelayed, 5 bytes is the minimum, while 4 bytes is only a header and is ignored.
  if (bytes.size() < header_at + kHeaderBytes + 1) return IgnoredDatagram{};
  if (relayed && bytes[0] != kRelayMarker) return IgnoredDatagram{};
  const std::span<const uint8_t> payload = bytes.subspan(header_at + kHeaderBytes);
  if (payload.size() > kMaxPacketBytes) return IgnoredDatagram{};

  const uint32_t header = read_header(bytes.subspan(header_at, kHeaderBytes));
  // Headers above 0x7FFFFFFF turn negative here, so 0xFFFFFFF8 reads as -8, the hello code.
  const auto code = static_cast<int32_t>(header);
  if (code == kHelloCode) {
    // Invalid text still yields a hello, so the receiver counts the peer as heard.
    if (!is_valid_utf8(payload)) return HelloDatagram{};
    return HelloDatagram{
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())};
  }
  // Relies on Bye (-7) and Keepalive (-1) being the ends of a gap-free range of signal values.
  if (code >= static_cast<int32_t>(Signal::Bye) && code <= static_cast<int32_t>(Signal::Keepalive)) {
    return SignalDatagram{static_cast<Signal>(code)};
  }
  // Whatever is left is audio, including headers above kMaxSequence, so seq is not limited to the
  // range the sender uses.
  return AudioDatagram{header, payload};
}

}  // namespace quorbel
