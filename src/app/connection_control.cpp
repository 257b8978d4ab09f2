// Running a connection attempt on its own thread and turning its result into a Session.
#include <utility>

#include "app/display_text.h"
#include "app/quorbel_app.h"
#include "common/threads.h"
#include "session/session.h"

namespace quorbel {

// Each attempt gets a fresh stop flag, status channel and nat_status slot, so the screen shows
// only this attempt's status. The forwarder copies each status into the slot.
void QuorbelApp::start_connecting() {
  Cell<bool> flag = make_cell<bool>(true);
  auto [status_sender, status_receiver] = make_channel<NatStatus>();
  nat_status = make_slot<std::optional<NatStatus>>();

  // The forwarder ends when the connection thread drops its sending end.
  auto receiver = std::make_shared<Receiver<NatStatus>>(std::move(status_receiver));
  spawn_detached([receiver, slot = nat_status] {
    while (std::optional<NatStatus> status = receiver->recv()) slot->set(std::move(status));
  });

  std::optional<std::string> code;
  // Only a join sends a room code, trimmed of surrounding white space.
  if (mode == RoomMode::Join) code = trim_white_space(room_code_input);
  auto outcome = std::make_shared<AttemptOutcome>();
  std::thread thread = spawn_thread(
      [establish = env.establish, server = settings.server_addr, is_host = mode == RoomMode::Host,
       code = std::move(code), flag, sender = std::move(status_sender), outcome]() mutable {
        // An exception leaves result empty while finished is still set, so poll_connection reports
        // a panicked thread.
        try {
          outcome->result.emplace(establish(std::move(server), is_host, std::move(code),
                                            std::move(flag), std::move(sender)));
        } catch (...) {
          // Told apart by the missing result: "Connection thread panicked".
        }
        // Release ordering makes the result visible to a reader that loads finished with acquire
        // ordering.
        outcome->finished.store(true, std::memory_order_release);
      });

  // This runs before keep_going is replaced, so it clears the earlier attempt's flag and not this
  // one's. The Idle phase it may set is overwritten below.
  cancel_connecting();  // an earlier attempt, if any, is abandoned
  keep_going = std::move(flag);
  connect_thread.emplace(std::move(thread), std::move(outcome));
  phase = ConnectionPhase::Connecting;
}

// A repaint is requested on every call, so the screen keeps polling while the attempt runs.
void QuorbelApp::poll_connection(Frame& frame) {
  if (connect_thread && connect_thread->finished()) {
    ConnectionThread finished = std::move(*connect_thread);
    connect_thread.reset();
    keep_going.reset();
    std::optional<Result<ConnectionResult>> result = finished.join();
    // An empty result is the sign that the thread threw.
    if (!result) {
      error_message = "Connection thread panicked";
      phase = ConnectionPhase::Idle;
    } else if (!result->ok()) {
      error_message = result->error_text();
      phase = ConnectionPhase::Idle;
    } else {
      start_session(std::move(*result).value());
    }
  }
  frame.request_repaint_after(kConnectingRepaint);
}

void QuorbelApp::start_session(ConnectionResult result) {
  if (input_devices.empty() || output_devices.empty()) {
    error_message = "No audio devices found";
    phase = ConnectionPhase::Idle;
    return;  // the result's sockets close with it
  }
  // A stored selection that is out of range falls back to the first device.
  const std::size_t input = selected_input < input_devices.size() ? selected_input : 0;
  const std::size_t output = selected_output < output_devices.size() ? selected_output : 0;
  Result<std::unique_ptr<Session>> started = Session::start_network(
      input_devices[input], output_devices[output], std::move(result.socket), !result.direct,
      mode == RoomMode::Host, settings.passthrough_enabled, settings.jitter_buffer_ms,
      settings.remote_volume, settings.passthrough_volume);
  // The signaling connection is dropped whether or not the session started.
  result.signaling.reset();  // the relay's signaling connection is done with
  if (!started) {
    error_message = started.error_text();
    phase = ConnectionPhase::Idle;
    return;
  }
  room_code = std::move(result.room_code);
  direct = result.direct;
  session.reset();
  session = std::move(started).value();
  connected_at = env.now();
  phase = ConnectionPhase::InSession;
}

// Clearing the flag asks a running establish to give up. The thread is abandoned rather than
// joined.
void QuorbelApp::cancel_connecting() {
  if (keep_going) {
    keep_going->store(false);
    keep_going.reset();
  }
  connect_thread.reset();  // detached: its result, whatever it is, is never looked at
  if (phase == ConnectionPhase::Connecting) phase = ConnectionPhase::Idle;
}

void QuorbelApp::disconnect() {
  session.reset();
  connected_at.reset();
  recording_path.reset();
  room_code.clear();
  phase = ConnectionPhase::Idle;
}

}  // namespace quorbel
