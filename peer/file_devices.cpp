#include "peer/file_devices.h"

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "audio/virtual_device.h"
#include "common/sample_ring.h"
#include "common/threads.h"
#include "peer/audio_file.h"
#include "recorder/wav_file.h"

namespace quorbel::peer {
namespace {

// 4 s of audio between each file and its device: far more than a worker that
// wakes every 20 ms can fall behind, and the workers' wake-ups stay a small
// part of the peer's work.
constexpr std::size_t kFileRingSamples = 4 * 48000 * 2;
constexpr std::size_t kChunkSamples = 4800;  // 50 ms
constexpr auto kWorkerPoll = std::chrono::milliseconds(20);

// What one chunk of the input file still has to push.
struct PendingChunk {
  std::vector<float> samples = std::vector<float>(kChunkSamples);
  std::size_t size = 0;
  std::size_t pushed = 0;
  bool empty() const { return pushed == size; }
};

}  // namespace

uint64_t monotonic_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct FileSource::Shared {
  AudioFileReader reader;
  RingProducer producer;
  PendingChunk chunk;
  std::atomic<bool> stop{false};
  // Set once the last sample of the file is in the ring.
  std::atomic<bool> ended{false};

  // Moves file samples into the ring until it is full or the file ends; false
  // once nothing is left to move. A read error ends the file early.
  bool pump() {
    for (;;) {
      if (chunk.empty()) {
        auto got = reader.read(chunk.samples);
        if (!got) std::fprintf(stderr, "Input file error: %s\n", got.error_text().c_str());
        chunk.size = got ? *got : 0;
        chunk.pushed = 0;
        if (chunk.size == 0) {
          ended.store(true, std::memory_order_release);
          return false;
        }
      }
      chunk.pushed += producer.push(std::span(chunk.samples).subspan(chunk.pushed,
                                                                      chunk.size - chunk.pushed));
      if (!chunk.empty()) return true;
    }
  }
};

Result<std::unique_ptr<FileSource>> FileSource::open(const std::string& path) {
  auto reader = AudioFileReader::open(path);
  if (!reader) return reader.error();
  auto [producer, consumer] = make_sample_ring(kFileRingSamples);
  auto shared = std::shared_ptr<Shared>(new Shared{std::move(*reader), std::move(producer), {}});
  std::unique_ptr<FileSource> source(new FileSource());
  // The first read happens here, so an unreadable file fails before anything connects.
  const bool more = shared->pump();

  auto consumer_holder = std::make_shared<RingConsumer>(std::move(consumer));
  VirtualDeviceOptions options;
  options.name = "Input file";
  options.input_configs = {virtual_config(SampleType::F32)};
  options.block_frames = kFileDeviceBlockFrames;
  options.source = [shared, consumer_holder,
                    underruns = source->underrun_samples_](std::span<float> block) {
    // Read before popping: if the file had ended by then, a short pop is its end.
    const bool ended = shared->ended.load(std::memory_order_acquire);
    const std::size_t got = consumer_holder->pop(block);
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(got), block.end(), 0.0f);
    if (!ended && got < block.size()) underruns->fetch_add(block.size() - got);
  };
  source->device_ = make_virtual_device(std::move(options));
  source->shared_ = shared;
  if (more) {
    source->reader_ = spawn_thread([shared] {
      while (!shared->stop.load() && shared->pump()) std::this_thread::sleep_for(kWorkerPoll);
    });
  }
  return source;
}

FileSource::~FileSource() {
  shared_->stop.store(true);
  if (reader_.joinable()) reader_.join();
}

struct FileSink::Shared {
  RingConsumer consumer;
  std::optional<WavFileWriter> file;
  std::atomic<bool> stop{false};
  std::string error;  // written by the writer thread, read after it was joined

  void write_until_stopped() {
    std::vector<float> chunk(kChunkSamples);
    for (;;) {
      const bool stopping = stop.load();
      const std::size_t got = consumer.pop(chunk);
      if (got > 0) {
        if (file && error.empty()) {
          if (auto written = file->append(std::span(chunk).first(got)); !written)
            error = written.error_text();
        }
        continue;
      }
      if (stopping) break;
      std::this_thread::sleep_for(kWorkerPoll);
    }
    if (file && error.empty()) {
      if (auto finalized = file->finalize(); !finalized) error = finalized.error_text();
    }
  }
};

Result<std::unique_ptr<FileSink>> FileSink::create(const std::string& path) {
  // The user named this file for the output, so an old one is replaced.
  std::error_code ignored;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored)))
    std::filesystem::remove(path, ignored);
  auto file = WavFileWriter::create(path);
  if (!file) return file.error().prefixed("Failed to create output file: ");

  auto [producer, consumer] = make_sample_ring(kFileRingSamples);
  auto shared = std::make_shared<Shared>();
  shared->consumer = std::move(consumer);
  shared->file.emplace(std::move(*file));
  std::unique_ptr<FileSink> sink(new FileSink());

  auto producer_holder = std::make_shared<RingProducer>(std::move(producer));
  VirtualDeviceOptions options;
  options.name = "Output file";
  options.output_configs = {virtual_config(SampleType::F32)};
  options.block_frames = kFileDeviceBlockFrames;
  options.sink = [producer_holder, first = sink->first_block_ns_,
                  dropped = sink->dropped_samples_](std::span<const float> block) {
    if (first->load() == 0) first->store(monotonic_ns());
    const std::size_t pushed = producer_holder->push(block);
    if (pushed < block.size()) dropped->fetch_add(block.size() - pushed);
  };
  sink->device_ = make_virtual_device(std::move(options));
  sink->shared_ = shared;
  sink->writer_ = spawn_thread([shared] { shared->write_until_stopped(); });
  return sink;
}

Result<void> FileSink::finish() {
  if (finished_) return {};
  finished_ = true;
  shared_->stop.store(true);
  if (writer_.joinable()) writer_.join();
  if (!shared_->error.empty()) return make_error("Failed to write output file: " + shared_->error);
  return {};
}

FileSink::~FileSink() { (void)finish(); }

}  // namespace quorbel::peer
