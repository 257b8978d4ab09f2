/*
 * Implements the device layer over PortAudio's default host API. PortAudioHost lists that API's
 * devices as PortAudioDevice handles, each holding only a global index that is looked up again on
 * every call, so a vanished device reports an error. Building a stream turns the index into stream
 * parameters and opens a PortAudioStream, whose static callbacks forward PortAudio's buffers to
 * the stored input or output callback. The stream is returned unstarted. Every call outside the
 * callbacks serializes on the library's non-recursive mutex, and each method releases it before
 * calling another method that takes it.
 */
#include "audio/portaudio_host.h"

#include <portaudio.h>

#include <atomic>
#include <mutex>

namespace quorbel {
namespace {

// PortAudio's calls are not safe from several threads at once; every call outside
// the stream callbacks holds this lock. It is initialized once and never
// terminated: streams may be released until the very end of the process.
class PortAudioLibrary {
 public:
  // This is a function-local static, so the first caller constructs it and runs Pa_Initialize, and
  // the language guarantees that happens once even if the first calls are concurrent.
  static PortAudioLibrary& instance() {
    static PortAudioLibrary library;
    return library;
  }

  std::mutex& lock() { return mutex_; }
  // Empty when PortAudio is usable.
  const std::string& init_error() const { return init_error_; }

 private:
  PortAudioLibrary();

  std::mutex mutex_;
  std::string init_error_;
};

std::string error_text(PaError err) {
  // For host-specific failures PortAudio's generic text says little, so the host API's own message
  // is used whenever it has one.
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && info->errorText[0]) return info->errorText;
  }
  return Pa_GetErrorText(err);
}

PortAudioLibrary::PortAudioLibrary() {
  // A failed initialization is stored rather than thrown; build, the configuration queries and the
  // device listing return it as their error.
  if (PaError err = Pa_Initialize(); err != paNoError) init_error_ = error_text(err);
}

Error pa_error(PaError err) { return make_error(error_text(err)); }

class PortAudioStream : public AudioStream {
 public:
  PortAudioStream(uint16_t channels, InputCallback input, OutputCallback output,
                  StreamErrorCallback error)
      : channels_(channels),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)) {}

  ~PortAudioStream() override {
    if (!stream_) return;
    // Set before aborting so on_finished, which runs when the stream ends, sees a requested stop
    // and stays silent.
    stop_requested_.store(true);
    std::lock_guard lock(PortAudioLibrary::instance().lock());
    // Abort rather than stop, so queued buffers are dropped instead of drained and destruction
    // does not wait for them to play.
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
  }

  Result<void> open(const PaStreamParameters* input, const PaStreamParameters* output,
                    uint32_t rate_hz) {
    std::lock_guard lock(PortAudioLibrary::instance().lock());
    // Input parameters select on_input and otherwise on_output; this object is the user pointer
    // both callbacks read their callback and channel count from.
    PaError err = Pa_OpenStream(&stream_, input, output, rate_hz, paFramesPerBufferUnspecified,
                                paNoFlag, input ? &on_input : &on_output, this);
    if (err != paNoError) {
      // Cleared so the destructor, which skips a null handle, never aborts or closes a stream that
      // was not opened.
      stream_ = nullptr;
      return pa_error(err);
    }
    Pa_SetStreamFinishedCallback(stream_, &on_finished);
    return {};
  }

  Result<void> start() override {
    std::lock_guard lock(PortAudioLibrary::instance().lock());
    if (PaError err = Pa_StartStream(stream_); err != paNoError) return pa_error(err);
    return {};
  }

 private:
  static int on_input(const void* input, void*, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    // A block without an input buffer is skipped, and the stream keeps running.
    if (!input) return paContinue;
    // Frames times channels gives interleaved samples: 256 stereo frames make a 512-sample span.
    const std::size_t samples = frames * self->channels_;
    if (auto* f32 = std::get_if<InputCallbackF32>(&self->input_)) {
      (*f32)(std::span(static_cast<const float*>(input), samples));
    } else {
      std::get<InputCallbackI16>(self->input_)(
          std::span(static_cast<const int16_t*>(input), samples));
    }
    return paContinue;
  }

  static int on_output(const void*, void* output, unsigned long frames,
                       const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    self->output_(std::span(static_cast<float*>(output), frames * self->channels_));
    return paContinue;
  }

  // PortAudio reports no errors of a running stream; a stream that ends without
  // being asked to has lost its device, and that is what the owner hears about.
  static void on_finished(void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    if (!self->stop_requested_.load() && self->error_) {
      self->error_("the audio device stopped the stream");
    }
  }

  const uint16_t channels_;
  InputCallback input_;
  OutputCallback output_;
  StreamErrorCallback error_;
  PaStream* stream_ = nullptr;
  // Atomic because the destructor writes it on the owner's thread while on_finished may read it on
  // PortAudio's thread.
  std::atomic<bool> stop_requested_{false};
};

class PortAudioDevice : public DeviceBackend {
 public:
  explicit PortAudioDevice(PaDeviceIndex index) : index_(index) {}

