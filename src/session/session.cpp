/*
 * Builds and tears down a running audio session. start_network feeds capture into a tee that fills
 * three sample rings: network send, recorder and local monitor. It then starts playback of the
 * remote ring mixed with the monitor, then the network threads, and all of these are handed cells
 * from SessionState. The Session keeps the streams, a clone of the socket for its own signals, and
 * a RecorderHandle on the recorder ring; clearing `running` ends the tee and the network threads.
 */
#include "session/session.h"

#include "network/network_threads.h"
#include "tee/tee.h"

namespace quorbel {
namespace {

SessionState make_state(bool passthrough_enabled, uint32_t jitter_buffer_ms, float remote_volume,
                        float passthrough_volume) {
  // running starts true because the tee and the network threads keep going only while it is set;
  // rtt_us starts at the unmeasured marker.
  return SessionState{
      .input_level = make_cell(0.0f),
      .remote_level = make_cell(0.0f),
      .connected = make_cell(false),
      .running = make_cell(true),
      .sync_tone = make_cell(false),
      .remote_recording = make_cell(false),
      .remote_volume = make_cell(remote_volume),
      .passthrough_enabled = make_cell(passthrough_enabled),
      .passthrough_volume = make_cell(passthrough_volume),
      .rtt_us = make_cell(kRttUnmeasuredUs),
      .jitter_buffer_ms = make_cell(jitter_buffer_ms),
      .remote_version = make_slot<std::optional<std::string>>(std::nullopt),
  };
}

}  // namespace

Result<std::unique_ptr<Session>> Session::start_network(
    const Device& input_device, const Device& output_device, UdpSocket socket, bool relayed,
    bool is_host, bool passthrough_enabled, uint32_t jitter_buffer_ms, float remote_volume,
    float passthrough_volume, const NetworkOptions& options) {
  SessionState state =
      make_state(passthrough_enabled, jitter_buffer_ms, remote_volume, passthrough_volume);
  // Shared by the two network threads only.
  Cell<uint64_t> ping_sent_us = make_cell<uint64_t>(0);
  SessionStats stats;

  auto captured = start_capture(input_device, state.input_level, stats.capture);
  if (!captured) return captured.error();
  // capture and capture_feed are references into *captured: the feed is moved into the tee, and
  // the stream later into the Session.
  auto& [capture, capture_feed] = *captured;

  auto [send_in, send_out] = make_sample_ring();
  auto [recorder_in, recorder_out] = make_sample_ring();
  auto [monitor_in, monitor_out] = make_sample_ring();
  // start_tee returns no result, so nothing can fail here; every error path after this point goes
  // through fail.
  start_tee(std::move(capture_feed), std::move(send_in), std::move(recorder_in),
            std::move(monitor_in), state.running, state.sync_tone);
  // The tee runs from here on: a failure must stop it, or it would be left behind.
  auto fail = [&](const Error& error) {
    // Clearing running ends the tee and any network thread already started, on every error return
    // below.
    state.running->store(false);
    return error;
  };

  auto [remote_in, remote_out] = make_sample_ring();
  auto playback = start_playback(output_device, std::move(remote_out), state.remote_level,
                                 state.remote_volume, std::move(monitor_out),
                                 state.passthrough_volume, state.passthrough_enabled,
                                 stats.playback);
  if (!playback) return fail(playback.error());

  // The clone stays with the Session for send_signal, while the original socket is moved into the
  // network threads.
  auto own_socket = socket.try_clone();
  if (!own_socket) return fail(own_socket.error().prefixed("Failed to clone socket: "));

  // Apart from ping_sent_us, each control is one of state's cells, handed to the network threads
  // while the Session keeps state.
  NetworkControls controls{
      .connected = state.connected,
      .running = state.running,
      .sync_tone = state.sync_tone,
      .remote_recording = state.remote_recording,
      .ping_sent_us = std::move(ping_sent_us),
      .rtt_us = state.rtt_us,
      .jitter_buffer_ms = state.jitter_buffer_ms,
      .remote_version = state.remote_version,
  };
  if (auto started = start_network_threads(std::move(socket), std::move(send_out),
                                           std::move(remote_in), std::move(controls), relayed,
                                           stats.network, options);
      !started) {
    return fail(started.error());
  }

  return std::unique_ptr<Session>(new Session(std::move(state), std::move(stats),
                                              std::move(capture), std::move(*playback),
                                              std::move(recorder_out), std::move(*own_socket),
                                              is_host, relayed));
}

Session::Session(SessionState state, SessionStats stats, CaptureStream capture,
                 PlaybackStream playback, RingConsumer recorder_feed, UdpSocket socket,
                 bool is_host, bool relayed)
    : state_(std::move(state)),
      stats_(std::move(stats)),
      capture_(std::move(capture)),
      playback_(std::move(playback)),
      socket_(std::move(socket)),
      is_host_(is_host),
      relayed_(relayed) {
  // The recorder gets a fresh recording cell of its own, not one of state's.
  recorder_.emplace(make_cell(false), std::move(recorder_feed));
}

Session::~Session() {
  // RecordingStopped goes before the Bye: any datagram after them counts as a
  // sign of life and would show this side as connected again for the whole
  // silence timeout.
  if (recorder_->recording()->load()) send_signal(Signal::RecordingStopped);
  // Bye goes out three times because a datagram can be lost and send results are ignored.
  for (int i = 0; i < 3; ++i) send_signal(Signal::Bye);
  // The tee and both network threads end by themselves; nobody waits for them.
  state_.running->store(false);
  // stop waits for the writer thread, so the WAV file is finalized before the streams are
  // released.
  recorder_->stop();
  // Assigning an empty state drops this object's hold on the cells before the streams, the
  // recorder and the socket are released.
  state_ = SessionState{};
  capture_.reset();
  playback_.reset();
  recorder_.reset();
  // The socket is closed last, after every signal above has been sent through it.
  socket_.close();
}

// The send result is discarded: signals are best-effort, and a failed send never stops the caller.
void Session::send_signal(Signal signal) {
  (void)socket_.send(build_signal_datagram(signal, relayed_));
}

Result<void> Session::start_recording(const std::string& path) {
  if (auto started = recorder_->start(path); !started) return started;
  // Sent as soon as the writer thread starts. A file that cannot be created is reported later by
  // the writer, so the peer can get RecordingStarted for a recording that ends at once.
  send_signal(Signal::RecordingStarted);
  return {};
}

}  // namespace quorbel
