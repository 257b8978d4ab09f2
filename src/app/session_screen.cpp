// The session screen: what the running Session's cells say, and its controls.
#include <algorithm>
#include <system_error>

#include <imgui.h>

#include "app/display_text.h"
#include "app/level_meter.h"
#include "recorder/recording_name.h"
#include "app/screens.h"
#include "app/session_texts.h"
#include "app/theme.h"
#include "app/widgets.h"
#include "session/session.h"

namespace quorbel {
namespace {

constexpr float kMeterLabelWidth = 55.0f;
constexpr float kRowLabelWidth = 120.0f;
constexpr float kVolumeSliderMaxWidth = 200.0f;
constexpr float kVolumeSliderHeight = 16.0f;
constexpr float kDotRadius = 5.0f;

// A 0..1 slider without a number, at most 200 x 16 points.
bool volume_slider(const char* id, float& value) {
  const float width = std::min(ImGui::GetContentRegionAvail().x, kVolumeSliderMaxWidth);
  // The vertical padding centres the text in a 16-point frame. A 13-point font gives 1.5 above and
  // below; a font taller than 16 gives no padding and a taller slider.
  const float padding_y = std::max(0.0f, (kVolumeSliderHeight - ImGui::GetFontSize()) / 2);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, padding_y));
  ImGui::SetNextItemWidth(width);
  // The empty format hides the number, and `NoInput` removes typing a value into the slider.
  const bool changed = ImGui::SliderFloat(id, &value, 0.0f, 1.0f, "", ImGuiSliderFlags_NoInput);
  ImGui::PopStyleVar();
  return changed;
}

void status_line(QuorbelApp& app, Session& session) {
  // Reads the session's shared connection flag and round-trip time every frame, so the line
  // follows the connection with no callback.
  if (session.state().connected->load()) {
    ImGui::TextUnformatted(connected_status_line(app.direct, session.state().rtt_us->load()).c_str());
  } else {
    coloured_text(colours::kPeerLost, app.mode == RoomMode::Host
                                          ? "Peer disconnected. Please disconnect and create a new room."
                                          : "Connection lost");
  }
  // A mismatch line is drawn only when `version_mismatch_line` returns one for the reported remote
  // version.
  if (auto mismatch = version_mismatch_line(session.state().remote_version->get())) {
    coloured_text(colours::kVersionMismatch.in(app.dark_theme_shown), displayable(*mismatch));
  }
}

void room_row(QuorbelApp& app) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Room:");
  ImGui::SameLine();
  ImGui::PushFont(app.env.fonts.monospace);
  ImGui::TextUnformatted(displayable(app.room_code).c_str());
  ImGui::PopFont();
  ImGui::SameLine();
  // The clipboard gets the raw code, not the `displayable` form drawn beside the button.
  if (copy_icon_button("##copy_room_code")) ImGui::SetClipboardText(app.room_code.c_str());
  help_on_hover(app.help_text, "Copy room code to clipboard");
}

void volume_rows(QuorbelApp& app, Session& session) {
  label_cell("Remote Volume:", kRowLabelWidth);
  // A change goes both into the running session's cell, so it is heard at once, and into the
  // settings marked for saving, so it persists.
  if (volume_slider("##remote_volume", app.settings.remote_volume)) {
    session.state().remote_volume->store(app.settings.remote_volume);
    app.mark_settings_changed();
  }
  help_on_hover(app.help_text, "Adjust the volume of the remote user's audio");

  // The row's start is kept so the monitor slider lines up with the remote volume slider, one
  // 120-point label column plus item spacing to the right.
  const float row_x = ImGui::GetCursorPosX();
  if (ImGui::Checkbox("Monitor Input:", &app.settings.passthrough_enabled)) {
    session.state().passthrough_enabled->store(app.settings.passthrough_enabled);
    app.mark_settings_changed();
  }
  help_on_hover(app.help_text, "Monitor the audio from your input device");
  ImGui::SameLine(row_x + kRowLabelWidth + ImGui::GetStyle().ItemSpacing.x);
  // While monitoring is off, the monitor volume slider stays visible but cannot be changed.
  ImGui::BeginDisabled(!app.settings.passthrough_enabled);
  if (volume_slider("##monitor_volume", app.settings.passthrough_volume)) {
    session.state().passthrough_volume->store(app.settings.passthrough_volume);
    app.mark_settings_changed();
  }
  ImGui::EndDisabled();
  help_on_hover(app.help_text, "Adjust the volume of your input monitor");
}

void recording_lines(QuorbelApp& app, bool local, bool remote) {
  if (local && app.recording_path) {
    const ImVec2 cell = ImGui::GetCursorScreenPos();
    const float row_height = ImGui::GetFrameHeight();
    // The dummy reserves the dot's width and the row's height, because drawing on the draw list
    // does not move the cursor the text then follows.
    ImGui::Dummy(ImVec2(2 * kDotRadius, row_height));
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(cell.x + kDotRadius, cell.y + row_height / 2),
                                                kDotRadius, colours::kRecordingDot.packed());
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(("Recording: " + last_path_component(*app.recording_path)).c_str());
  }
  const RecordingAgreement agreement = recording_agreement(local, remote);
  const char* line = recording_agreement_text(agreement);
  switch (agreement) {
    case RecordingAgreement::Both:
      coloured_text(colours::kBothRecording, line);
      break;
    case RecordingAgreement::LocalOnly:
    case RecordingAgreement::RemoteOnly:
      coloured_text(colours::kRecordingWarning, line);
      break;
    case RecordingAgreement::Neither:
      ImGui::TextDisabled("%s", line);
      break;
  }
}

