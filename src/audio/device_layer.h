// The audio device layer: hosts, devices and streams, seen the same way whether
// they are real sound cards or in-process virtual devices.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace quorbel {

// Sample types a device may offer.
enum class SampleType : uint8_t {
  I8, I16, I24, I32, I64,
  U8, U16, U24, U32, U64,
  F32, F64,
  DsdU8, DsdU16, DsdU32,
};

// Short name shown in errors: "I24", "F32", "DsdU8".
std::string_view sample_type_name(SampleType type);

// One entry of a device's list of configurations it can open.
struct SupportedStreamConfig {
  SampleType sample_type = SampleType::F32;
  uint16_t channels = 2;
  uint32_t min_sample_rate_hz = 48000;
  uint32_t max_sample_rate_hz = 48000;
};

// What a stream is opened with; the buffer size is always the layer's default.
struct StreamConfig {
  uint16_t channels = 2;
  uint32_t sample_rate_hz = 48000;
};

// The one configuration every stream of the program uses.
inline constexpr StreamConfig kFixedStreamConfig{};

// Data callbacks get interleaved blocks; they run on the layer's real-time thread.
using InputCallbackF32 = std::function<void(std::span<const float> block)>;
using InputCallbackI16 = std::function<void(std::span<const int16_t> block)>;
using InputCallback = std::variant<InputCallbackF32, InputCallbackI16>;
using OutputCallback = std::function<void(std::span<float> block)>;
// May run on another thread of the layer; gets the layer's error text.
using StreamErrorCallback = std::function<void(const std::string& error_text)>;

// A built stream. Destroying it stops the stream and releases its callbacks.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Result<void> start() = 0;
};
using AudioStreamPtr = std::unique_ptr<AudioStream>;

// What one kind of device has to provide.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<std::vector<SupportedStreamConfig>> supported_input_configs() const = 0;
  virtual Result<std::vector<SupportedStreamConfig>> supported_output_configs() const = 0;
  virtual Result<AudioStreamPtr> build_input_stream(const StreamConfig& config,
                                                    InputCallback data,
                                                    StreamErrorCallback error) const = 0;
  virtual Result<AudioStreamPtr> build_output_stream(const StreamConfig& config,
                                                     OutputCallback data,
                                                     StreamErrorCallback error) const = 0;
};

// A cheaply copied handle naming one device.
class Device {
 public:
  Device() = default;
  explicit Device(std::shared_ptr<const DeviceBackend> backend) : backend_(std::move(backend)) {}

  bool valid() const { return backend_ != nullptr; }
  const DeviceBackend& backend() const { return *backend_; }

 private:
  std::shared_ptr<const DeviceBackend> backend_;
};

// A collection of devices; the program uses the default one.
class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // In the host's own order.
  virtual Result<std::vector<Device>> devices() const = 0;
};

// The system's sound devices (PortAudio's default host API).
const AudioHost& default_host();

}  // namespace quorbel
