/*
 * Tests the `Encoder` and `Decoder` wrappers around libopus. A sine is encoded and decoded frame
 * by frame and compared with the input after shifting by the codec's lookahead. Encoding must
 * refuse any input other than one frame, and decoded lengths must follow the duration of packets
 * made by plain libopus. Loss concealment must be silent on a fresh decoder and carry on after a
 * tone, and both types must keep working after a move. `sine`, `raw_packet` and
 * `codec_delay_per_channel` build inputs and expectations with libopus directly.
 */
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <type_traits>
#include <vector>

#include "codec/audio_format.h"
#include "codec/decoder.h"
#include "codec/encoder.h"

namespace quorbel {
namespace {

// Both types must be move-only, with moves that cannot throw.
static_assert(!std::is_copy_constructible_v<Encoder> && std::is_nothrow_move_constructible_v<Encoder>);
static_assert(!std::is_copy_constructible_v<Decoder> && std::is_nothrow_move_constructible_v<Decoder>);

// Interleaved stereo sine, both channels alike, starting at sample `start` per channel.
std::vector<float> sine(std::size_t samples_per_channel, std::size_t start = 0, double hz = 440.0) {
  std::vector<float> pcm(samples_per_channel * kChannels);
  for (std::size_t i = 0; i < samples_per_channel; ++i) {
    // Time is taken from the absolute sample index, so consecutive frames join without a phase
    // jump.
    const double t = static_cast<double>(start + i) / kSampleRateHz;
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * t));
    pcm[2 * i] = v;
    pcm[2 * i + 1] = v;
  }
  return pcm;
}

// A packet of the given duration from a plain libopus encoder, for the packet
// shapes our own Encoder never makes.
std::vector<uint8_t> raw_packet(int duration_ms) {
  int status = 0;
  OpusEncoder* enc = opus_encoder_create(kSampleRateHz, kChannels, OPUS_APPLICATION_AUDIO, &status);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  EXPECT_EQ(status, OPUS_OK);
  // For example, 10 ms gives 480 samples per channel, matching the 960 interleaved samples the
  // decode test expects.
  const auto per_channel = static_cast<std::size_t>(kSampleRateHz / 1000 * duration_ms);
  const std::vector<float> pcm = sine(per_channel);
  std::vector<uint8_t> packet(kMaxPacketBytes);
  const int length = opus_encode_float(enc, pcm.data(), static_cast<int>(per_channel), packet.data(),
                                       static_cast<opus_int32>(packet.size()));
  opus_encoder_destroy(enc);
  EXPECT_GT(length, 0);
  // A failed encode returns a negative length; clamping it to 0 leaves an empty packet rather than
  // a huge resize.
  packet.resize(static_cast<std::size_t>(std::max(length, 0)));
  return packet;
}

// Reads the lookahead, in samples per channel, from a plain libopus encoder with the same rate,
// channels and application. The test assumes `Encoder` delays its output by the same amount.
int codec_delay_per_channel() {
  int status = 0;
  OpusEncoder* enc = opus_encoder_create(kSampleRateHz, kChannels, OPUS_APPLICATION_AUDIO, &status);
  opus_int32 lookahead = 0;
  opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
  opus_encoder_destroy(enc);
  return lookahead;
}

TEST(Codec, SineSurvivesEncodeAndDecodeFrameByFrame) {
  auto encoder = Encoder::create();
  auto decoder = Decoder::create();
  ASSERT_TRUE(encoder) << encoder.error_text();
  ASSERT_TRUE(decoder) << decoder.error_text();

  constexpr std::size_t kFrames = 10;
  std::vector<float> input, output;
  for (std::size_t f = 0; f < kFrames; ++f) {
    const std::vector<float> frame = sine(kFrameSamplesPerChannel, f * kFrameSamplesPerChannel);
    input.insert(input.end(), frame.begin(), frame.end());
    auto packet = encoder->encode(frame);
    ASSERT_TRUE(packet) << packet.error_text();
    ASSERT_GE(packet->size(), 1u);
    ASSERT_LE(packet->size(), kMaxPacketBytes);
    auto pcm = decoder->decode(*packet);
    ASSERT_TRUE(pcm) << pcm.error_text();
    ASSERT_EQ(pcm->size(), kFrameSamples);
    output.insert(output.end(), pcm->begin(), pcm->end());
  }

  // Output lags input by the codec's lookahead; compare the left channel past
  // the first two frames, where the encoder has settled.
  const auto delay = static_cast<std::size_t>(codec_delay_per_channel());
  double cross = 0, in_energy = 0, out_energy = 0;
  // Skips the first two frames. The `i + delay` bound keeps the shifted output index in range, and
  // `2 * i` reads the left channel only.
  for (std::size_t i = 2 * kFrameSamplesPerChannel; i + delay < kFrames * kFrameSamplesPerChannel; ++i) {
    const double x = input[2 * i], y = output[2 * (i + delay)];
    cross += x * y;
    in_energy += x * x;
    out_energy += y * y;
  }
  // A normalized correlation above 0.95 checks the waveform's shape, and the energy ratio checks
  // its loudness to within 10%.
  const double correlation = cross / std::sqrt(in_energy * out_energy);
  EXPECT_GT(correlation, 0.95);
  EXPECT_NEAR(std::sqrt(out_energy / in_energy), 1.0, 0.1);
}