void start_recording(QuorbelApp& app, Session& session) {
  // The name comes from the room code and the wall clock. A folder that cannot be created is not
  // reported here; `start_recording` fails instead and its error text is shown.
  const std::string name = recording_file_name(app.room_code, app.env.wall_clock());
  std::error_code ignored;
  std::filesystem::create_directories(app.settings.recordings_folder, ignored);
  const std::filesystem::path path = unused_recording_path(app.settings.recordings_folder, name);
  if (auto started = session.start_recording(path.string()); started) {
    app.recording_path = path.string();
  } else {
    app.error_message = started.error_text();
  }
}

void play_sync_tone(QuorbelApp& app, Session& session) {
  session.state().sync_tone->store(true);
  session.send_signal(Signal::SyncTone);
  if (app.output_devices.empty()) return;
  // Falls back to device 0 when the stored index is past the end of the list, for example after
  // the list shrank.
  const std::size_t output = app.selected_output < app.output_devices.size() ? app.selected_output : 0;
  if (auto tone = play_test_tone(app.output_devices[output])) {
    // The previous tone's stream is released before the new one takes its place.
    app.tone_playback.reset();
    app.tone_playback.emplace(std::move(*tone));
  }
}

// A recorder that ended by itself (file not creatable, disk full) would leave the
// peer believing this side still records: tell it once, and show the recorder's reason.
void notice_recorder_failure(QuorbelApp& app, Session& session) {
  // Acts only when this side started a recording (a path is kept) but the recorder no longer
  // reports recording. Clearing the path below makes this run once per failure.
  if (!app.recording_path || session.recorder().recording()->load()) return;
  // The writer has ended; joining it makes its error text safe to read.
  session.recorder().stop();
  app.error_message = session.recorder().last_error();
  app.recording_path.reset();
  session.send_signal(Signal::RecordingStopped);
}

}  // namespace

void session_screen(QuorbelApp& app, Frame& frame) {
  Session* session = app.running_session();
  if (session == nullptr) return;
  // Checked before drawing, so this frame already shows the recorder's error and the Record
  // button.
  notice_recorder_failure(app, *session);

  add_space(6);
  status_line(app, *session);
  room_row(app);
  if (app.connected_at) ImGui::TextUnformatted(elapsed_time_text(app.env.now() - *app.connected_at).c_str());
  add_space(8);

  if (draw_level_meter_with_width("Input", session->state().input_level->load(), kMeterLabelWidth)) {
    app.help_text = "Audio level from your input device";
  }
  if (draw_level_meter_with_width("Remote", session->state().remote_level->load(), kMeterLabelWidth)) {
    app.help_text = "Audio level from the remote user";
  }
  add_space(8);
  volume_rows(app, *session);
  add_space(8);

  // Read once, so the recording lines, the buttons and the sync button's disabled state agree
  // within the frame.
  const bool local = session->recorder().recording()->load();
  const bool remote = session->state().remote_recording->load();
  recording_lines(app, local, remote);
  add_space(4);

  // Clicks are only noted while drawing and acted on once every button is drawn.
  bool stop_clicked = false;
  bool record_clicked = false;
  if (local) {
    stop_clicked = ImGui::Button("Stop Recording");
    help_on_hover(app.help_text, "Stop the current recording");
  } else {
    record_clicked = ImGui::Button("Record");
    help_on_hover(app.help_text, "Record your local audio to a WAV file");
  }
  bool sync_clicked = false;
  if (session->is_host()) {
    ImGui::SameLine();
    // Sync Tone can be clicked only while both sides record.
    ImGui::BeginDisabled(!(local && remote));
    sync_clicked = ImGui::Button("Play Sync Tone");
    ImGui::EndDisabled();
    help_on_hover(app.help_text, "Play a tone on both sides for aligning recordings in a DAW");
  }

  if (stop_clicked) {
    session->recorder().stop();
    session->send_signal(Signal::RecordingStopped);
    app.recording_path.reset();
  }
  if (record_clicked) start_recording(app, *session);
  if (sync_clicked) play_sync_tone(app, *session);

  add_space(14);
  const bool disconnect = ImGui::Button("Disconnect");
  help_on_hover(app.help_text, "Disconnect from the session");
  if (app.error_message) {
    add_space(4);
    coloured_text(colours::kError, *app.error_message);
  }
  // About 30 frames a second keep the meters and elapsed time moving without input.
  frame.request_repaint_after(QuorbelApp::kSessionRepaint);
  // Last, so nothing above touches the Session after it is gone.
  if (disconnect) app.disconnect();
}

}  // namespace quorbel
