#include "peer/run.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/devices.h"
#include "common/channel.h"
#include "common/shared.h"
#include "common/threads.h"
#include "nat/connection.h"
#include "nat/unicode_lower.h"
#include "peer/file_devices.h"
#include "peer/stats.h"
#include "peer/stop_signals.h"
#include "recorder/recording_name.h"
#include "session/session.h"

namespace quorbel::peer {
namespace {

// The desktop program's default volumes: the peer at full level, and the own
// input, when monitored, likewise.
constexpr float kRemoteVolume = 1.0f;
constexpr float kMonitorVolume = 1.0f;

// A request to leave, from the signal watcher; the main thread sleeps on it
// until its next deadline instead of polling.
class StopRequest {
 public:
  void request() {
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
    }
    changed_.notify_all();
  }
  bool requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  // True when the stop came before `deadline`.
  template <typename TimePoint>
  bool wait_until(TimePoint deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return requested_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
};

// One line per event on standard output, at once, for whoever drives the peer.
void print_event(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_error(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

struct PeerDevices {
  Device input;
  Device output;
  std::unique_ptr<FileSource> source;  // with --input-file
  std::unique_ptr<FileSink> sink;      // with --output-file
};

// The named device, or the first as the desktop program picks when none is named.
Result<Device> pick_device(const DeviceList& list, const std::optional<std::string>& name,
                           const char* none_found, const char* not_found) {
  if (list.devices.empty()) return make_error(none_found);
  if (!name) return list.devices.front();
  for (std::size_t i = 0; i < list.names.size(); ++i) {
    if (list.names[i] == *name) return list.devices[i];
  }
  return make_error(not_found + *name);
}

Result<PeerDevices> open_devices(const PeerOptions& options) {
  PeerDevices devices;
  if (options.input_file) {
    auto source = FileSource::open(*options.input_file);
    if (!source) return source.error();
    devices.source = std::move(*source);
    devices.input = devices.source->device();
  } else {
    auto input = pick_device(list_input_devices(), options.input_device,
                             "No input devices found", "Input device not found: ");
    if (!input) return input.error();
    devices.input = *input;
  }
  if (options.output_file) {
    auto sink = FileSink::create(*options.output_file);
    if (!sink) return sink.error();
    devices.sink = std::move(*sink);
    devices.output = devices.sink->device();
  } else {
    auto output = pick_device(list_output_devices(), options.output_device,
                              "No output devices found", "Output device not found: ");
    if (!output) return output.error();
    devices.output = *output;
  }
  return devices;
}

// Runs the establishment on a thread of its own while this one prints its progress.
Result<ConnectionResult> connect(const PeerOptions& options, const Cell<bool>& keep_going) {
  // The joiner knows its code from the start, in the form the server will see.
  if (options.room_code) print_event("room " + to_lower_full(*options.room_code));
  auto [status_sender, status_receiver] = make_channel<NatStatus>();
  std::optional<Result<ConnectionResult>> outcome;
  std::thread attempt = spawn_thread([&, sender = std::move(status_sender)]() mutable {
    outcome.emplace(establish_connection(options.server_addr, options.is_host, options.room_code,
                                         keep_going, std::move(sender)));
  });
  // Ends when the attempt returns and with it the last sender.
  while (auto status = status_receiver.recv()) {
    if (auto* waiting = std::get_if<nat::WaitingForPeer>(&*status))
      print_event("room " + waiting->room_code);
  }
  attempt.join();
  return std::move(*outcome);
}

std::optional<uint64_t> nonzero(uint64_t ns) {
  return ns == 0 ? std::nullopt : std::optional<uint64_t>(ns);
}

// The cells outlive the session; read after it has stopped, they hold the
// final counts but for the last moment of the receive thread.
void collect_session_stats(const SessionStats& counters, const Cell<uint32_t>& rtt_cell,
                           PeerStats& stats) {
  stats.frames_sent = counters.network.frames_sent->load();
  stats.audio_frames_received = counters.network.audio_frames_received->load();
  stats.frames_played = counters.network.frames_played->load();
  stats.frames_concealed = counters.network.frames_concealed->load();
  stats.late_frames_dropped = counters.network.late_frames_dropped->load();
  stats.duplicate_frames_dropped = counters.network.duplicate_frames_dropped->load();
  stats.capture_samples_dropped = counters.capture.samples_dropped->load();
  stats.remote_samples_dropped = counters.network.remote_samples_dropped->load();
  const uint32_t rtt_us = rtt_cell->load();
  if (rtt_us != kRttUnmeasuredUs) stats.rtt_us = rtt_us;
  stats.first_captured_ns = nonzero(counters.capture.first_block_ns->load());
  stats.first_played_ns = nonzero(counters.playback.first_remote_block_ns->load());
}

Result<std::string> start_recording(Session& session, const std::string& folder,
                                    const std::string& room_code) {
  std::error_code ignored;  // a folder that cannot be made shows up as the file's error
  std::filesystem::create_directories(folder, ignored);
  const std::string path =
      unused_recording_path(folder, recording_file_name(room_code, std::chrono::system_clock::now()))
          .string();
  if (auto started = session.start_recording(path); !started) return started.error();
  return path;
}

// From the session's start until --seconds have passed or a stop signal came.
void run_session_loop(Session& session, const PeerOptions& options, StopRequest& stop,
                      PeerStats& stats) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  auto after = [&](double seconds) {
    return started + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  };
  // Clock::time_point::max() stands for never.
  constexpr Clock::time_point kNever = Clock::time_point::max();
  const Clock::time_point leave_at = options.seconds ? after(*options.seconds) : kNever;
  Clock::time_point tone_at = options.sync_tone_at_s ? after(*options.sync_tone_at_s) : kNever;

  for (;;) {
    if (stop.wait_until(std::min(tone_at, leave_at))) break;
    if (Clock::now() >= tone_at) {
      // As the desktop program's button does: the own tee mixes the tone in,
      // the peer's tee on hearing the signal.
      session.state().sync_tone->store(true);
      session.send_signal(Signal::SyncTone);
      stats.sync_tone_ns = monotonic_ns();
      tone_at = kNever;
    }
    if (Clock::now() >= leave_at) break;
  }
  stats.session_seconds = std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int run_peer(const PeerOptions& options) {
  auto stop = std::make_shared<StopRequest>();
  Cell<bool> keep_going = make_cell(true);
  watch_stop_signals([stop, keep_going] {
    stop->request();
    keep_going->store(false);
  });

  auto devices = open_devices(options);
  if (!devices) {
    print_error(devices.error_text());
    return 1;
  }

  auto connection = connect(options, keep_going);
  if (!connection) {
    // A stop during the attempt cancels it; that is a leave, not a failure.
    if (stop->requested()) {
      print_event("bye");
      return 0;
    }
    print_error(connection.error_text());
    return 1;
  }
  print_event(connection->direct ? "path direct" : "path relayed");

  PeerStats stats;
  stats.room_code = connection->room_code;
  stats.direct = connection->direct;
  auto session = Session::start_network(devices->input, devices->output,
                                        std::move(connection->socket), !connection->direct,
                                        options.is_host, options.monitor, options.jitter_ms,
                                        kRemoteVolume, kMonitorVolume);
  if (!session) {
    print_error(session.error_text());
    return 1;
  }
  // The relay path keeps the signaling connection only until the session runs.
  connection->signaling.reset();
  stats.session_started_ns = monotonic_ns();

  std::optional<Error> failure;
  if (options.record_dir) {
    auto path = start_recording(**session, *options.record_dir, connection->room_code);
    if (path) {
      stats.recording_started_ns = monotonic_ns();
      stats.recording_path = *path;
    } else {
      failure = path.error();
    }
  }
  if (!failure) run_session_loop(**session, options, *stop, stats);

  // Dropping the session says goodbye, finishes a recording and stops both
  // streams, so the output file gets nothing after this.
  const SessionStats counters = (*session)->stats();
  const Cell<uint32_t> rtt_cell = (*session)->state().rtt_us;
  session->reset();
  collect_session_stats(counters, rtt_cell, stats);
  if (devices->source) stats.input_file_underrun_samples = devices->source->underrun_samples();
  if (devices->sink) {
    if (auto finished = devices->sink->finish(); !finished && !failure) failure = finished.error();
    stats.output_file_first_block_ns = nonzero(devices->sink->first_block_ns());
    stats.output_file_samples_dropped = devices->sink->dropped_samples();
  }
  if (options.stats_json && !failure) {
    if (auto written = write_stats_json(*options.stats_json, stats); !written)
      failure = written.error();
  }
  if (failure) {
    print_error(failure->text);
    return 1;
  }
  print_event("bye");
  return 0;
}

}  // namespace quorbel::peer
