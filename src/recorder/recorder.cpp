#include "recorder/recorder.h"

#include <cstdio>
#include <memory>

#include "common/threads.h"
#include "recorder/wav_file.h"

namespace quorbel {
namespace {

constexpr std::size_t kBlockSamples = 4800;  // 50 ms of stereo

// Writes the feed to the file until `recording` is cleared or a write fails.
// Returns the text of a failure that ended it early, after printing it.
std::string write_recording(const std::string& path, RingConsumer& feed, AtomicCell<bool>& recording,
                            const RecorderTiming& timing) {
  auto created = WavFileWriter::create(path);
  if (!created) {
    std::string error = "Failed to create WAV file: " + created.error_text();
    std::fprintf(stderr, "%s\n", error.c_str());
    recording.store(false);
    return error;
  }
  WavFileWriter& file = *created;
  auto block = std::make_unique<float[]>(kBlockSamples);
  auto last_checkpoint = std::chrono::steady_clock::now();
  while (recording.load()) {
    const std::size_t count = feed.pop(std::span(block.get(), kBlockSamples));
    if (count == 0) std::this_thread::sleep_for(timing.poll_interval);
    Result<void> written = count > 0 ? file.append(std::span(block.get(), count)) : Result<void>{};
    // Keeps the file valid should the program or the machine die mid-recording.
    const auto now = std::chrono::steady_clock::now();
    if (written && now - last_checkpoint >= timing.header_refresh_interval) {
      last_checkpoint = now;
      written = file.checkpoint();
    }
    if (!written) {
      std::fputs("WAV write error\n", stderr);
      recording.store(false);
      (void)file.finalize();
      return "WAV write error";
    }
  }
  if (auto finalized = file.finalize(); !finalized) {
    std::fprintf(stderr, "Failed to finalize WAV: %s\n", finalized.error_text().c_str());
  }
  return {};
}

}  // namespace

RecorderHandle::RecorderHandle(Cell<bool> recording, RingConsumer consumer, RecorderTiming timing)
    : recording_(std::move(recording)), consumer_(std::move(consumer)), timing_(timing) {}

RecorderHandle::~RecorderHandle() { stop(); }

Result<void> RecorderHandle::start(const std::string& path) {
  if (recording_->load()) return make_error("Already recording");
  // A writer that gave up by itself has cleared `recording` and is ending; take
  // back the feed it returns, so a new recording works after a failure.
  stop();
  last_error_.clear();
  if (!consumer_) return make_error("Recorder consumer already consumed");
  RingConsumer consumer = std::move(*consumer_);
  consumer_.reset();
  // The tee fills the feed all the time; the file starts now, not seconds earlier.
  consumer.discard();

  recording_->store(true);
  auto returned = std::make_shared<std::promise<WriterOutcome>>();
  consumer_return_ = returned->get_future();
  writer_thread_ = spawn_thread([returned, consumer = std::move(consumer), path,
                                 recording = recording_, timing = timing_]() mutable {
    std::string error = write_recording(path, consumer, *recording, timing);
    returned->set_value(WriterOutcome{std::move(consumer), std::move(error)});
  });
  return {};
}

void RecorderHandle::stop() {
  recording_->store(false);
  if (writer_thread_) {
    writer_thread_->join();
    writer_thread_.reset();
  }
  if (consumer_return_) {
    WriterOutcome outcome = consumer_return_->get();
    consumer_ = std::move(outcome.consumer);
    last_error_ = std::move(outcome.error);
    consumer_return_.reset();
  }
}

}  // namespace quorbel