  Result<std::string> name() const override {
    std::lock_guard lock(PortAudioLibrary::instance().lock());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info || !info->name) return make_error("the device is no longer available");
    return std::string(info->name);
  }

  Result<std::vector<SupportedStreamConfig>> supported_input_configs() const override {
    return supported_configs(true);
  }

  Result<std::vector<SupportedStreamConfig>> supported_output_configs() const override {
    return supported_configs(false);
  }

  Result<AudioStreamPtr> build_input_stream(const StreamConfig& config, InputCallback data,
                                            StreamErrorCallback error) const override {
    // The variant the caller filled decides the format PortAudio delivers, so the callback's span
    // type always matches the buffer.
    const PaSampleFormat format =
        std::holds_alternative<InputCallbackI16>(data) ? paInt16 : paFloat32;
    return build(true, config, format,
                 std::make_unique<PortAudioStream>(config.channels, std::move(data),
                                                   OutputCallback{}, std::move(error)));
  }

  Result<AudioStreamPtr> build_output_stream(const StreamConfig& config, OutputCallback data,
                                             StreamErrorCallback error) const override {
    return build(false, config, paFloat32,
                 std::make_unique<PortAudioStream>(config.channels, InputCallback{},
                                                   std::move(data), std::move(error)));
  }

 private:
  PaStreamParameters parameters(const PaDeviceInfo& info, bool input, uint16_t channels,
                                PaSampleFormat format) const {
    PaStreamParameters params{};
    params.device = index_;
    // The channel count comes from the requested config, whereas supported_configs reports the
    // device's maximum.
    params.channelCount = channels;
    params.sampleFormat = format;
    params.suggestedLatency = input ? info.defaultLowInputLatency : info.defaultLowOutputLatency;
    return params;
  }

  Result<AudioStreamPtr> build(bool input, const StreamConfig& config, PaSampleFormat format,
                               std::unique_ptr<PortAudioStream> stream) const {
    auto& library = PortAudioLibrary::instance();
    if (!library.init_error().empty()) return make_error(library.init_error());
    PaStreamParameters params;
    {
      // Scoped so the lock is released before open, which takes the same mutex.
      std::lock_guard lock(library.lock());
      const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
      if (!info) return make_error("the device is no longer available");
      params = parameters(*info, input, config.channels, format);
    }
    // Exactly one of the two parameter pointers is non-null, and that is also how open picks the
    // input or output callback.
    auto opened = stream->open(input ? &params : nullptr, input ? nullptr : &params,
                               config.sample_rate_hz);
    if (!opened) return opened.error();
    return AudioStreamPtr(std::move(stream));
  }

  // PortAudio converts between formats itself, so a device lists the types that
  // really open in the program's one configuration: float first, then 16-bit.
  Result<std::vector<SupportedStreamConfig>> supported_configs(bool input) const {
    auto& library = PortAudioLibrary::instance();
    if (!library.init_error().empty()) return make_error(library.init_error());
    std::lock_guard lock(library.lock());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info) return make_error("the device is no longer available");
    const int max_channels = input ? info->maxInputChannels : info->maxOutputChannels;
    std::vector<SupportedStreamConfig> configs;
    // A device with no channels in this direction lists nothing, and list_input_devices or
    // list_output_devices then leaves it out.
    if (max_channels <= 0) return configs;
    for (PaSampleFormat format : {paFloat32, paInt16}) {
      const PaStreamParameters params =
          parameters(*info, input, kFixedStreamConfig.channels, format);
      // Asks whether stereo at 48 kHz opens with this format; a device accepting both formats
      // yields [F32, I16], and capture then picks F32.
      const PaError err = Pa_IsFormatSupported(input ? &params : nullptr,
                                               input ? nullptr : &params,
                                               kFixedStreamConfig.sample_rate_hz);
      if (err != paFormatIsSupported) continue;
      // The channel count recorded here is the device's maximum, not the stereo count that was
      // tested.
      configs.push_back(SupportedStreamConfig{format == paInt16 ? SampleType::I16 : SampleType::F32,
                                              static_cast<uint16_t>(max_channels),
                                              kFixedStreamConfig.sample_rate_hz,
                                              kFixedStreamConfig.sample_rate_hz});
    }
    return configs;
  }

  const PaDeviceIndex index_;
};

class PortAudioHost : public AudioHost {
 public:
  Result<std::vector<Device>> devices() const override {
    auto& library = PortAudioLibrary::instance();
    if (!library.init_error().empty()) return make_error(library.init_error());
    std::lock_guard lock(library.lock());
    const PaHostApiIndex host = Pa_GetDefaultHostApi();
    // A negative result is a PortAudio error code, so it converts straight into the error.
    if (host < 0) return pa_error(host);
    const PaHostApiInfo* info = Pa_GetHostApiInfo(host);
    if (!info) return make_error("the default audio host is not available");
    std::vector<Device> devices;
    for (int i = 0; i < info->deviceCount; ++i) {
      // Host-local positions become the global indices that Pa_GetDeviceInfo takes, and a negative
      // result is skipped.
      const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(host, i);
      if (index >= 0) devices.emplace_back(std::make_shared<PortAudioDevice>(index));
    }
    return devices;
  }
};

}  // namespace

const AudioHost& portaudio_host() {
  static const PortAudioHost host;
  return host;
}

}  // namespace quorbel
