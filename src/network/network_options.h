// What the send and receive threads can be given besides their inputs: the
// timing constants, and where the encoder comes from.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "codec/encoder.h"
#include "common/result.h"

namespace quorbel {

// The program runs with these defaults; tests shorten them.
struct NetworkTimings {
  // A Ping rides on the first frame cycle that starts more than this after the last one.
  std::chrono::milliseconds ping_interval{2000};
  // With no captured audio to send, a Keepalive after more than this without sending.
  std::chrono::milliseconds keepalive_interval{15000};
  // The peer counts as gone after more than this without a datagram from it.
  std::chrono::milliseconds silence_timeout{30000};
  // Longest wait for a datagram: bounds the receive thread's reaction to
  // `running` and the gap between play-out steps.
  std::chrono::milliseconds read_timeout{100};
};

// Makes the send thread's encoder; a test may hand in one that fails.
using EncoderFactory = std::function<Result<std::unique_ptr<AudioEncoder>>()>;

// The Opus encoder of the program.
Result<std::unique_ptr<AudioEncoder>> make_opus_encoder();

struct NetworkOptions {
  NetworkTimings timings;
  EncoderFactory make_encoder = make_opus_encoder;
};

}  // namespace quorbel
