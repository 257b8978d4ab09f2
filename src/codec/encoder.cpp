/*
 * Wraps one libopus encoder for the fixed 48 kHz stereo format. create() builds it in audio mode
 * and sets the bitrate. encode() then turns each exact 20 ms interleaved frame into one packet.
 * Every call feeds the same encoder state, so frames must arrive in stream order.
 */
#include "codec/encoder.h"

#include <opus.h>

#include <string>

#include "codec/audio_format.h"
#include "codec/opus_error.h"

namespace quorbel {

namespace {
constexpr opus_int32 kBitrate = 128000;
}  // namespace

void Encoder::Destroy::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

Result<Encoder> Encoder::create() {
  int status = OPUS_OK;
  std::unique_ptr<OpusEncoder, Destroy> handle(
      opus_encoder_create(kSampleRateHz, kChannels, OPUS_APPLICATION_AUDIO, &status));
  // A null handle with an OPUS_OK status is reported as an allocation failure.
  if (status != OPUS_OK || !handle) {
    return opus_error("Failed to create Opus encoder: ", "opus_encoder_create",
                      status != OPUS_OK ? status : OPUS_ALLOC_FAIL);
  }
  // Everything else (complexity, VBR, bandwidth, FEC, DTX) stays at libopus's defaults.
  status = opus_encoder_ctl(handle.get(), OPUS_SET_BITRATE(kBitrate));
  if (status != OPUS_OK) {
    return opus_error("Failed to set bitrate: ", "opus_encoder_ctl", status);
  }
  return Encoder(std::move(handle));
}

Result<std::vector<uint8_t>> Encoder::encode(std::span<const float> pcm) {
  // Checked before libopus sees the buffer, because libopus reads 960 samples per channel (1920
  // floats) from pcm whatever its actual size.
  if (pcm.size() != kFrameSamples) {
    return make_error("Expected " + std::to_string(kFrameSamples) + " samples, got " +
                          std::to_string(pcm.size()),
                      ErrorKind::InvalidData);
  }
  // The output buffer is sized to the largest datagram, so no packet can exceed what one send
  // carries.
  std::vector<uint8_t> packet(kMaxPacketBytes);
  const opus_int32 length =
      opus_encode_float(handle_.get(), pcm.data(), static_cast<int>(kFrameSamplesPerChannel),
                        packet.data(), static_cast<opus_int32>(packet.size()));
  if (length < 0) return opus_error("Opus encode error: ", "opus_encode_float", length);
  // Shrinks the buffer to the bytes libopus actually wrote.
  packet.resize(static_cast<std::size_t>(length));
  return packet;
}

}  // namespace quorbel
