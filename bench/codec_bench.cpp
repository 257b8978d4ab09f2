// Cost of the media path per 20 ms frame: the codec wrappers against plain
// libopus on the same audio, and the jitter buffer beside them.
// run-codec-bench.sh turns the figures into ratios.
#include <benchmark/benchmark.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <numbers>
#include <vector>

#include "codec/audio_format.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "jitter/jitter_buffer.h"

namespace quorbel {
namespace {

// Every codec benchmark iteration runs the whole clip once, so all of them see
// exactly the same audio.
constexpr std::size_t kClipFrames = 100;  // 2 s

// Deterministic noise in -1..1.
struct Noise {
  uint32_t state = 12345;
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
};

// Two seconds of something like a band: chords of harmonic tones with vibrato
// and note envelopes, a bass line, and noise bursts like a hi-hat, panned apart.
std::vector<float> music_like_clip() {
  const std::size_t per_channel = kClipFrames * kFrameSamplesPerChannel;
  std::vector<float> pcm(per_channel * kChannels);
  const double chords[4][3] = {{261.6, 329.6, 392.0}, {220.0, 261.6, 329.6},
                               {174.6, 220.0, 261.6}, {196.0, 246.9, 293.7}};
  const double bass[4] = {65.4, 55.0, 43.7, 49.0};
  Noise noise;
  float hat = 0;
  for (std::size_t i = 0; i < per_channel; ++i) {
    const double t = static_cast<double>(i) / kSampleRateHz;
    const auto chord = static_cast<std::size_t>(t / 0.5) % 4;
    const double since_chord = std::fmod(t, 0.5);
    const double envelope = std::min(1.0, since_chord / 0.01) * std::exp(-3.0 * since_chord);
    double left = 0, right = 0;
    for (int note = 0; note < 3; ++note) {
      const double f = chords[chord][note] * (1.0 + 0.003 * std::sin(2 * std::numbers::pi * 5.0 * t));
      double tone = 0;
      for (int h = 1; h <= 6; ++h) tone += std::sin(2 * std::numbers::pi * f * h * t) / h;
      const double pan = 0.25 + 0.25 * note;
      left += tone * envelope * (1 - pan);
      right += tone * envelope * pan;
    }
    const double b = 0.6 * std::sin(2 * std::numbers::pi * bass[chord] * t);
    if (i % 6000 == 0) hat = 1.0f;  // every 125 ms
    hat *= 0.9992f;
    const float n = noise.next() * hat * 0.3f;
    pcm[2 * i] = static_cast<float>(0.12 * (left + b)) + n;
    pcm[2 * i + 1] = static_cast<float>(0.12 * (right + b)) + 0.7f * n;
  }
  return pcm;
}

const std::vector<float>& clip() {
  static const std::vector<float> pcm = music_like_clip();
  return pcm;
}

const float* frame_at(std::size_t index) { return clip().data() + index * kFrameSamples; }

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// libopus called directly with the same settings, into buffers kept from frame to frame.
class RawCodec {
 public:
  RawCodec() {
    int status = 0;
    encoder_ = opus_encoder_create(kSampleRateHz, kChannels, OPUS_APPLICATION_AUDIO, &status);
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(128000));
    decoder_ = opus_decoder_create(kSampleRateHz, kChannels, &status);
  }
  ~RawCodec() {
    opus_encoder_destroy(encoder_);
    opus_decoder_destroy(decoder_);
  }
  RawCodec(const RawCodec&) = delete;
  RawCodec& operator=(const RawCodec&) = delete;

  void run_clip() {
    for (std::size_t f = 0; f < kClipFrames; ++f) {
      const int length = opus_encode_float(encoder_, frame_at(f), kFrameSamplesPerChannel,
                                           packet_, sizeof packet_);
      const int decoded =
          opus_decode_float(decoder_, packet_, length, pcm_, kFrameSamplesPerChannel, 0);
      benchmark::DoNotOptimize(decoded);
      benchmark::DoNotOptimize(pcm_);
    }
  }

 private:
  OpusEncoder* encoder_ = nullptr;
  OpusDecoder* decoder_ = nullptr;
  uint8_t packet_[kMaxPacketBytes];
  float pcm_[kFrameSamples];
};

struct WrappedCodec {
  Encoder encoder;
  Decoder decoder;

