// In-process devices for tests and the headless peer. Each stream runs on a
// thread of its own that hands out one block per period, paced by the monotonic
// clock like a sound card's interrupt.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/device_layer.h"

namespace quorbel {

// Fills one interleaved capture block; called on the device thread. 16-bit
// streams get the floats as round(x * 32767), limited to the 16-bit range.
using SampleSource = std::function<void(std::span<float> block)>;
// Receives each block a playback stream played; called on the device thread.
using SampleSink = std::function<void(std::span<const float> block)>;

struct VirtualDeviceOptions {
  // Absent: the device cannot report a name.
  std::optional<std::string> name = "Virtual device";
  // Listed as given; streams open whatever the lists say.
  std::vector<SupportedStreamConfig> input_configs;
  std::vector<SupportedStreamConfig> output_configs;
  std::size_t block_frames = 256;
  SampleSource source;  // none: silence
  SampleSink sink;      // none: played blocks are discarded
  // The layer's failures, to show what the program does with them.
  std::optional<std::string> config_query_error;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  // Reported once through the error callback after the first block.
  std::optional<std::string> stream_error;
};

Device make_virtual_device(VirtualDeviceOptions options);

// Stereo 48 kHz configuration of the given type.
SupportedStreamConfig virtual_config(SampleType type);

class VirtualHost : public AudioHost {
 public:
  explicit VirtualHost(std::vector<Device> devices,
                       std::optional<std::string> list_error = std::nullopt)
      : devices_(std::move(devices)), list_error_(std::move(list_error)) {}

  Result<std::vector<Device>> devices() const override;

 private:
  std::vector<Device> devices_;
  std::optional<std::string> list_error_;
};

}  // namespace quorbel
