/*
 * Tests the datagram wire format and sequence arithmetic. The tables show the layout: a direct
 * datagram is a four-byte big-endian header followed by the payload, and a relayed one has the
 * marker byte 0x10 in front. Headers from 0 to kMaxSequence are audio sequence numbers, the
 * topmost values are signals read as negative 32-bit numbers, and FF FF FF F8 is a hello carrying
 * a version text. Helpers turn bytes into spaced hex and back, so expected datagrams read like a
 * packet dump.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/build_config.h"
#include "common/socket.h"
#include "network/datagram.h"
#include "network/sequence.h"

namespace quorbel {
namespace {

// Produces uppercase two-digit hex with one space between bytes. The byte buffer has room for the
// space, two digits and the terminating NUL.
std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  char byte[4];
  for (uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, "%s%02X", out.empty() ? "" : " ", b);
    out += byte;
  }
  return out;
}

std::vector<uint8_t> bytes_of(const std::string& hex_text) {
  std::vector<uint8_t> out;
  // Reads two digits every three characters, since the condition amounts to i < size. For example
  // "00 00 00 05" (11 characters) yields bytes from positions 0, 3, 6 and 9, and an empty string
  // yields no bytes.
  for (std::size_t i = 0; i + 1 < hex_text.size() + 1; i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex_text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// What a receiver makes of a datagram, as one line of text.
std::string describe(const ReceivedDatagram& received) {
  // There is one overload per alternative, so std::visit fails to compile if a kind of received
  // datagram has no overload here.
  struct Describe {
    std::string operator()(const IgnoredDatagram&) const { return "ignored"; }
    std::string operator()(const AudioDatagram& a) const {
      return "audio " + std::to_string(a.seq) + " " + hex(a.packet);
    }
    std::string operator()(const SignalDatagram& s) const {
      // The cast to int32_t makes a signal print as its negative code: keepalive as -1, bye as -7.
      return "signal " + std::to_string(static_cast<int32_t>(s.signal));
    }
    std::string operator()(const HelloDatagram& h) const {
      // version is empty when the payload is not valid UTF-8, as the broken, overlong, surrogate,
      // out-of-range and truncated cases below expect.
      return h.version ? "hello " + std::string(*h.version) : "hello without version";
    }
  };
  return std::visit(Describe{}, received);
}

TEST(Datagram, BuildsTheExactBytes) {
  const std::vector<uint8_t> packet{0xAA, 0xBB};
  struct Case {
    const char* name;
    std::vector<uint8_t> built;
    const char* expected;
  };
  // A relayed datagram is the direct one with 0x10 prepended, and each signal carries a single 00
  // byte after its header. The audio header is the sequence number big-endian, so 0x01020304 gives
  // 01 02 03 04.
  const Case cases[] = {
      {"hello", *build_hello_datagram(kProgramVersion, false), "FF FF FF F8 31 2E 30 2E 30"},
      {"relayed hello", *build_hello_datagram(kProgramVersion, true),
       "10 FF FF FF F8 31 2E 30 2E 30"},
      {"keepalive", build_signal_datagram(Signal::Keepalive, false), "FF FF FF FF 00"},
      {"relayed keepalive", build_signal_datagram(Signal::Keepalive, true), "10 FF FF FF FF 00"},
      {"sync tone", build_signal_datagram(Signal::SyncTone, false), "FF FF FF FE 00"},
      {"recording started", build_signal_datagram(Signal::RecordingStarted, false), "FF FF FF FD 00"},
      {"recording stopped", build_signal_datagram(Signal::RecordingStopped, false), "FF FF FF FC 00"},
      {"ping", build_signal_datagram(Signal::Ping, false), "FF FF FF FB 00"},
      {"relayed pong", build_signal_datagram(Signal::Pong, true), "10 FF FF FF FA 00"},
      {"bye", build_signal_datagram(Signal::Bye, false), "FF FF FF F9 00"},
      {"audio", *build_audio_datagram(0x01020304, packet, false), "01 02 03 04 AA BB"},
      {"relayed audio", *build_audio_datagram(0, packet, true), "10 00 00 00 00 AA BB"},
      {"last sequence number", *build_audio_datagram(kMaxSequence, packet, false),
       "FF FF FF EF AA BB"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.built), c.expected) << c.name;
}

TEST(Datagram, RefusesFieldsOutsideTheirLimits) {
  const std::vector<uint8_t> one(1), largest(kMaxPacketBytes), too_large(kMaxPacketBytes + 1);
  EXPECT_FALSE(build_audio_datagram(kMaxSequence + 1, one, false));
  EXPECT_FALSE(build_audio_datagram(0xFFFFFFFF, one, false));
  // An empty packet is refused, as are sequence numbers above kMaxSequence and packets above
  // kMaxPacketBytes.
  EXPECT_FALSE(build_audio_datagram(0, {}, false));
  EXPECT_FALSE(build_audio_datagram(0, too_large, true));
  // A relayed datagram with the largest packet fills kMaxDatagramBytes exactly, so that limit is
  // kMaxPacketBytes plus one marker byte and four header bytes. The direct form is one byte
  // shorter.
  EXPECT_EQ(build_audio_datagram(0, largest, true)->size(), kMaxDatagramBytes);
  EXPECT_EQ(build_audio_datagram(0, largest, false)->size(), kMaxDatagramBytes - 1);
  // A hello's version text is bounded by the same payload limit as an audio packet.
  EXPECT_FALSE(build_hello_datagram(std::string(kMaxPacketBytes + 1, 'v'), true));
  EXPECT_EQ(build_hello_datagram(std::string(kMaxPacketBytes, 'v'), true)->size(), kMaxDatagramBytes);
}

TEST(Datagram, ClassifiesByLengthMarkerAndHeader) {
  const std::string big_payload(3 * kMaxPacketBytes - 1, 'x');
  struct Case {
    const char* name;
    std::string bytes;  // hex
    bool relayed;
    std::string expected;
  };
  // Without the relayed flag the first byte is header, so 10 00 00 00 05 AA reads as sequence
  // 0x10000000 = 268435456 with payload 05 AA. With the flag, the first byte must be exactly 0x10.
  // A header with no payload, or anything shorter than a header, is ignored. Headers F0 to F7,
  // though above kMaxSequence, still come back as audio.
  const Case cases[] = {
      {"direct header alone", "00 00 00 05", false, "ignored"},
      {"direct smallest audio", "00 00 00 05 AA", false, "audio 5 AA"},
      {"relayed header alone", "10 00 00 00 05", true, "ignored"},
      {"relayed smallest audio", "10 00 00 00 05 AA", true, "audio 5 AA"},
      {"relayed without marker", "00 00 00 05 AA BB", true, "ignored"},
      {"relayed with another first byte", "11 00 00 00 05 AA", true, "ignored"},
      {"direct datagram starting like a marker", "10 00 00 00 05 AA", false, "audio 268435456 05 AA"},
      {"one-byte punch datagram", "01", false, "ignored"},
      {"empty", "", true, "ignored"},
      {"last sequence number", "FF FF FF EF AA", false, "audio 4294967279 AA"},
      {"unused header -16", "FF FF FF F0 AA", false, "audio 4294967280 AA"},
      {"unused header -9", "FF FF FF F7 AA", false, "audio 4294967287 AA"},
      {"keepalive", "FF FF FF FF 00", false, "signal -1"},
      {"relayed keepalive", "10 FF FF FF FF 00", true, "signal -1"},
      {"signal payload byte not examined", "FF FF FF FE 7F 7F", false, "signal -2"},
      {"bye", "FF FF FF F9 00", false, "signal -7"},
      {"hello", "FF FF FF F8 31 2E 30 2E 30", false, "hello 1.0.0"},
      {"relayed hello", "10 FF FF FF F8 31 2E 30 2E 30", true, "hello 1.0.0"},
      {"hello with four-byte character", "FF FF FF F8 F0 9F 8E B8", false, "hello \xF0\x9F\x8E\xB8"},
      {"hello with broken sequence", "FF FF FF F8 C3 28", false, "hello without version"},
      {"hello with overlong form", "FF FF FF F8 C0 AF", false, "hello without version"},
      {"hello with surrogate", "FF FF FF F8 ED A0 80", false, "hello without version"},
      {"hello above U+10FFFF", "FF FF FF F8 F4 90 80 80", false, "hello without version"},
      {"hello cut inside a character", "FF FF FF F8 31 E2 82", false, "hello without version"},
      {"hello with stray continuation", "FF FF FF F8 80", false, "hello without version"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(classify_datagram(bytes_of(c.bytes), c.relayed)), c.expected) << c.name;
  }
}

TEST(Datagram, PayloadsLargerThanAnOpusPacketAreIgnored) {
  for (bool relayed : {false, true}) {
    // The direct datagram holds four header bytes plus kMaxPacketBytes, and the relayed one holds
    // one more byte for the marker. The 0x55 header bytes read as sequence 0x55555555, which is
    // within range.
    std::vector<uint8_t> datagram(kMaxDatagramBytes - (relayed ? 0 : 1), 0x55);
    if (relayed) datagram[0] = kRelayMarker;
    auto largest = classify_datagram(datagram, relayed);
    ASSERT_TRUE(std::holds_alternative<AudioDatagram>(largest)) << relayed;
    EXPECT_EQ(std::get<AudioDatagram>(largest).packet.size(), kMaxPacketBytes);
    // One byte past the largest packet turns the same datagram into IgnoredDatagram rather than a
    // shortened audio packet.
    datagram.push_back(0x55);
    EXPECT_TRUE(std::holds_alternative<IgnoredDatagram>(classify_datagram(datagram, relayed)));
  }
}

TEST(Datagram, EverySignalSurvivesBothLayouts) {
  for (Signal signal : {Signal::Keepalive, Signal::SyncTone, Signal::RecordingStarted,
                        Signal::RecordingStopped, Signal::Ping, Signal::Pong, Signal::Bye}) {
    for (bool relayed : {false, true}) {
      // Building and then classifying must give back the same signal in both the direct and the
      // relayed layout.
      auto received = classify_datagram(build_signal_datagram(signal, relayed), relayed);
      ASSERT_TRUE(std::holds_alternative<SignalDatagram>(received));
      EXPECT_EQ(std::get<SignalDatagram>(received).signal, signal);
    }
  }
}

// The largest relayed datagram goes through a real socket whole.
TEST(Datagram, LargestRelayedAudioCrossesLoopbackWhole) {
  auto receiver = UdpSocket::bind(SocketAddr::loopback(0));
  auto sender = UdpSocket::bind(SocketAddr::loopback(0));
  ASSERT_TRUE(receiver && sender);
  ASSERT_TRUE(receiver->set_read_timeout(milliseconds(2000)));
  std::vector<uint8_t> packet(kMaxPacketBytes);
  // i * 7 wraps modulo 256 and changes from each byte to the next, so a shift or swap of bytes
  // fails the comparison below.
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
  auto datagram = build_audio_datagram(123456, packet, true);
  ASSERT_TRUE(datagram);
  // 4101 is 1 marker byte, 4 header bytes and a 4096-byte packet, which equals kMaxDatagramBytes
  // by the earlier test.
  ASSERT_EQ(datagram->size(), 4101u);
  ASSERT_TRUE(sender->send_to(*datagram, *receiver->local_addr()));

  // The buffer is as large as the largest datagram, so the receive is not cut short.
  std::vector<uint8_t> buffer(kMaxDatagramBytes);
  auto got = receiver->recv_from(buffer);
  ASSERT_TRUE(got) << got.error_text();
  ASSERT_EQ(got->size, 4101u);
  // Only the bytes actually received are classified, not the whole buffer.
  auto received = classify_datagram(std::span(buffer).first(got->size), true);
  ASSERT_TRUE(std::holds_alternative<AudioDatagram>(received));
  const auto& audio = std::get<AudioDatagram>(received);
  EXPECT_EQ(audio.seq, 123456u);
  EXPECT_TRUE(std::equal(audio.packet.begin(), audio.packet.end(), packet.begin(), packet.end()));
}

TEST(Sequence, SuccessorWrapsAfterTheLastNumber) {
  // kMaxSequence is 0xFFFFFFEF, and its successor is 0. Header values above it, such as 0xFFFFFFF5
  // and 0xFFFFFFFF, also map to 0.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 1}, {41, 42}, {0xFFFFFFEE, 0xFFFFFFEF}, {0xFFFFFFEF, 0}, {0xFFFFFFF5, 0}, {0xFFFFFFFF, 0}};
  for (auto [seq, next] : cases) EXPECT_EQ(next_sequence(seq), next) << seq;
}

TEST(Sequence, OlderBySerialArithmetic) {
  struct Case {
    uint32_t a, b;
    bool a_older;
  };
  // The cases treat a as older when b - a, taken modulo 2^32, lies from 1 to 2^31 - 1. For
  // example, 0 - 0xFFFFFFEF gives 17, so it is older across the wrap, while a gap of exactly 2^31
  // makes neither side older.
  const Case cases[] = {
      {4, 5, true},
      {5, 4, false},
      {5, 5, false},
      {0xFFFFFFEF, 0, true},  // across the wrap
      {0, 0xFFFFFFEF, false},
      {0, 0x7FFFFFFF, true},  // just under half a turn behind
      {0x7FFFFFFF, 0, false},
      {0, 0x80000000, false},  // exactly half a turn: neither
      {0x80000000, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sequence_is_older(c.a, c.b), c.a_older) << c.a << " " << c.b;
}

}  // namespace
}  // namespace quorbel
