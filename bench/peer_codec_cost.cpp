// The codec's share of a peer's work: CPU time to encode and decode an audio
// file frame by frame with the program's codec wrappers, per second of audio,
// and the encoder's algorithmic delay. run-peer-bench.sh sets a peer's CPU
// time per session second next to it.
//
//   peer_codec_cost FILE   prints one JSON object
#include <opus.h>

#include <cstdio>
#include <ctime>
#include <span>
#include <vector>

#include "codec/audio_format.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "peer/audio_file.h"

namespace {

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Samples the encoder looks ahead, as libopus reports for the program's settings.
int lookahead_samples() {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(quorbel::kSampleRateHz, quorbel::kChannels,
                                             OPUS_APPLICATION_AUDIO, &error);
  opus_int32 lookahead = 0;
  opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
  opus_encoder_destroy(encoder);
  return static_cast<int>(lookahead);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorbel;
  if (argc != 2) {
    std::fputs("usage: peer_codec_cost FILE\n", stderr);
    return 2;
  }
  auto audio = peer::read_whole_audio_file(argv[1]);
  if (!audio) {
    std::fprintf(stderr, "%s\n", audio.error_text().c_str());
    return 1;
  }
  const std::size_t frames = audio->size() / kFrameSamples;
  if (frames == 0) {
    std::fputs("the file is shorter than one frame\n", stderr);
    return 1;
  }
  // Whole passes over the file until a second of CPU time has gone by, each
  // with fresh codec state as a new session has.
  double encode_s = 0, decode_s = 0;
  std::size_t coded = 0;
  while (encode_s + decode_s < 1.0) {
    auto encoder = Encoder::create();
    auto decoder = Decoder::create();
    if (!encoder || !decoder) return 1;
    for (std::size_t f = 0; f < frames; ++f) {
      const std::span<const float> pcm(audio->data() + f * kFrameSamples, kFrameSamples);
      const double t0 = process_cpu_seconds();
      auto packet = encoder->encode(pcm);
      const double t1 = process_cpu_seconds();
      if (!packet) return 1;
      auto decoded = decoder->decode(*packet);
      const double t2 = process_cpu_seconds();
      if (!decoded) return 1;
      encode_s += t1 - t0;
      decode_s += t2 - t1;
    }
    coded += frames;
  }
  const double audio_seconds = static_cast<double>(coded) * 0.02;
  std::printf("{\"frames\": %zu, \"encode_us_per_frame\": %.2f, \"decode_us_per_frame\": %.2f, "
              "\"codec_ms_per_audio_second\": %.3f, \"lookahead_samples\": %d}\n",
              coded, encode_s / static_cast<double>(coded) * 1e6,
              decode_s / static_cast<double>(coded) * 1e6, (encode_s + decode_s) / audio_seconds * 1e3,
              lookahead_samples());
  return 0;
}
