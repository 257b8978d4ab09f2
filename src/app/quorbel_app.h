// The whole state of the user interface and its per-frame update. The screens
// are plain functions of this state (screens.h), so frames also run without a window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/fonts.h"
#include "app/frame.h"
#include "audio/capture.h"
#include "audio/device_layer.h"
#include "audio/playback.h"
#include "common/channel.h"
#include "common/result.h"
#include "common/shared.h"
#include "nat/connection.h"
#include "nat/update_check.h"
#include "settings/settings.h"

namespace quorbel {

class Session;

enum class ConnectionPhase { Idle, Connecting, InSession };
enum class RoomMode { Host, Join };

using SteadyTime = std::chrono::steady_clock::time_point;

using EstablishFunction = std::function<Result<ConnectionResult>(
    std::string server_addr, bool is_host, std::optional<std::string> room_code,
    Cell<bool> keep_going, Sender<NatStatus> status)>;

// Everything the application asks of the world outside its window. The defaults
// are the real program's; tests replace the device layer, the clocks and the
// desktop services to run frames headless.
struct AppEnvironment {
  const AudioHost* audio_host = nullptr;  // none: the system's sound devices
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
    return std::chrono::system_clock::now();
  };
  EstablishFunction establish = [](std::string server_addr, bool is_host,
                                   std::optional<std::string> room_code, Cell<bool> keep_going,
                                   Sender<NatStatus> status) {
    return establish_connection(std::move(server_addr), is_host, std::move(room_code),
                                std::move(keep_going), std::move(status));
  };
  std::function<void(SharedSlot<VersionCheckStatus>)> start_update_check =
      [](SharedSlot<VersionCheckStatus> status) { quorbel::start_update_check(std::move(status)); };
  std::function<void(const std::string&)> open_web_address;
  std::function<void(const std::filesystem::path&)> open_folder;
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> pick_folder;
  AppFonts fonts;
};

// The outcome of one connection thread; `finished` publishes `result`.
struct AttemptOutcome {
  std::atomic<bool> finished{false};
  std::optional<Result<ConnectionResult>> result;  // empty: the body failed unexpectedly
};

// A running connection thread. Dropping it without join() leaves the thread to
// run on, detached, until establishment notices its cancel flag.
class ConnectionThread {
 public:
  ConnectionThread(std::thread thread, std::shared_ptr<AttemptOutcome> outcome)
      : thread_(std::move(thread)), outcome_(std::move(outcome)) {}
  ConnectionThread(ConnectionThread&&) noexcept = default;
  ConnectionThread& operator=(ConnectionThread&&) noexcept;
  ~ConnectionThread();

  bool finished() const { return outcome_->finished.load(std::memory_order_acquire); }
  // Only once finished(), so it never waits long.
  std::optional<Result<ConnectionResult>> join();

 private:
  std::thread thread_;
  std::shared_ptr<AttemptOutcome> outcome_;
};

struct MonitorCapture {
  CaptureStream stream;
  Cell<float> level;
};

class QuorbelApp : public FrameDriven {
 public:
  static constexpr std::chrono::milliseconds kSaveDelay{500};
  static constexpr std::chrono::milliseconds kConnectingRepaint{100};
  static constexpr std::chrono::milliseconds kSessionRepaint{33};
  static constexpr std::chrono::milliseconds kSettingsRepaint{33};
  static constexpr float kStatusBarHeight = 24.0f;

  explicit QuorbelApp(AppEnvironment environment = {});
  // Writes a pending settings change; a running session ends as on Disconnect.
  ~QuorbelApp() override;
  QuorbelApp(const QuorbelApp&) = delete;
  QuorbelApp& operator=(const QuorbelApp&) = delete;

  void update(Frame& frame) override;

  // Connection control.
  void start_connecting();
  void poll_connection(Frame& frame);
  void cancel_connecting();
  void disconnect();

  // After a change of a persisted field: saved once no change came for 500 ms.
  void mark_settings_changed();
  void install_theme_now(bool dark);
  const AudioHost& audio_host() const;
  Session* running_session() { return session.get(); }

  AppEnvironment env;

  Settings settings;
  std::vector<Device> input_devices;
  std::vector<std::string> input_device_names;
  std::vector<Device> output_devices;
  std::vector<std::string> output_device_names;
  std::size_t selected_input = 0;
  std::size_t selected_output = 0;
  ConnectionPhase phase = ConnectionPhase::Idle;
  bool show_settings = false;
  bool apply_theme = true;
  bool dark_theme_shown = true;  // the theme in force while the frame is drawn
  std::string help_text;
  std::optional<std::string> error_message;
  std::optional<std::string> recording_path;
  std::string server_addr_text;
  std::string recordings_folder_text;
  std::optional<SteadyTime> settings_dirty_since;

  RoomMode mode = RoomMode::Host;
  bool focus_room_code = false;  // the one-frame memory of a switch to Join
  std::string room_code_input;
  // Each attempt gets a slot of its own, so an abandoned attempt can never show its status.
  SharedSlot<std::optional<NatStatus>> nat_status = make_slot<std::optional<NatStatus>>();
  std::optional<ConnectionThread> connect_thread;
  Cell<bool> keep_going;  // null when no attempt runs
  std::unique_ptr<Session> session;
  std::string room_code;
  bool direct = false;
  std::optional<SteadyTime> connected_at;

  SharedSlot<VersionCheckStatus> version_status =
      make_slot<VersionCheckStatus>(version_check::Checking{});
  std::optional<PlaybackStream> tone_playback;
  std::optional<MonitorCapture> monitor_capture;
  std::optional<std::size_t> monitored_input;

 private:
  void track_window_size(const Frame& frame);
  void save_when_due();
  void start_session(ConnectionResult result);
};

// The device lists of the layer, with the stored choice selected by name.
void rescan_input_devices(QuorbelApp& app);
void rescan_output_devices(QuorbelApp& app);

}  // namespace quorbel
