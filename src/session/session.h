// The running media connection with one peer: capture, capture tee, playback
// and the two network threads, the recorder, and the cells through which the
// GUI watches and steers them. Created and dropped on the GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "audio/device_layer.h"
#include "audio/playback.h"
#include "audio/stream_counters.h"
#include "common/result.h"
#include "common/shared.h"
#include "common/socket.h"
#include "network/datagram.h"
#include "network/network_cells.h"
#include "network/network_options.h"
#include "recorder/recorder.h"

namespace quorbel {

// The only channel between the GUI thread and the real-time threads. The GUI
// loads and stores the cells directly; each cell lives until its last holder
// lets go, so threads may outlive the Session by a moment.
struct SessionState {
  Cell<float> input_level;
  Cell<float> remote_level;
  Cell<bool> connected;
  Cell<bool> running;
  Cell<bool> sync_tone;
  Cell<bool> remote_recording;
  Cell<float> remote_volume;
  Cell<bool> passthrough_enabled;
  Cell<float> passthrough_volume;
  Cell<uint32_t> rtt_us;
  Cell<uint32_t> jitter_buffer_ms;
  SharedSlot<std::optional<std::string>> remote_version;
};

// Counters for watching a session from outside (the headless peer); the GUI
// only reads them.
struct SessionStats {
  NetworkCounters network;
  CaptureCounters capture;
  PlaybackCounters playback;
};

class Session {
 public:
  // Takes over the socket in every outcome. Errors come unchanged from the step
  // that failed (capture, playback, "Failed to clone socket: ..."); nothing of
  // the Session is left running after one.
  static Result<std::unique_ptr<Session>> start_network(
      const Device& input_device, const Device& output_device, UdpSocket socket, bool relayed,
      bool is_host, bool passthrough_enabled, uint32_t jitter_buffer_ms, float remote_volume,
      float passthrough_volume, const NetworkOptions& options = {});

  // Tells the peer a running recording stopped, says goodbye (three Bye),
  // stops the threads, finishes the recording's file, then stops the streams.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One control datagram on the Session's own socket handle; send errors are ignored.
  void send_signal(Signal signal);

  // Starts the recorder and tells the peer. On failure ("Already recording", ...)
  // the peer hears nothing.
  Result<void> start_recording(const std::string& path);

  // Stopping a recording is the recorder's stop, followed by
  // send_signal(Signal::RecordingStopped).
  RecorderHandle& recorder() { return *recorder_; }
  const SessionState& state() const { return state_; }
  const SessionStats& stats() const { return stats_; }
  bool is_host() const { return is_host_; }
  bool relayed() const { return relayed_; }

 private:
  Session(SessionState state, SessionStats stats, CaptureStream capture, PlaybackStream playback,
          RingConsumer recorder_feed, UdpSocket socket, bool is_host, bool relayed);

  SessionState state_;
  SessionStats stats_;
  std::optional<CaptureStream> capture_;
  std::optional<PlaybackStream> playback_;
  std::optional<RecorderHandle> recorder_;
  UdpSocket socket_;
  bool is_host_;
  bool relayed_;
};

}  // namespace quorbel
