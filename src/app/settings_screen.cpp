// The settings screen: devices with a live input meter, server, recordings
// folder, jitter buffer and theme. Done or Escape saves and closes it.
#include <algorithm>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/display_text.h"
#include "app/level_meter.h"
#include "app/screens.h"
#include "app/session_texts.h"
#include "app/widgets.h"
#include "session/session.h"

namespace quorbel {
namespace {

// These are the fixed column width for the device labels, the narrowest a field may get, the
// slider's widest size and the room kept beside the slider.
constexpr float kDeviceLabelWidth = 100.0f;
constexpr float kMinFieldWidth = 80.0f;
constexpr float kSliderMaxWidth = 300.0f;
constexpr float kSliderValueRoom = 60.0f;

// Passing true to CalcTextSize hides any "##" suffix, so "Rescan##input" measures as "Rescan".
// Adding padding on both sides gives the width Button itself uses.
float button_width(const char* label) {
  return ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2;
}

// Width left for a field followed on its row by the given buttons.
float field_width_before(std::initializer_list<const char*> buttons) {
  float taken = 0;
  // Each button follows on the same row and so also takes one item spacing before it.
  for (const char* label : buttons) taken += button_width(label) + ImGui::GetStyle().ItemSpacing.x;
  // The field never gets narrower than kMinFieldWidth, so in a narrow window the buttons can run
  // past the edge.
  return std::max(kMinFieldWidth, ImGui::GetContentRegionAvail().x - taken);
}

// Keeps a capture stream open on the selected input for the meter; a device that
// cannot be opened is tried again on the next frame.
void keep_input_monitor(QuorbelApp& app) {
  // Nothing is done while a stream is already open on the current selection, or when there are no
  // devices at all.
  if ((app.monitor_capture && app.monitored_input == app.selected_input) || app.input_devices.empty()) {
    return;
  }
  // The stream of the previous selection is closed before the new device is opened.
  app.monitor_capture.reset();
  // An out-of-range selection leaves no meter. Because monitor_capture stays empty, the open is
  // retried on every frame.
  if (app.selected_input >= app.input_devices.size()) return;
  Cell<float> level = make_cell<float>(0.0f);
  auto started = start_capture(app.input_devices[app.selected_input], level);
  if (!started) return;
  // Only the level is used: the capture feed's consumer goes at once.
  app.monitor_capture.emplace(MonitorCapture{std::move(started->first), std::move(level)});
  // Recording the device lets the early return above skip work on the next frame.
  app.monitored_input = app.selected_input;
}

bool device_combo(const char* id, const std::vector<std::string>& names, std::size_t& selected) {
  // An out-of-range selection shows an empty preview.
  const std::string preview = selected < names.size() ? displayable(names[selected]) : std::string();
  bool changed = false;
  if (ImGui::BeginCombo(id, preview.c_str())) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The index is used as the ID, so two devices with the same name are still separate items.
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(displayable(names[i]).c_str(), i == selected)) {
        // Clicking the entry that is already selected returns false.
        changed = i != selected;
        selected = i;
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  return changed;
}

// The value goes into the settings, which close_settings saves, and into a running session's
// shared cell, so the change is heard at once.
void store_jitter_buffer(QuorbelApp& app, uint32_t buffer_ms) {
  app.settings.jitter_buffer_ms = buffer_ms;
  if (Session* session = app.running_session()) session->state().jitter_buffer_ms->store(buffer_ms);
}

// Copies the edited texts and the selected device names into the settings and saves them. It then
// releases the meter stream and the test tone and hides the screen.
void close_settings(QuorbelApp& app) {
  app.settings.recordings_folder = std::filesystem::path(app.recordings_folder_text);
  app.settings.server_addr = app.server_addr_text;
  // A selection that indexes no listed device leaves the previously saved device name unchanged.
  if (app.selected_input < app.input_device_names.size()) {
    app.settings.input_device = app.input_device_names[app.selected_input];
  }
  if (app.selected_output < app.output_device_names.size()) {
    app.settings.output_device = app.output_device_names[app.selected_output];
  }
  app.settings.save();
  app.monitor_capture.reset();
  app.monitored_input.reset();
  app.tone_playback.reset();
  app.show_settings = false;
}

}  // namespace

void settings_panel(QuorbelApp& app, Frame& frame) {
  ImGui::PushFont(app.env.fonts.heading);
  ImGui::TextUnformatted("Settings");
  ImGui::PopFont();
  add_space(8);

  // This runs on every frame, so a changed selection or a failed open is dealt with on the next
  // frame.
  keep_input_monitor(app);
  if (!app.input_device_names.empty()) {
    label_cell("Input Device:", kDeviceLabelWidth);
    ImGui::SetNextItemWidth(field_width_before({"Rescan"}));
    device_combo("##input_device", app.input_device_names, app.selected_input);
    help_on_hover(app.help_text, "Select which input device to use.");
    ImGui::SameLine();
    if (ImGui::Button("Rescan##input")) {
      rescan_input_devices(app);
      // Clearing both fields forces a reopen even when the index is unchanged, because after a
      // rescan the same index may name a different device.
      app.monitor_capture.reset();
      app.monitored_input.reset();
    }
    help_on_hover(app.help_text, "Refresh the list of available input devices");
  }
  if (app.monitor_capture &&
      draw_level_meter_with_width("Input", app.monitor_capture->level->load(), kDeviceLabelWidth)) {
    app.help_text = "Audio level from your input device";
  }
  add_space(8);

  if (!app.output_device_names.empty()) {
    label_cell("Output Device:", kDeviceLabelWidth);
    ImGui::SetNextItemWidth(field_width_before({"Rescan", "Test"}));
    device_combo("##output_device", app.output_device_names, app.selected_output);
    help_on_hover(app.help_text, "Select which output device to use");
    ImGui::SameLine();
    if (ImGui::Button("Rescan##output")) {
      rescan_output_devices(app);
      // The tone stops because the device list it was started from has been replaced.
      app.tone_playback.reset();
    }
    help_on_hover(app.help_text, "Refresh the list of available output devices");
    ImGui::SameLine();
    // The click is ignored when the selection does not index output_devices.
    if (ImGui::Button("Test") && app.selected_output < app.output_devices.size()) {
      auto tone = play_test_tone(app.output_devices[app.selected_output]);
      if (tone) {
        // The old tone is reset before the new one is placed.
        app.tone_playback.reset();
        app.tone_playback.emplace(std::move(*tone));
      }
    }
    help_on_hover(app.help_text, "Play a test tone through the selected output device");
  }
  add_space(8);

  // Escape closes the screen; the toolkit's own Escape would first undo the typing.
  const bool escape = escape_pressed();
  // This copy of the text is taken before InputText runs.
  const std::string typed_server_addr = app.server_addr_text;
  ImGui::TextUnformatted("Server Address:");
  ImGui::SetNextItemWidth(field_width_before({"Default"}));
  ImGui::InputText("##server_addr", &app.server_addr_text);
  help_on_hover(app.help_text, "Address of the signaling server used to establish connections");
  // Putting back this copy undoes whatever the text field did on Escape, so the typed address
  // survives and close_settings below saves it.
  if (escape) app.server_addr_text = typed_server_addr;
  ImGui::SameLine();
  // Only the text changes here; it reaches the settings when the screen closes.
  if (ImGui::Button("Default")) app.server_addr_text = default_server_addr();
  add_space(8);

  ImGui::TextUnformatted("Recordings Folder:");
  ImGui::SetNextItemWidth(field_width_before({"Browse", "Open"}));
  // The field is read-only, so its text changes only through Browse.
  ImGui::InputText("##recordings_folder", &app.recordings_folder_text, ImGuiInputTextFlags_ReadOnly);
  help_on_hover(app.help_text, "Folder where recordings will be saved");
  ImGui::SameLine();
  if (ImGui::Button("Browse")) {
    // The picker opens at the current folder. A cancelled pick returns nothing and leaves both the
    // text and the setting unchanged.
    if (auto picked = app.env.pick_folder(app.settings.recordings_folder)) {
      app.recordings_folder_text = displayable(picked->string());
      app.settings.recordings_folder = *picked;
    }
  }
  help_on_hover(app.help_text, "Choose a recordings folder");
  ImGui::SameLine();
  // Open uses the stored setting, not the displayed text.
  if (ImGui::Button("Open")) app.env.open_folder(app.settings.recordings_folder);
  help_on_hover(app.help_text, "Open the recordings folder in your file manager");
  add_space(8);

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Buffer:");
  ImGui::SameLine();
  if (ImGui::Button("Auto")) {
    std::optional<uint32_t> rtt_us;
    // Without a running session rtt_us stays empty, and auto_jitter_buffer_ms then gives 200 ms.
    if (Session* session = app.running_session()) rtt_us = session->state().rtt_us->load();
    store_jitter_buffer(app, auto_jitter_buffer_ms(rtt_us));
  }
  help_on_hover(app.help_text, "Automatically set buffer based on ping, or 200 ms if not connected");
  // A stored value above 1000 shows as 1000, but it stays stored until the slider is moved.
  int buffer_ms = static_cast<int>(std::min<uint32_t>(app.settings.jitter_buffer_ms, 1000));
  // The slider is at most kSliderMaxWidth wide and leaves kSliderValueRoom free on its row.
  ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x - kSliderValueRoom, kSliderMaxWidth));
  // The format argument is the ready-made value text, so 0 shows "Off". NoInput stops the value
  // from being typed in.
  if (ImGui::SliderInt("##jitter_buffer", &buffer_ms, 0, 1000, jitter_buffer_text(buffer_ms).c_str(),
                       ImGuiSliderFlags_NoInput)) {
    // A moved value snaps to a multiple of 10: 347 becomes 350 and 344 becomes 340.
    store_jitter_buffer(app, static_cast<uint32_t>(std::clamp((buffer_ms + 5) / 10 * 10, 0, 1000)));
  }
  help_on_hover(app.help_text, "Jitter buffer size \u2014 higher values reduce glitches but add latency");
  add_space(8);

  // The theme changes at once; the choice is saved with the settings on close.
  if (ImGui::Checkbox("Dark mode", &app.settings.dark_mode)) app.install_theme_now(app.settings.dark_mode);
  help_on_hover(app.help_text, "Toggle between dark and light themes");
  add_space(8);

  const bool done = ImGui::Button("Done");
  help_on_hover(app.help_text, "Save settings and return");
  // Escape saves just as Done does; it does not discard the changes.
  if (done || escape) close_settings(app);
  // The screen is repainted periodically so the level meter moves without any input.
  frame.request_repaint_after(QuorbelApp::kSettingsRepaint);
}

}  // namespace quorbel
