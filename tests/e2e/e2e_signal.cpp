// Test signals for the end-to-end tests and the benchmarks, written as audio
// files. Every signal is fixed by its arguments, so runs can be repeated.
//
//   e2e_signal music SEED SECONDS RATE CHANNELS OUT   notes, bass and noise hits, never repeating
//   e2e_signal clicks SECONDS OUT                     short clicks at uneven spacing, 48 kHz stereo
//   e2e_signal noise LEVEL SECONDS OUT                quiet white noise, 48 kHz stereo
//
// Files are 16-bit WAV when RATE differs from 48000 (so the peer's converter
// gets work), 32-bit float WAV otherwise.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

struct Signal {
  int rate_hz = 48000;
  int channels = 2;
  std::vector<float> samples;  // interleaved
};

// A new note every 150 to 400 ms from a pentatonic scale over three octaves,
// each with its own harmonics, decay and place in the stereo field; a bass
// note under every other one; noise hits at random moments. Every note is
// detuned by its own amount, so no stretch of the piece resembles another
// and half a second of it is enough to find where it lies. Seeds give
// unrelated pieces, so one peer's audio never matches the other's.
Signal music(unsigned seed, double seconds, int rate_hz, int channels) {
  std::mt19937 random(seed);
  auto uniform = [&](double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(random()) / 4294967296.0);
  };
  const std::size_t frames = static_cast<std::size_t>(seconds * rate_hz);
  std::vector<double> left(frames), right(frames);
  const int scale[] = {0, 2, 4, 7, 9};
  const double two_pi = 2 * std::numbers::pi;

  for (double start = 0; start < seconds; start += uniform(0.15, 0.4)) {
    const int step = scale[random() % 5] + 12 * static_cast<int>(random() % 3);
    const double f = 196.0 * std::pow(2.0, step / 12.0) * uniform(0.97, 1.03);
    const double phase = uniform(0, two_pi);
    const double length = uniform(0.3, 1.2), decay = uniform(2.0, 6.0), pan = uniform(0.1, 0.9);
    const double bright = uniform(0.3, 0.8), level = uniform(0.05, 0.12);
    const bool with_bass = random() % 2 == 0;
    const std::size_t first = static_cast<std::size_t>(start * rate_hz);
    const std::size_t count = static_cast<std::size_t>(length * rate_hz);
    for (std::size_t i = 0; i < count && first + i < frames; ++i) {
      const double t = static_cast<double>(i) / rate_hz;
      const double envelope = std::min(1.0, t / 0.005) * std::exp(-decay * t) * level;
      double tone = 0, gain = 1;
      for (int h = 1; h <= 5; ++h, gain *= bright) tone += gain * std::sin(two_pi * f * h * t + h * phase);
      if (with_bass) tone += 0.8 * std::sin(two_pi * f / 4 * t + phase);
      left[first + i] += tone * envelope * (1 - pan);
      right[first + i] += tone * envelope * pan;
    }
  }
  for (double start = uniform(0, 0.5); start < seconds; start += uniform(0.1, 0.7)) {
    const std::size_t first = static_cast<std::size_t>(start * rate_hz);
    const double level = uniform(0.03, 0.1);
    for (std::size_t i = 0; i < static_cast<std::size_t>(0.06 * rate_hz) && first + i < frames; ++i) {
      const double envelope = level * std::exp(-60.0 * static_cast<double>(i) / rate_hz);
      left[first + i] += envelope * uniform(-1, 1);
      right[first + i] += envelope * uniform(-1, 1);
    }
  }

  Signal signal{rate_hz, channels, std::vector<float>(frames * static_cast<std::size_t>(channels))};
  for (std::size_t i = 0; i < frames; ++i) {
    if (channels == 1) {
      signal.samples[i] = static_cast<float>((left[i] + right[i]) / 2);
    } else {
      signal.samples[2 * i] = static_cast<float>(left[i]);
      signal.samples[2 * i + 1] = static_cast<float>(right[i]);
    }
  }
  return signal;
}

// 2 ms bursts of a 3 kHz tone, 0.5 to 0.9 s apart, so that no spacing repeats
// within a second and a click is never mistaken for its neighbour.
Signal clicks(double seconds) {
  constexpr int kRate = 48000;
  const std::size_t frames = static_cast<std::size_t>(seconds * kRate);
  Signal signal{kRate, 2, std::vector<float>(2 * frames)};
  std::mt19937 random(7);
  for (double at = 0.25; at < seconds - 0.01; at += 0.5 + 0.4 * (random() % 1000) / 1000.0) {
    const std::size_t first = static_cast<std::size_t>(at * kRate);
    for (std::size_t i = 0; i < 96 && first + i < frames; ++i) {
      const float s = 0.8f * static_cast<float>(std::sin(2 * std::numbers::pi * 3000.0 * i / kRate));
      signal.samples[2 * (first + i)] = s;
      signal.samples[2 * (first + i) + 1] = s;
    }
  }
  return signal;
}

Signal noise(double level, double seconds) {
  constexpr int kRate = 48000;
  Signal signal{kRate, 2, std::vector<float>(2 * static_cast<std::size_t>(seconds * kRate))};
  std::mt19937 random(11);
  for (float& s : signal.samples)
    s = static_cast<float>(level * (2.0 * random() / 4294967296.0 - 1.0));
  return signal;
}

bool write(const Signal& signal, const std::string& path) {
  SF_INFO info{};
  info.samplerate = signal.rate_hz;
  info.channels = signal.channels;
  info.format = SF_FORMAT_WAV | (signal.rate_hz == 48000 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  const sf_count_t frames = static_cast<sf_count_t>(signal.samples.size()) / signal.channels;
  const bool ok = sf_writef_float(file, signal.samples.data(), frames) == frames;
  sf_close(file);
  return ok;
}

int usage() {
  std::fputs("usage: e2e_signal music SEED SECONDS RATE CHANNELS OUT\n"
             "       e2e_signal clicks SECONDS OUT\n"
             "       e2e_signal noise LEVEL SECONDS OUT\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "music") {
    const int channels = std::atoi(args[4].c_str());
    if (channels != 1 && channels != 2) return usage();
    return write(music(static_cast<unsigned>(std::stoul(args[1])), std::stod(args[2]),
                       std::atoi(args[3].c_str()), channels),
                 args[5])
               ? 0
               : 1;
  }
  if (args.size() == 3 && args[0] == "clicks") return write(clicks(std::stod(args[1])), args[2]) ? 0 : 1;
  if (args.size() == 4 && args[0] == "noise")
    return write(noise(std::stod(args[1]), std::stod(args[2])), args[3]) ? 0 : 1;
  return usage();
}
