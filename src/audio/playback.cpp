/*
 * Starts float output streams on a device. The filler is either the PlaybackMixer, built from the
 * peer's feed and level cells plus the monitored feed and passthrough controls, or a
 * TestToneGenerator. Both go through one template that wraps the filler in the backend's output
 * callback and builds with the fixed configuration. The template then starts the stream and
 * prefixes any failure with the text for the step that failed.
 */
#include "audio/playback.h"

#include <cstdio>

#include "audio/block_handlers.h"

namespace quorbel {
namespace {

// Builds and starts a float output stream; the layer's later errors go to print_error.
template <typename Filler>
Result<PlaybackStream> start_output(const Device& device, std::shared_ptr<Filler> filler,
                                    void (*print_error)(const std::string&),
                                    std::string_view build_step, std::string_view start_step) {
  // The lambda's copy of the shared_ptr keeps the filler alive for as long as the stream holds its
  // callback, and print_error's function pointer converts to the error callback type.
  auto stream = device.backend().build_output_stream(
      kFixedStreamConfig, [filler](std::span<float> block) { filler->fill(block); }, print_error);
  if (!stream) return stream.error().prefixed(build_step);
  if (auto started = (*stream)->start(); !started) return started.error().prefixed(start_step);
  return PlaybackStream(std::move(*stream));
}

void print_output_error(const std::string& text) {
  std::fprintf(stderr, "Output stream error: %s\n", text.c_str());
}

void print_test_tone_error(const std::string& text) {
  std::fprintf(stderr, "Test tone stream error: %s\n", text.c_str());
}

}  // namespace

Result<PlaybackStream> start_playback(const Device& device, RingConsumer remote_feed,
                                      Cell<float> remote_level, Cell<float> remote_volume,
                                      RingConsumer monitor_feed, Cell<float> passthrough_volume,
                                      Cell<bool> passthrough_enabled,
                                      PlaybackCounters counters) {
  auto mixer = std::make_shared<PlaybackMixer>(
      PlaybackInputs{std::move(remote_feed), std::move(remote_level), std::move(remote_volume),
                     std::move(monitor_feed), std::move(passthrough_volume),
                     std::move(passthrough_enabled)},
      std::move(counters));
  // Each use passes its own error printer and step texts, so a failure message names which stream
  // failed and at which step.
  return start_output(device, std::move(mixer), print_output_error,
                      "Failed to build output stream: ", "Failed to start output stream: ");
}

Result<PlaybackStream> play_test_tone(const Device& device) {
  return start_output(device, std::make_shared<TestToneGenerator>(), print_test_tone_error,
                      "Failed to build test tone stream: ", "Failed to start test tone: ");
}

}  // namespace quorbel
