/*
 * Builds the interface state from the environment, the sound device lists and the stored settings,
 * then drives it once per frame. Each frame, `update` records window size changes, saves settings
 * once they have been quiet long enough, installs a pending theme and draws the status bar. It
 * then fills the space above the bar with one window: the settings panel, or the header plus the
 * screen for the current connection phase. Settings changes only stamp `settings_dirty_since`; the
 * write happens in `save_when_due` or in the destructor. `ConnectionThread` owns the worker thread
 * and its shared outcome, and detaches the worker instead of blocking when it is dropped.
 */
#include "app/quorbel_app.h"

#include <cmath>

#include <imgui.h>

#include "app/display_text.h"
#include "app/screens.h"
#include "app/theme.h"
#include "audio/devices.h"
#include "platform/folder_picker.h"
#include "platform/opener.h"
#include "session/session.h"

namespace quorbel {
namespace {

constexpr float kSizeChangeThreshold = 1.0f;

void fill_desktop_services(AppEnvironment& env) {
  // Only services left empty are filled, so an environment that brings its own (as tests do) keeps
  // them. The desktop calls' results are dropped.
  if (!env.open_web_address) {
    env.open_web_address = [](const std::string& address) { (void)quorbel::open_web_address(address); };
  }
  if (!env.open_folder) {
    env.open_folder = [](const std::filesystem::path& folder) { (void)quorbel::open_folder(folder); };
  }
  if (!env.pick_folder) env.pick_folder = quorbel::pick_folder;
}

}  // namespace

ConnectionThread& ConnectionThread::operator=(ConnectionThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable `std::thread` would call `std::terminate`, so the old worker is
    // detached first. It keeps its outcome alive through its own `shared_ptr`.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

ConnectionThread::~ConnectionThread() {
  // A joinable `std::thread` destroyed without this would terminate the program; detaching lets an
  // abandoned attempt run on until it notices its cancel flag.
  if (thread_.joinable()) thread_.detach();
}

std::optional<Result<ConnectionResult>> ConnectionThread::join() {
  thread_.join();
  return std::move(outcome_->result);
}

QuorbelApp::QuorbelApp(AppEnvironment environment) : env(std::move(environment)) {
  fill_desktop_services(env);
  const DeviceList inputs = list_input_devices(audio_host());
  const DeviceList outputs = list_output_devices(audio_host());
  settings = Settings::load();
  recordings_folder_text = displayable(settings.recordings_folder.string());
  server_addr_text = settings.server_addr;
  input_devices = inputs.devices;
  input_device_names = inputs.names;
  output_devices = outputs.devices;
  output_device_names = outputs.names;
  selected_input = select_device_by_name(input_device_names, settings.input_device);
  selected_output = select_device_by_name(output_device_names, settings.output_device);
  dark_theme_shown = settings.dark_mode;
  // The check writes into `version_status`, the same slot `update_line` reads each frame. Without
  // a starter the slot stays at `Checking`.
  if (env.start_update_check) env.start_update_check(version_status);
}

QuorbelApp::~QuorbelApp() {
  if (settings_dirty_since) settings.save();
  // The session says goodbye before the streams it may share a device with go.
  session.reset();
  monitor_capture.reset();
  tone_playback.reset();
  cancel_connecting();
}

const AudioHost& QuorbelApp::audio_host() const {
  return env.audio_host != nullptr ? *env.audio_host : default_host();
}

void QuorbelApp::mark_settings_changed() { settings_dirty_since = env.now(); }

void QuorbelApp::install_theme_now(bool dark) {
  install_theme(dark);
  dark_theme_shown = dark;
}

void QuorbelApp::track_window_size(const Frame& frame) {
  if (!frame.inner_size) return;
  const WindowSize size = *frame.inner_size;
  // Changes of one point or less are ignored, so small jitter in the reported size does not keep
  // restarting the save delay. For example, 800.6 against a stored 800 is not a change, but 801.5
  // is.
  if (std::fabs(size.width - settings.window_width) > kSizeChangeThreshold ||
      std::fabs(size.height - settings.window_height) > kSizeChangeThreshold) {
    settings.window_width = size.width;
    settings.window_height = size.height;
    mark_settings_changed();
  }
}

void QuorbelApp::save_when_due() {
  // The delay counts from the latest change, because every `mark_settings_changed` restamps it.
  // Dragging a slider therefore writes once, 500 ms after the drag stops.
  if (settings_dirty_since && env.now() - *settings_dirty_since > kSaveDelay) {
    settings.save();
    settings_dirty_since.reset();
  }
}

void QuorbelApp::update(Frame& frame) {
  track_window_size(frame);
  save_when_due();
  // `apply_theme` starts true, so the first frame installs the stored theme.
  if (apply_theme) {
    apply_theme = false;
    install_theme_now(settings.dark_mode);
  }
  // The bar is drawn before `help_text` is cleared. The screens below then refill it through their
  // hover calls for the next frame.
  status_bar(*this);
  help_text.clear();

  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(display.x, std::max(0.0f, display.y - kStatusBarHeight)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##central", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar(2);
  if (show_settings) {
    settings_panel(*this, frame);
  } else {
    header_row(*this);
    switch (phase) {
      case ConnectionPhase::Idle:
        home_screen(*this);
        break;
      case ConnectionPhase::Connecting:
        connecting_screen(*this);
        // The screen's Cancel may already have ended the attempt during this frame. Polling only
        // while still Connecting keeps a cancelled attempt from being polled.
        if (phase == ConnectionPhase::Connecting) poll_connection(frame);
        break;
      case ConnectionPhase::InSession:
        session_screen(*this, frame);
        break;
    }
  }
  ImGui::End();
}

void rescan_input_devices(QuorbelApp& app) {
  DeviceList list = list_input_devices(app.audio_host());
  // The old names and index are passed along with the new names, so the same device can stay
  // selected when its position in the list changes.
  app.selected_input = reselect_device(app.input_device_names, app.selected_input, list.names);
  app.input_devices = std::move(list.devices);
  app.input_device_names = std::move(list.names);
}

void rescan_output_devices(QuorbelApp& app) {
  DeviceList list = list_output_devices(app.audio_host());
  app.selected_output = reselect_device(app.output_device_names, app.selected_output, list.names);
  app.output_devices = std::move(list.devices);
  app.output_device_names = std::move(list.names);
}

}  // namespace quorbel