  void run_clip() {
    for (std::size_t f = 0; f < kClipFrames; ++f) {
      auto packet = encoder.encode(std::span(frame_at(f), kFrameSamples));
      auto pcm = decoder.decode(*packet);
      benchmark::DoNotOptimize(pcm->data());
    }
  }
};

// Encode + decode of every frame of the clip through plain libopus and through
// the wrappers, alternating pass by pass so both see the same machine load;
// each pass is timed on this thread's CPU clock.
void BM_CodecWrapperVsRaw(benchmark::State& state) {
  auto encoder = Encoder::create();
  auto decoder = Decoder::create();
  if (!encoder || !decoder) return state.SkipWithError("codec creation failed");
  WrappedCodec wrapped{std::move(*encoder), std::move(*decoder)};
  RawCodec raw;
  double raw_us = 0, wrapped_us = 0;
  bool raw_first = true;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      const bool run_raw = (pass == 0) == raw_first;
      const double begin = thread_cpu_us();
      if (run_raw) raw.run_clip(); else wrapped.run_clip();
      (run_raw ? raw_us : wrapped_us) += thread_cpu_us() - begin;
    }
    raw_first = !raw_first;
  }
  const auto frames = static_cast<double>(state.iterations() * kClipFrames);
  state.counters["raw_us_per_frame"] = raw_us / frames;
  state.counters["wrapper_us_per_frame"] = wrapped_us / frames;
}

// The receive side alone: what the jitter buffer sits beside in its thread.
void BM_WrapperDecode(benchmark::State& state) {
  auto encoder = Encoder::create();
  auto decoder = Decoder::create();
  if (!encoder || !decoder) return state.SkipWithError("codec creation failed");
  std::vector<std::vector<uint8_t>> packets;
  for (std::size_t f = 0; f < kClipFrames; ++f) {
    packets.push_back(*encoder->encode(std::span(frame_at(f), kFrameSamples)));
  }
  for (auto _ : state) {
    for (const auto& packet : packets) {
      auto pcm = decoder->decode(packet);
      benchmark::DoNotOptimize(pcm->data());
    }
  }
}

// One iteration is one simulated second: 50 frames sent 20 ms apart arrive
// after 5 to 45 ms of network delay, so neighbours overtake each other. Each
// arrival copies the payload (as the receive thread does), inserts it and
// drains what is due at that moment.
void BM_JitterBufferSecond(benchmark::State& state) {
  constexpr int kFramesPerSecond = 50;
  struct Arrival {
    int frame;
    int at_ms;
  };
  std::vector<Arrival> schedule;
  Noise noise;
  for (int f = 0; f < kFramesPerSecond; ++f) {
    const int delay_ms = 25 + static_cast<int>(noise.next() * 20.0f);
    schedule.push_back({f, 20 * f + delay_ms});
  }
  std::stable_sort(schedule.begin(), schedule.end(),
                   [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });
  int overtaken = 0;
  for (std::size_t i = 1; i < schedule.size(); ++i) overtaken += schedule[i].frame < schedule[i - 1].frame;

  const std::vector<uint8_t> payload(320, 0x5A);  // 128 kb/s x 20 ms
  JitterBuffer buffer(3);
  auto second_start = JitterBuffer::Clock::now();
  uint32_t first_seq = 0;
  int64_t frames = 0, lost = 0;
  for (auto _ : state) {
    for (const Arrival& arrival : schedule) {
      buffer.insert(first_seq + static_cast<uint32_t>(arrival.frame),
                    std::vector<uint8_t>(payload.begin(), payload.end()));
      for (const Playout& item : buffer.drain(second_start + std::chrono::milliseconds(arrival.at_ms))) {
        if (std::holds_alternative<Playout::Frame>(item.item)) ++frames; else ++lost;
      }
    }
    first_seq += kFramesPerSecond;
    second_start += std::chrono::seconds(1);
  }
  const auto seconds = static_cast<double>(state.iterations());
  state.counters["played_per_s"] = static_cast<double>(frames) / seconds;
  state.counters["concealed_per_s"] = static_cast<double>(lost) / seconds;
  state.counters["overtaken_per_s"] = overtaken;
}

BENCHMARK(BM_CodecWrapperVsRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrapperDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JitterBufferSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorbel

BENCHMARK_MAIN();
