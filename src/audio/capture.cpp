/*
 * Opens an input device at the fixed stereo 48 kHz configuration and starts it. Each captured
 * block goes to a CaptureBlockHandler that was given the producer half of a new sample ring. The
 * device's supported list decides between float and 16-bit delivery, and the matching callback
 * variant is handed to the backend. The caller gets the running stream together with the ring's
 * consumer half.
 */
#include "audio/capture.h"

#include <cstdio>

#include "audio/block_handlers.h"

namespace quorbel {
namespace {

// The first float type listed wins; without one the last listed type decides;
// a device that lists nothing is opened as float.
SampleType choose_sample_type(const std::vector<SupportedStreamConfig>& configs) {
  for (const auto& config : configs) {
    if (config.sample_type == SampleType::F32) return SampleType::F32;
  }
  // E.g. [I16, F32] gives F32, while [I16, I24] gives I24, which the switch below rejects as
  // unsupported.
  return configs.empty() ? SampleType::F32 : configs.back().sample_type;
}

}  // namespace

Result<std::pair<CaptureStream, RingConsumer>> start_capture(const Device& device,
                                                             Cell<float> input_level,
                                                             CaptureCounters counters) {
  auto [producer, consumer] = make_sample_ring();

  auto configs = device.backend().supported_input_configs();
  if (!configs) return configs.error().prefixed("Failed to query input configs: ");
  const SampleType sample_type = choose_sample_type(*configs);

  // Shared by whichever callback the sample type picks; lives as long as the stream.
  auto handler = std::make_shared<CaptureBlockHandler>(std::move(producer), std::move(input_level),
                                                       std::move(counters));
  InputCallback data;
  switch (sample_type) {
    case SampleType::F32:
      data = InputCallbackF32([handler](std::span<const float> block) {
        handler->on_float_block(block);
      });
      break;
    case SampleType::I16:
      data = InputCallbackI16([handler](std::span<const int16_t> block) {
        handler->on_i16_block(block);
      });
      break;
    default:
      return make_error("Unsupported sample format: " + std::string(sample_type_name(sample_type)));
  }
  // Drops the local reference so the callback's copy becomes the handler's only owner, and the
  // handler is freed with the stream.
  handler.reset();

  auto error = [](const std::string& text) {
    std::fprintf(stderr, "Input stream error: %s\n", text.c_str());
  };
  auto stream = device.backend().build_input_stream(kFixedStreamConfig, std::move(data), error);
  if (!stream) return stream.error().prefixed("Failed to build input stream: ");
  // A stream that builds but fails to start is destroyed on this return, and its callback is
  // released with it.
  if (auto started = (*stream)->start(); !started) {
    return started.error().prefixed("Failed to start input stream: ");
  }
  return std::pair{CaptureStream(std::move(*stream)), std::move(consumer)};
}

}  // namespace quorbel
