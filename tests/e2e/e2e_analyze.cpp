// Finds one audio file in another, for the end-to-end tests and benchmarks.
// Files of any rate and layout are read as the peer reads them (48 kHz
// stereo); positions are in frames at 48 kHz, printed as one JSON object.
//
//   e2e_analyze match REF REC [START_S LENGTH_S]
//                                where REF's audio lies in REC: REC[n] = REF[n - lag];
//                                with a window, only that part of REC is looked at (n still
//                                counts from REC's start)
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

// The lag with the largest cross-correlation, then its normalised value.
Match find(const std::vector<double>& ref, const std::vector<double>& rec) {
  Match best;
  if (ref.empty() || rec.empty()) return best;
  std::size_t n = 1;
  while (n < ref.size() + rec.size()) n <<= 1;
  std::vector<Complex> a(n), b(n);
  std::copy(rec.begin(), rec.end(), a.begin());
  std::copy(ref.begin(), ref.end(), b.begin());
  fft(a, false);
  fft(b, false);
  for (std::size_t i = 0; i < n; ++i) a[i] *= std::conj(b[i]);
  fft(a, true);
  // Index k holds lag k for k < rec.size(), lag k - n for the negative lags.
  double peak = -1;
  for (std::size_t k = 0; k < n; ++k) {
    const long lag = k < rec.size() ? static_cast<long>(k) : static_cast<long>(k) - static_cast<long>(n);
    if (lag <= -static_cast<long>(ref.size())) continue;
    if (a[k].real() > peak) {
      peak = a[k].real();
      best.lag = lag;
    }
  }
  double cross = 0, ref_energy = 0, rec_energy = 0;
  for (std::size_t i = 0; i < rec.size(); ++i) {
    const long j = static_cast<long>(i) - best.lag;
    if (j < 0 || j >= static_cast<long>(ref.size())) continue;
    cross += rec[i] * ref[static_cast<std::size_t>(j)];
    ref_energy += ref[static_cast<std::size_t>(j)] * ref[static_cast<std::size_t>(j)];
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

void print_match(const Match& m) {
  std::printf("{\"lag_samples\": %ld, \"correlation\": %.6f, \"overlap_seconds\": %.3f}\n", m.lag,
              m.correlation, static_cast<double>(m.overlap) / 48000.0);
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
  std::fputs("usage: e2e_analyze match REF REC | tone REC | onsets REC LEVEL\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 3 || args.size() == 5) && args[0] == "match") {
    std::vector<double> rec = load(args[2]);
    std::size_t offset = 0;
    if (args.size() == 5) {
      offset = std::min(rec.size(), static_cast<std::size_t>(std::atof(args[3].c_str()) * 48000));
      const auto length = static_cast<std::size_t>(std::atof(args[4].c_str()) * 48000);
      rec = std::vector<double>(rec.begin() + static_cast<std::ptrdiff_t>(offset),
                                rec.begin() + static_cast<std::ptrdiff_t>(std::min(rec.size(), offset + length)));
    }
    Match m = find(load(args[1]), rec);
    m.lag += static_cast<long>(offset);
    print_match(m);
  } else if (args.size() == 2 && args[0] == "tone") {
    print_match(find(sync_tone(), load(args[1])));
  } else if (args.size() == 3 && args[0] == "onsets") {
    print_onsets(load(args[1]), std::atof(args[2].c_str()));
  } else {
    return usage();
  }
  return 0;
}
