/*
 * Turns an audio file of any rate and channel count into interleaved stereo floats at
 * kSampleRateHz. open builds a State that owns the libsndfile handle, the chunk buffers and, for
 * other rates only, a soxr resampler. read hands out State::pending and calls refill whenever
 * pending runs dry. refill reads one chunk, narrows it to stereo and resamples it; after the
 * file's end it drains soxr's tail. read_whole_audio_file calls read until it gets a short count.
 */
#include "peer/audio_file.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cstring>

#include "codec/audio_format.h"

namespace quorbel::peer {
namespace {

constexpr std::size_t kChunkFrames = 4096;

struct SndfileClose {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
struct SoxrDelete {
  void operator()(soxr* resampler) const { soxr_delete(resampler); }
};

}  // namespace

struct AudioFileReader::State {
  std::unique_ptr<SNDFILE, SndfileClose> file;
  std::unique_ptr<soxr, SoxrDelete> resampler;  // none when the file is at 48 kHz already
  int rate_hz = 0;
  int channels = 0;
  bool file_done = false;
  bool flushed = false;
  std::vector<float> raw;       // one chunk in the file's channel layout
  std::vector<float> stereo;    // the same chunk as stereo, at the file's rate
  std::vector<float> pending;   // converted samples not handed out yet
  std::size_t pending_read = 0;

  // Reads one chunk of the file into `pending`; false once nothing more will come.
  Result<bool> refill() {
    pending.clear();
    pending_read = 0;
    // Nothing more can come once the file has ended and, when there is a resampler, soxr's tail
    // has also been drained.
    if (file_done && (!resampler || flushed)) return false;

    std::size_t frames = 0;
    if (!file_done) {
      const sf_count_t got = sf_readf_float(file.get(), raw.data(), kChunkFrames);
      if (got < 0 || sf_error(file.get()) != SF_ERR_NO_ERROR)
        return make_error(std::string("Failed to read input file: ") + sf_strerror(file.get()));
      frames = static_cast<std::size_t>(got);
      // The zero-frame read marks the end. With a resampler, this same call then starts the flush;
      // without one, it reports the end.
      if (frames == 0) file_done = true;
      for (std::size_t f = 0; f < frames; ++f) {
        const float* in = &raw[f * static_cast<std::size_t>(channels)];
        stereo[2 * f] = in[0];
        // Mono is copied to both sides, and wider files keep their first two channels. For
        // example, frame f of a 6-channel file takes raw[6f] and raw[6f+1].
        stereo[2 * f + 1] = channels == 1 ? in[0] : in[1];
      }
    }
    if (!resampler) {
      pending.assign(stereo.begin(), stereo.begin() + static_cast<std::ptrdiff_t>(2 * frames));
      return !pending.empty() || !file_done;
    }
    // At the end, soxr is called with no input until it has given out its tail.
    const bool flushing = file_done;
    // Output room is the chunk scaled to the target rate, plus one chunk for what soxr held back.
    // A 4096-frame chunk at 44100 Hz gets 4096*48000/44100 = 4458, plus 4096, for 8554 frames.
    const std::size_t room_frames =
        (frames * kSampleRateHz) / static_cast<std::size_t>(rate_hz) + kChunkFrames;
    pending.resize(2 * room_frames);
    std::size_t used = 0, produced = 0;
    const soxr_error_t error =
        soxr_process(resampler.get(), flushing ? nullptr : stereo.data(), frames, &used,
                     pending.data(), room_frames, &produced);
    if (error) return make_error(std::string("Failed to resample input file: ") + error);
    pending.resize(2 * produced);
    // soxr may give out its tail over several null-input calls; only a call that gives nothing
    // ends the flush.
    if (flushing && produced == 0) flushed = true;
    // True can come with an empty pending when soxr kept the whole chunk back; read then simply
    // refills again.
    return !pending.empty() || !flushed;
  }
};

AudioFileReader::AudioFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;
AudioFileReader::~AudioFileReader() = default;

Result<AudioFileReader> AudioFileReader::open(const std::string& path) {
  SF_INFO info{};
  SNDFILE* raw_file = sf_open(path.c_str(), SFM_READ, &info);
  // There is no handle yet, so libsndfile's text for the failed open is asked for with a null one.
  if (!raw_file) return make_error(std::string("Failed to open input file: ") + sf_strerror(nullptr));
  auto state = std::make_unique<State>();
  // The handle is owned before the check below, so that early return still closes the file.
  state->file.reset(raw_file);
  if (info.channels < 1 || info.samplerate < 1)
    return make_error("Failed to open input file: no audio channels");
  state->rate_hz = info.samplerate;
  state->channels = info.channels;
  state->raw.resize(kChunkFrames * static_cast<std::size_t>(info.channels));
  state->stereo.resize(kChunkFrames * 2);
  if (info.samplerate != kSampleRateHz) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    soxr_t resampler =
        soxr_create(info.samplerate, kSampleRateHz, 2, &error, &io, &quality, nullptr);
    if (error) return make_error(std::string("Failed to resample input file: ") + error);
    state->resampler.reset(resampler);
  }
  return AudioFileReader(std::move(state));
}

Result<std::size_t> AudioFileReader::read(std::span<float> out) {
  State& s = *state_;
  std::size_t filled = 0;
  while (filled < out.size()) {
    if (s.pending_read == s.pending.size()) {
      auto more = s.refill();
      if (!more) return more.error();
      if (!*more) break;
      continue;
    }
    const std::size_t count = std::min(out.size() - filled, s.pending.size() - s.pending_read);
    std::copy_n(s.pending.begin() + static_cast<std::ptrdiff_t>(s.pending_read), count,
                out.begin() + static_cast<std::ptrdiff_t>(filled));
    s.pending_read += count;
    filled += count;
  }
  return filled;
}

int AudioFileReader::source_rate_hz() const { return state_->rate_hz; }
int AudioFileReader::source_channels() const { return state_->channels; }

Result<std::vector<float>> read_whole_audio_file(const std::string& path) {
  auto reader = AudioFileReader::open(path);
  if (!reader) return reader.error();
  std::vector<float> samples;
  std::vector<float> chunk(2 * kChunkFrames);
  for (;;) {
    auto got = reader->read(chunk);
    if (!got) return got.error();
    samples.insert(samples.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    // A file that fills the last chunk exactly ends on the next read, which returns 0.
    if (*got < chunk.size()) return samples;
  }
}

}  // namespace quorbel::peer
