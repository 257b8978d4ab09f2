// The half-second 440 Hz tone shared by the test tone and the sync tone.
#pragma once

#include <cmath>
#include <cstdint>

namespace quorbel {

// Length in interleaved samples: 24000 frames, 0.5 s.
inline constexpr uint64_t kToneLengthSamples = 48000;

// Sample k, counted in interleaved samples: the divisor is twice the sample
// rate, so both channels carry the tone. Float arithmetic in this exact order
// so that every build produces the same values.
inline float tone_sample(uint64_t k) {
  const float phase = ((static_cast<float>(k) / 96000.0f) * 440.0f * 2.0f) * 3.1415927f;
  return 0.3f * std::sin(phase);
}

}  // namespace quorbel
