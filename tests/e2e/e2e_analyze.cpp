// Finds one audio file in another, for the end-to-end tests and benchmarks.
// Files of any rate and layout are read as the peer reads them (48 kHz
// stereo); positions are in frames at 48 kHz, printed as one JSON object.
//
//   e2e_analyze match REF REC    where REF's audio lies in REC: REC[n] = REF[n - lag]
//   e2e_analyze windows REF REC FIRST_S STEP_S LENGTH_S
//                                the same for each window of REC from FIRST_S on, as a
//                                list (n still counts from REC's start), each searched
//                                for lags from -1 s to +3 s
//   e2e_analyze tone REC         where the sync tone starts in REC
//   e2e_analyze onsets REC LEVEL frames where |x| first exceeds LEVEL after 100 ms below it
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "audio/tone.h"
#include "peer/audio_file.h"

namespace {

using Complex = std::complex<double>;

constexpr std::size_t kWindowLookBack = 3 * 48000;
constexpr std::size_t kWindowLookAhead = 1 * 48000;

void fft(std::vector<Complex>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
    const Complex step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      Complex w(1);
      for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
        const Complex u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  if (inverse) {
    for (Complex& x : a) x /= static_cast<double>(n);
  }
}

std::vector<double> mono(const std::vector<float>& stereo) {
  std::vector<double> out(stereo.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (stereo[2 * i] + stereo[2 * i + 1]) / 2.0;
  return out;
}

struct Match {
  long lag = 0;
  double correlation = 0;  // normalised over the overlap, 1 for identical audio
  std::size_t overlap = 0;
};

// A reference prepared once for matching many recordings (or windows) against it.
struct Reference {
  std::vector<double> samples;
  std::size_t fft_size = 0;
  std::vector<Complex> spectrum;  // conjugated

  Reference(std::vector<double> ref, std::size_t longest_recording) : samples(std::move(ref)) {
    fft_size = 1;
    while (fft_size < samples.size() + longest_recording) fft_size <<= 1;
    spectrum.assign(fft_size, Complex(0));
    std::copy(samples.begin(), samples.end(), spectrum.begin());
    fft(spectrum, false);
    for (Complex& x : spectrum) x = std::conj(x);
  }
};

// The lag with the largest cross-correlation, then its normalised value.
Match find(const Reference& ref, const std::vector<double>& rec) {
  Match best;
  if (ref.samples.empty() || rec.empty()) return best;
  const std::size_t n = ref.fft_size;
  std::vector<Complex> a(n);
  std::copy(rec.begin(), rec.end(), a.begin());
  fft(a, false);
  for (std::size_t i = 0; i < n; ++i) a[i] *= ref.spectrum[i];
  fft(a, true);
  // Index k holds lag k for k < rec.size(), lag k - n for the negative lags.
  double peak = -1;
  for (std::size_t k = 0; k < n; ++k) {
    const long lag = k < rec.size() ? static_cast<long>(k) : static_cast<long>(k) - static_cast<long>(n);
    if (lag <= -static_cast<long>(ref.samples.size())) continue;
    if (a[k].real() > peak) {
      peak = a[k].real();
      best.lag = lag;
    }
  }
  double cross = 0, ref_energy = 0, rec_energy = 0;
  for (std::size_t i = 0; i < rec.size(); ++i) {
    const long j = static_cast<long>(i) - best.lag;
    if (j < 0 || j >= static_cast<long>(ref.samples.size())) continue;
    const double r = ref.samples[static_cast<std::size_t>(j)];
    cross += rec[i] * r;
    ref_energy += r * r;
    rec_energy += rec[i] * rec[i];
    ++best.overlap;
  }
  if (ref_energy > 0 && rec_energy > 0) best.correlation = cross / std::sqrt(ref_energy * rec_energy);
  return best;
}

std::vector<double> load(const std::string& path) {
  auto samples = quorbel::peer::read_whole_audio_file(path);
  if (!samples) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), samples.error_text().c_str());
    std::exit(1);
  }
  return mono(*samples);
}

void print_match(const Match& m, const char* end = "\n") {
  std::printf("{\"lag_samples\": %ld, \"correlation\": %.6f, \"overlap_seconds\": %.3f}%s", m.lag,
              m.correlation, static_cast<double>(m.overlap) / 48000.0, end);
}

std::vector<double> sync_tone() {
  std::vector<float> stereo(quorbel::kToneLengthSamples);
  for (uint64_t k = 0; k < stereo.size(); ++k) stereo[k] = quorbel::tone_sample(k);
  return mono(stereo);
}

void print_onsets(const std::vector<double>& x, double level) {
  constexpr std::size_t kQuiet = 4800;  // 100 ms
  std::printf("{\"onsets\": [");
  std::size_t quiet_run = kQuiet;
  const char* separator = "";
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i]) > level) {
      if (quiet_run >= kQuiet) {
        std::printf("%s%zu", separator, i);
        separator = ", ";
      }
      quiet_run = 0;
    } else {
      ++quiet_run;
    }
  }
  std::printf("]}\n");
}

int usage() {
  std::fputs("usage: e2e_analyze match REF REC | windows REF REC FIRST_S STEP_S LENGTH_S |\n"
             "                   tone REC | onsets REC LEVEL\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "match") {
    const std::vector<double> rec = load(args[2]);
    print_match(find(Reference(load(args[1]), rec.size()), rec));
  } else if (args.size() == 6 && args[0] == "windows") {
    const std::vector<double> ref = load(args[1]), rec = load(args[2]);
    const auto at = [](const std::string& seconds) {
      return static_cast<std::size_t>(std::atof(seconds.c_str()) * 48000);
    };
    const std::size_t first = at(args[3]), step = at(args[4]), length = at(args[5]);
    std::printf("[");
    for (std::size_t start = first; step > 0 && start + length <= rec.size(); start += step) {
      // Only the part of REF that can have been played there: lags from -1 s to +3 s.
      const std::size_t from = start > kWindowLookBack ? start - kWindowLookBack : 0;
      const std::size_t to = std::min(ref.size(), start + length + kWindowLookAhead);
      const std::vector<double> window(rec.begin() + static_cast<std::ptrdiff_t>(start),
                                       rec.begin() + static_cast<std::ptrdiff_t>(start + length));
      Match m;
      if (from < to) {
        m = find(Reference(std::vector<double>(ref.begin() + static_cast<std::ptrdiff_t>(from),
                                               ref.begin() + static_cast<std::ptrdiff_t>(to)),
                           length),
                 window);
        m.lag += static_cast<long>(start) - static_cast<long>(from);
      }
      if (start != first) std::printf(", ");
      print_match(m, "");
    }
    std::printf("]\n");
  } else if (args.size() == 2 && args[0] == "tone") {
    const std::vector<double> rec = load(args[1]);
    print_match(find(Reference(sync_tone(), rec.size()), rec));
  } else if (args.size() == 3 && args[0] == "onsets") {
    print_onsets(load(args[1]), std::atof(args[2].c_str()));
  } else {
    return usage();
  }
  return 0;
}
