/*
 * Provides in-process devices whose streams are threads. Each built stream wraps a unit of work,
 * which its thread runs once per period of block_frames at the stream's rate, sleeping to absolute
 * offsets from its start. Input work fills a float block from the options' source, or with
 * silence, and hands it to the float callback, converting it to 16-bit first when needed. Output
 * work lets the callback fill a block and then passes it to the sink. Failures set in the options
 * are returned or reported at the matching step.
 */
#include "audio/virtual_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/threads.h"

namespace quorbel {
namespace {

using Clock = std::chrono::steady_clock;

// Time from the stream's start to the start of block `index`, computed from the
// frame count every time so that rounding never accumulates.
Clock::duration block_offset(uint64_t index, std::size_t block_frames, uint32_t rate_hz) {
  const uint64_t frames = index * block_frames;
  // Split into whole seconds plus a remainder so frames is never multiplied by 1e9 directly. E.g.
  // block 3 of 256 frames at 48 kHz is 768 frames: 0 whole seconds plus 768 * 1e9 / 48000 =
  // 16,000,000 ns.
  const uint64_t ns = frames / rate_hz * 1'000'000'000ull +
                      frames % rate_hz * 1'000'000'000ull / rate_hz;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

int16_t to_i16(float s) {
  // E.g. 0.5 gives 16383.5, which rounds away from zero to 16384; -1.5 gives -49150.5, which
  // rounds to -49151 and is clamped to -32768.
  return static_cast<int16_t>(std::clamp(std::lround(s * 32767.0f), -32768l, 32767l));
}

// One stream: a thread that does one block of work per period until destroyed.
class VirtualStream : public AudioStream {
 public:
  using BlockWork = std::function<void()>;

  VirtualStream(const VirtualDeviceOptions& device, const StreamConfig& config, BlockWork work,
                StreamErrorCallback error)
      : block_frames_(device.block_frames),
        rate_hz_(config.sample_rate_hz),
        start_error_(device.start_error),
        stream_error_(device.stream_error),
        work_(std::move(work)),
        error_(std::move(error)) {}

  ~VirtualStream() override {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  Result<void> start() override {
    // A configured start error fails every call, and the thread is never spawned.
    if (start_error_) return make_error(*start_error_);
    // A second start on a running stream does nothing.
    if (!thread_.joinable()) thread_ = spawn_thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    const Clock::time_point started = Clock::now();
    for (uint64_t index = 0; !stopping_.load(); ++index) {
      work_();
      // Runs on the stream's thread, right after that block's data callback.
      if (index == 0 && stream_error_ && error_) error_(*stream_error_);
      // Sleeping to an absolute time keeps the pace when a block's work runs late. Once the
      // destructor sets stopping_, the loop exits as soon as the current sleep ends.
      std::this_thread::sleep_until(started + block_offset(index + 1, block_frames_, rate_hz_));
    }
  }

  const std::size_t block_frames_;
  const uint32_t rate_hz_;
  const std::optional<std::string> start_error_;
  const std::optional<std::string> stream_error_;
  BlockWork work_;
  StreamErrorCallback error_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class VirtualDevice : public DeviceBackend {
 public:
  explicit VirtualDevice(VirtualDeviceOptions options) : options_(std::move(options)) {
    // At least one frame, because with 0 every block offset would be zero and the thread would
    // never sleep.
    options_.block_frames = std::max<std::size_t>(options_.block_frames, 1);
  }

  Result<std::string> name() const override {
    if (!options_.name) return make_error("the device has no name");
    return *options_.name;
  }

  Result<std::vector<SupportedStreamConfig>> supported_input_configs() const override {
    if (options_.config_query_error) return make_error(*options_.config_query_error);
    return options_.input_configs;
  }

  Result<std::vector<SupportedStreamConfig>> supported_output_configs() const override {
    if (options_.config_query_error) return make_error(*options_.config_query_error);
    return options_.output_configs;
  }

  Result<AudioStreamPtr> build_input_stream(const StreamConfig& config, InputCallback data,
                                            StreamErrorCallback error) const override {
    if (options_.build_error) return make_error(*options_.build_error);
    const std::size_t samples = options_.block_frames * config.channels;
    // The block buffers belong to the stream's thread; they are made here, before it starts.
    auto floats = std::make_shared<std::vector<float>>(samples);
    auto ints = std::make_shared<std::vector<int16_t>>(
        std::holds_alternative<InputCallbackI16>(data) ? samples : 0);
    auto work = [source = options_.source, data = std::move(data), floats, ints] {
      if (source) source(*floats);
      else std::fill(floats->begin(), floats->end(), 0.0f);
      if (auto* f32 = std::get_if<InputCallbackF32>(&data)) {
        (*f32)(*floats);
      } else {
        std::transform(floats->begin(), floats->end(), ints->begin(), to_i16);
        std::get<InputCallbackI16>(data)(*ints);
      }
    };
    return AudioStreamPtr(std::make_unique<VirtualStream>(options_, config, std::move(work),
                                                          std::move(error)));
  }

  Result<AudioStreamPtr> build_output_stream(const StreamConfig& config, OutputCallback data,
                                             StreamErrorCallback error) const override {
    if (options_.build_error) return make_error(*options_.build_error);
    // One buffer is reused for every block: the output callback fills it, and the sink then reads
    // the same samples.
    auto block = std::make_shared<std::vector<float>>(options_.block_frames * config.channels);
    auto work = [sink = options_.sink, data = std::move(data), block] {
      data(*block);
      if (sink) sink(*block);
    };
    return AudioStreamPtr(std::make_unique<VirtualStream>(options_, config, std::move(work),
                                                          std::move(error)));
  }

 private:
  VirtualDeviceOptions options_;
};

}  // namespace

Device make_virtual_device(VirtualDeviceOptions options) {
  return Device(std::make_shared<VirtualDevice>(std::move(options)));
}

SupportedStreamConfig virtual_config(SampleType type) {
  return SupportedStreamConfig{type, 2, 48000, 48000};
}

Result<std::vector<Device>> VirtualHost::devices() const {
  // A configured list error replaces the whole list.
  if (list_error_) return make_error(*list_error_);
  return devices_;
}

}  // namespace quorbel
