// Opus encoding of 20 ms stereo frames at 128 kb/s.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"

struct OpusEncoder;

namespace quorbel {

// What the send path needs from an encoder. Lets a test make one frame fail,
// which real libopus never does for a valid frame.
class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  // pcm: exactly kFrameSamples interleaved floats. Returns one packet of
  // 1 to kMaxPacketBytes bytes.
  virtual Result<std::vector<uint8_t>> encode(std::span<const float> pcm) = 0;

 protected:
  AudioEncoder() = default;
  AudioEncoder(const AudioEncoder&) = default;
  AudioEncoder& operator=(const AudioEncoder&) = default;
};

// Owns one libopus encoder. Consecutive packets depend on each other, so one
// Encoder serves exactly one outgoing stream, in order. Move-only.
class Encoder final : public AudioEncoder {
 public:
  // Errors: "Failed to create Opus encoder: opus_encoder_create: ..." or
  // "Failed to set bitrate: opus_encoder_ctl: ...".
  static Result<Encoder> create();

  Encoder(Encoder&&) noexcept = default;
  Encoder& operator=(Encoder&&) noexcept = default;
  ~Encoder() override = default;

  // Errors: "Expected 1920 samples, got N" for a wrong frame length (a caller
  // bug, refused rather than read out of bounds), otherwise
  // "Opus encode error: opus_encode_float: ...".
  Result<std::vector<uint8_t>> encode(std::span<const float> pcm) override;

 private:
  struct Destroy {
    void operator()(OpusEncoder* encoder) const;
  };
  explicit Encoder(std::unique_ptr<OpusEncoder, Destroy> handle) : handle_(std::move(handle)) {}

  std::unique_ptr<OpusEncoder, Destroy> handle_;
};

}  // namespace quorbel
