// Opus decoding and loss concealment of 20 ms stereo frames.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"

struct OpusDecoder;

namespace quorbel {

// Owns one libopus decoder. Packets and concealment must come in playout
// order, since concealment extrapolates from the last decoded audio. Move-only.
class Decoder {
 public:
  // Error: "Failed to create Opus decoder: opus_decoder_create: ...".
  static Result<Decoder> create();

  Decoder(Decoder&&) noexcept = default;
  Decoder& operator=(Decoder&&) noexcept = default;
  ~Decoder() = default;

  // Interleaved samples, at most kFrameSamples: a 10 ms packet gives 960.
  // An empty packet conceals one frame. A packet longer than 20 ms does not fit
  // and fails with "Opus decode error: opus_decode_float: buffer too small".
  Result<std::vector<float>> decode(std::span<const uint8_t> packet);

  // One concealed frame for a packet that never came (silence before the first
  // packet). Error: "Opus PLC error: opus_decode_float: ...".
  Result<std::vector<float>> decode_loss();

 private:
  struct Destroy {
    void operator()(OpusDecoder* decoder) const;
  };
  explicit Decoder(std::unique_ptr<OpusDecoder, Destroy> handle) : handle_(std::move(handle)) {}

  Result<std::vector<float>> decode_into_frame(const uint8_t* data, int32_t length, int fec,
                                               const char* prefix);

  std::unique_ptr<OpusDecoder, Destroy> handle_;
};

}  // namespace quorbel