TEST(Codec, SilenceEncodesToAValidPacket) {
  auto encoder = Encoder::create();
  ASSERT_TRUE(encoder);
  auto packet = encoder->encode(std::vector<float>(kFrameSamples, 0.0f));
  ASSERT_TRUE(packet) << packet.error_text();
  EXPECT_GE(packet->size(), 1u);
  EXPECT_LE(packet->size(), kMaxPacketBytes);
}

TEST(Codec, EncodeRefusesAnythingButOneFrame) {
  auto encoder = Encoder::create();
  ASSERT_TRUE(encoder);
  // The error text must name the expected 1920 samples and the count actually given, for zero
  // input, one sample short and one too many.
  for (std::size_t count : {std::size_t{0}, kFrameSamples - 1, kFrameSamples + 1}) {
    auto packet = encoder->encode(std::vector<float>(count, 0.0f));
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error_text(), "Expected 1920 samples, got " + std::to_string(count));
  }
}

TEST(Codec, DecodedLengthFollowsThePacket) {
  // The expected messages are built from `opus_strerror`, so they follow libopus's wording; the
  // assertion below pins one of them.
  const std::string too_small =
      std::string("Opus decode error: opus_decode_float: ") + opus_strerror(OPUS_BUFFER_TOO_SMALL);
  const std::string corrupt =
      std::string("Opus decode error: opus_decode_float: ") + opus_strerror(OPUS_INVALID_PACKET);
  ASSERT_EQ(std::string(opus_strerror(OPUS_BUFFER_TOO_SMALL)), "buffer too small");
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::size_t samples;  // 0: fails with `error`
    std::string error;
  };
  // Packets of 10 and 20 ms decode to their full length, while 40 and 60 ms packets fail as
  // "buffer too small". An empty packet is concealed as one full frame.
  const Case cases[] = {
      {"empty packet is concealed", {}, kFrameSamples, ""},
      {"10 ms packet", raw_packet(10), 960, ""},
      {"20 ms packet", raw_packet(20), kFrameSamples, ""},
      {"40 ms packet", raw_packet(40), 0, too_small},
      {"60 ms packet", raw_packet(60), 0, too_small},
      // Frame-count code 3 announcing zero frames.
      {"malformed packet", {0x03, 0x00}, 0, corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh decoder for each case, so no case sees state left by another.
    auto decoder = Decoder::create();
    ASSERT_TRUE(decoder);
    auto pcm = decoder->decode(c.packet);
    if (c.samples == 0) {
      ASSERT_FALSE(pcm);
      EXPECT_EQ(pcm.error_text(), c.error);
    } else {
      ASSERT_TRUE(pcm) << pcm.error_text();
      EXPECT_EQ(pcm->size(), c.samples);
    }
  }
}

TEST(Codec, ConcealmentIsSilentOnAFreshDecoderAndExtrapolatesAfterAudio) {
  auto decoder = Decoder::create();
  ASSERT_TRUE(decoder);
  auto fresh = decoder->decode_loss();
  ASSERT_TRUE(fresh) << fresh.error_text();
  ASSERT_EQ(fresh->size(), kFrameSamples);
  for (float s : *fresh) ASSERT_EQ(s, 0.0f);

  auto encoder = Encoder::create();
  ASSERT_TRUE(encoder);
  for (std::size_t f = 0; f < 5; ++f) {
    auto packet = encoder->encode(sine(kFrameSamplesPerChannel, f * kFrameSamplesPerChannel));
    ASSERT_TRUE(packet);
    ASSERT_TRUE(decoder->decode(*packet));
  }
  auto concealed = decoder->decode_loss();
  ASSERT_TRUE(concealed) << concealed.error_text();
  ASSERT_EQ(concealed->size(), kFrameSamples);
  double energy = 0;
  // A 0.5-amplitude sine has a mean square of 0.125, about 240 over 1920 samples. A threshold of 1
  // separates carried-on audio from near-silence.
  for (float s : *concealed) energy += s * s;
  EXPECT_GT(energy, 1.0) << "concealment after a tone should carry it on, not fall silent";
}

TEST(Codec, MovedCodecsKeepWorking) {
  auto created_encoder = Encoder::create();
  auto created_decoder = Decoder::create();
  ASSERT_TRUE(created_encoder && created_decoder);
  // Moving out of the results leaves the created objects moved-from, and only the new ones are
  // used.
  Encoder encoder = std::move(*created_encoder);
  Decoder decoder = std::move(*created_decoder);
  auto packet = encoder.encode(sine(kFrameSamplesPerChannel));
  ASSERT_TRUE(packet);
  auto pcm = decoder.decode(*packet);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->size(), kFrameSamples);
}

}  // namespace
}  // namespace quorbel
