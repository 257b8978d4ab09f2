// The one audio format on the wire: no negotiation, every value fixed.
#pragma once

#include <cstddef>

namespace quorbel {

inline constexpr int kSampleRateHz = 48000;
inline constexpr int kChannels = 2;
// One codec frame is 20 ms.
inline constexpr std::size_t kFrameSamplesPerChannel = 960;
inline constexpr std::size_t kFrameSamples = kFrameSamplesPerChannel * kChannels;  // interleaved
// Largest packet the encoder may produce and a datagram may carry.
inline constexpr std::size_t kMaxPacketBytes = 4096;

}  // namespace quorbel
