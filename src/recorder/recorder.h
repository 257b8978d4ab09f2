// Records the local input from the recorder feed to a WAV file on a writer thread.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "common/sample_ring.h"
#include "common/shared.h"

namespace quorbel {

struct RecorderTiming {
  // Sleep of the writer while the feed is empty.
  std::chrono::milliseconds poll_interval{5};
  // Longest time the header's size fields lag behind the data while recording.
  std::chrono::milliseconds header_refresh_interval{1000};
};

class RecorderHandle {
 public:
  // Idle, holding the consumer half of the recorder feed.
  RecorderHandle(Cell<bool> recording, RingConsumer consumer, RecorderTiming timing = {});
  // Stops a running recording, so the file is always finished.
  ~RecorderHandle();
  RecorderHandle(const RecorderHandle&) = delete;
  RecorderHandle& operator=(const RecorderHandle&) = delete;

  // Errors: "Already recording", "Recorder consumer already consumed". A file
  // that cannot be created is reported by the writer, which then clears `recording`.
  Result<void> start(const std::string& path);
  // Ends the recording, waits until the file is complete and takes the feed back.
  void stop();

  // Set from a successful start until a stop or a failure of the writer.
  const Cell<bool>& recording() const { return recording_; }
  // Why the last recording ended by itself ("Failed to create WAV file: ...",
  // "WAV write error"); empty otherwise. Known once stop() has returned.
  const std::string& last_error() const { return last_error_; }

 private:
  struct WriterOutcome {
    RingConsumer consumer;
    std::string error;
  };

  Cell<bool> recording_;
  std::optional<RingConsumer> consumer_;
  std::optional<std::future<WriterOutcome>> consumer_return_;
  std::string last_error_;
  std::optional<std::thread> writer_thread_;
  RecorderTiming timing_;
};

}  // namespace quorbel
