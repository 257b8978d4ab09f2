/*
 * Wraps one libopus decoder for the fixed 48 kHz stereo format. create() builds it, and both
 * decode() and decode_loss() go through decode_into_frame, which allocates one full 20 ms frame
 * and then shrinks it to the length libopus reports. Each call advances the decoder's internal
 * state, so output depends on the order of earlier calls.
 */
#include "codec/decoder.h"

#include <opus.h>

#include <algorithm>
#include <limits>

#include "codec/audio_format.h"
#include "codec/opus_error.h"

namespace quorbel {

void Decoder::Destroy::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

Result<Decoder> Decoder::create() {
  int status = OPUS_OK;
  std::unique_ptr<OpusDecoder, Destroy> handle(
      opus_decoder_create(kSampleRateHz, kChannels, &status));
  // The handle check catches a null return even when status stays OPUS_OK; that case is reported
  // as an allocation failure.
  if (status != OPUS_OK || !handle) {
    return opus_error("Failed to create Opus decoder: ", "opus_decoder_create",
                      status != OPUS_OK ? status : OPUS_ALLOC_FAIL);
  }
  return Decoder(std::move(handle));
}

Result<std::vector<float>> Decoder::decode(std::span<const uint8_t> packet) {
  constexpr const char* kPrefix = "Opus decode error: ";
  // libopus takes a 32-bit length; nothing that long is an Opus packet.
  if (packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
    return opus_error(kPrefix, "opus_decode_float", OPUS_INVALID_PACKET);
  }
  // No data makes libopus conceal one frame, as for a lost packet but without FEC.
  const uint8_t* data = packet.empty() ? nullptr : packet.data();
  // The cast cannot overflow, because sizes above the opus_int32 maximum were refused just above.
  return decode_into_frame(data, static_cast<int32_t>(packet.size()), 0, kPrefix);
}

Result<std::vector<float>> Decoder::decode_loss() {
  // Like decode's empty-packet path, this hands libopus no data; it differs only in passing 1 as
  // the fec flag.
  return decode_into_frame(nullptr, 0, 1, "Opus PLC error: ");
}

Result<std::vector<float>> Decoder::decode_into_frame(const uint8_t* data, int32_t length, int fec,
                                                      const char* prefix) {
  std::vector<float> pcm(kFrameSamples);
  // The frame size passed is the per-channel capacity, 960, so libopus refuses a packet longer
  // than 20 ms instead of writing past pcm.
  const int per_channel =
      opus_decode_float(handle_.get(), data, length, pcm.data(),
                        static_cast<int>(kFrameSamplesPerChannel), fec);
  if (per_channel < 0) return opus_error(prefix, "opus_decode_float", per_channel);
  // libopus counts samples per channel, so the count is multiplied by kChannels: a 10 ms packet
  // gives 480, which becomes 960 interleaved floats.
  pcm.resize(std::min(static_cast<std::size_t>(per_channel) * kChannels, kFrameSamples));
  return pcm;
}

}  // namespace quorbel
