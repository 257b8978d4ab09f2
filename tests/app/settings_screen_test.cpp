/*
 * Tests the settings screen of the headless app through the AppTest fixture. It is opened with the
 * gear button and closed with Done or Escape. The screen replaces the home area and offers devices
 * with an input meter, server address, recordings folder, jitter buffer and theme. Most changes
 * act at once in memory and on a running session, but reach the settings file only when the screen
 * is closed. The tests check this by reading Settings::load() before and after closing. The folder
 * picker and opener are not real programs: their starts are recorded in the fixture's calls, which
 * also holds the picker's answer.
 */
#include <gtest/gtest.h>

#include <imgui.h>

#include "app_fixture.h"
#include "session/session.h"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;

class SettingsScreen : public AppTest {
 protected:
  // Asserts the "Settings" title, so a test stops at once if the gear did not open the screen.
  void open_settings() {
    click("\u2699");
    ASSERT_TRUE(shows("Settings"));
  }
  // Clicks into the server field, moves to its end and presses Backspace 30 times. This clears
  // addresses of up to 30 characters.
  void clear_server_field() {
    ui.click(*app, app->server_addr_text);
    ui.press_key(*app, ImGuiKey_End);
    for (std::size_t i = 0; i < 30; ++i) ui.press_key(*app, ImGuiKey_Backspace);
  }
};

// Compares only the window background colour of the current style with ImGui's stock dark or light
// style.
bool theme_is(bool dark) {
  ImGuiStyle expected;
  if (dark) {
    ImGui::StyleColorsDark(&expected);
  } else {
    ImGui::StyleColorsLight(&expected);
  }
  const ImVec4 a = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  const ImVec4 b = expected.Colors[ImGuiCol_WindowBg];
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

TEST_F(SettingsScreen, ReplacesTheCentralAreaWithEveryControl) {
  start_app();
  ui.move_to(*app, ui.find("\u2699")->centre());
  frame();
  EXPECT_TRUE(shows("Open settings"));
  open_settings();
  for (const char* text : {"Input Device:", "Mic", "Rescan", "Input:", "Output Device:", "Speakers", "Test",
                           "Server Address:", "127.0.0.1:7800", "Default", "Recordings Folder:", "Browse",
                           "Open", "Buffer:", "Auto", "200 ms", "Dark mode", "Done", "v1.0.0"}) {
    EXPECT_TRUE(shows(text)) << text;
  }
  // While settings are open, the app's header row and the Connect button are not drawn.
  EXPECT_FALSE(shows("quorbel"));  // no header row
  EXPECT_FALSE(shows("Connect"));
  EXPECT_EQ(ui.frame(*app).repaint_after, 33ms);
  ui.move_to(*app, ui.find("Auto")->centre());
  frame();
  EXPECT_TRUE(shows("Automatically set buffer based on ping, or 200 ms if not connected"));
  ui.move_to(*app, ui.find("200 ms")->centre());
  frame();
  EXPECT_TRUE(shows("Jitter buffer size \u2014 higher values reduce glitches but add latency"));
}

TEST_F(SettingsScreen, AutoDerivesTheBufferFromTheRoundTrip) {
  start_app();
  open_settings();
  // Without a session Auto always gives 200, whatever value was set before.
  app->settings.jitter_buffer_ms = 500;
  click("Auto");
  EXPECT_EQ(app->settings.jitter_buffer_ms, 200u);  // no session
  click("Done");

  enter_session(RoomMode::Host);
  open_settings();
  struct Case {
    uint32_t rtt_us;
    uint32_t buffer_ms;
  };
  // A 40 ms round trip gives 60 ms and 45 ms gives 70 ms. Very short and very long round trips end
  // at 10 ms and 1000 ms, and an unmeasured one gives 200 ms. Each value also reaches the running
  // session.
  for (const Case& c : {Case{40000, 60}, Case{43000, 60}, Case{45000, 70}, Case{2000, 10},
                        Case{1000000, 1000}, Case{0xFFFFFFFF, 200}}) {
    app->session->state().rtt_us->store(c.rtt_us);
    click("Auto");
    EXPECT_EQ(app->settings.jitter_buffer_ms, c.buffer_ms) << c.rtt_us;
    EXPECT_EQ(app->session->state().jitter_buffer_ms->load(), c.buffer_ms) << c.rtt_us;
    EXPECT_TRUE(shows(std::to_string(c.buffer_ms) + " ms"));
  }
}

TEST_F(SettingsScreen, SliderShowsOffAtItsLeftEndAndStepsInTens) {
  start_app();
  enter_session(RoomMode::Host);
  open_settings();
  const auto value = ui.find("200 ms");
  ASSERT_TRUE(value);
  const float y = value->centre().y;
  // Dragging past the slider's left end sets 0, shown as "Off", and also passes 0 to the session.
  ui.drag(*app, value->centre(), ImVec2(-50, y));
  EXPECT_EQ(app->settings.jitter_buffer_ms, 0u);
  EXPECT_EQ(app->session->state().jitter_buffer_ms->load(), 0u);
  EXPECT_TRUE(shows("Off"));
  // An arbitrary drag target still lands on a multiple of ten.
  ui.drag(*app, ImVec2(20, y), ImVec2(123.4f, y));
  EXPECT_EQ(app->settings.jitter_buffer_ms % 10, 0u);
  EXPECT_GT(app->settings.jitter_buffer_ms, 0u);
  EXPECT_TRUE(shows(std::to_string(app->settings.jitter_buffer_ms) + " ms"));
  EXPECT_EQ(app->session->state().jitter_buffer_ms->load(), app->settings.jitter_buffer_ms);
}

TEST_F(SettingsScreen, EnterDoesNotCloseWhileDoneAndEscapeSave) {
  start_app();
  open_settings();
  clear_server_field();
  type("10.0.0.5:7800");
  // Enter in the address field neither closes the screen nor saves.
  press(ImGuiKey_Enter);
  EXPECT_TRUE(shows("Settings"));
  EXPECT_EQ(Settings::load().server_addr, default_server_addr());  // nothing on disk yet
  press(ImGuiKey_Escape);
  EXPECT_FALSE(app->show_settings);
  EXPECT_EQ(Settings::load().server_addr, "10.0.0.5:7800");
  // Closing also writes the selected device names, not only the field that changed.
  EXPECT_EQ(Settings::load().input_device, "Mic");
  EXPECT_EQ(Settings::load().output_device, "Speakers");

  // Escape while still typing keeps what was typed.
  open_settings();
  clear_server_field();
  type("10.0.0.6:7800");
  press(ImGuiKey_Escape);
  EXPECT_EQ(Settings::load().server_addr, "10.0.0.6:7800");

  open_settings();
  // Default changes the address only in memory. The Escape after it saves the default.
  click("Default");
  EXPECT_EQ(Settings::load().server_addr, "10.0.0.6:7800");  // only in memory
  press(ImGuiKey_Escape);
  EXPECT_EQ(Settings::load().server_addr, default_server_addr());

  open_settings();
  clear_server_field();
  type("[::1]:7900");
  click("Done");
  EXPECT_FALSE(app->show_settings);
  EXPECT_TRUE(shows("Connect"));
  EXPECT_EQ(Settings::load().server_addr, "[::1]:7900");
}

TEST_F(SettingsScreen, DarkModeRecoloursAtOnceAndIsSavedAtDone) {
  start_app();
  open_settings();
  EXPECT_TRUE(theme_is(true));
  // The theme changes at once, while the file keeps dark mode until Done.
  click("Dark mode");
  EXPECT_TRUE(theme_is(false));
  EXPECT_FALSE(app->dark_theme_shown);
  EXPECT_TRUE(Settings::load().dark_mode);
  click("Done");
  EXPECT_FALSE(Settings::load().dark_mode);
  ui.move_to(*app, ui.find("Connect")->centre());
  frame();
  // A red channel of 80 marks the light theme's help text colour.
  EXPECT_EQ(ui.find("Connect to the session")->red(), 80);  // light theme help colour
}

TEST_F(SettingsScreen, BrowseTakesAPickedFolderAndCancelChangesNothing) {
  start_app();
  open_settings();
  const std::filesystem::path before = app->settings.recordings_folder;
  EXPECT_TRUE(shows(before.string()));
  click("Browse");
  // The picker starts in the current folder. With no answer set it counts as cancelled, and the
  // folder stays.
  ASSERT_EQ(calls.picker_starts.size(), 1u);
  EXPECT_EQ(calls.picker_starts[0], before);
  EXPECT_EQ(app->settings.recordings_folder, before);
  // Once an answer is set, the next Browse takes it, and "Open" opens that folder.
  calls.picker_answer = home.path() / "Takes";
  click("Browse");
  EXPECT_EQ(app->settings.recordings_folder, home.path() / "Takes");
  EXPECT_TRUE(shows((home.path() / "Takes").string()));
  click("Open");
  EXPECT_EQ(calls.opened_folders, std::vector<std::filesystem::path>{home.path() / "Takes"});
  click("Done");
  EXPECT_EQ(Settings::load().recordings_folder, home.path() / "Takes");
}

TEST_F(SettingsScreen, InputMeterFollowsTheChosenDevice) {
  host.replace({virtual_input("Quiet", 0.05f), virtual_input("Loud", 0.5f), virtual_output("Speakers")});
  start_app();
  open_settings();
  const ImU32 green = IM_COL32(80, 200, 80, 255);
  const ImU32 red = IM_COL32(200, 40, 40, 255);
  // The first device, the quiet one, is monitored at first, and its meter shows green.
  ASSERT_TRUE(frames_until([&] { return ui.colour_span_x(green).has_value(); }));
  EXPECT_EQ(app->monitored_input, 0u);
  // The first click opens the combo, which shows the current name; the second picks "Loud".
  click("Quiet");  // opens the list
  click("Loud");
  EXPECT_EQ(app->selected_input, 1u);
  ASSERT_TRUE(frames_until([&] { return ui.colour_span_x(red).has_value(); }));
  EXPECT_EQ(app->monitored_input, 1u);
  EXPECT_TRUE(Settings::load().input_device != "Loud");  // chosen, not yet saved
  click("Done");
  // Done stops the capture that fed the settings meter.
  EXPECT_FALSE(app->monitor_capture);
  EXPECT_EQ(Settings::load().input_device, "Loud");
}

TEST_F(SettingsScreen, NoDevicesMeansNoDeviceRowsAndNoMeter) {
  host.replace({});
  start_app();
  open_settings();
  // A few frames pass, so any device row that would appear later is also caught.
  frames(3);
  EXPECT_FALSE(shows("Input Device:"));
  EXPECT_FALSE(shows("Output Device:"));
  EXPECT_FALSE(shows("Rescan"));
  EXPECT_FALSE(shows("Input:"));
  EXPECT_FALSE(shows("Test"));
  EXPECT_TRUE(shows("Server Address:"));
  click("Done");
  // With no devices, Done leaves the stored input device unset.
  EXPECT_EQ(Settings::load().input_device, std::nullopt);
}

TEST_F(SettingsScreen, RescanKeepsTheChoiceByNameAndTestPlaysATone) {
  host.replace({virtual_input("A"), virtual_input("B"), virtual_output("Out 1"), virtual_output("Out 2")});
  start_app();
  open_settings();
  click("A");
  click("B");
  // The list changes under the open screen. Rescan in the input row keeps "B" by name at its new
  // index 1.
  host.replace({virtual_input("C"), virtual_input("B"), virtual_output("Out 2")});
  ui.click_in_row(*app, "Rescan", "Input Device:");
  EXPECT_EQ(app->input_device_names, (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(app->selected_input, 1u);
  EXPECT_FALSE(app->monitored_input && *app->monitored_input != 1u);
  click("Test");
  EXPECT_TRUE(app->tone_playback);
  ui.click_in_row(*app, "Rescan", "Output Device:");
  EXPECT_FALSE(app->tone_playback);  // a rescan stops the test tone
  EXPECT_EQ(app->output_device_names, std::vector<std::string>{"Out 2"});
  EXPECT_EQ(app->selected_output, 0u);  // "Out 1" is gone
  click("Test");
  click("Done");
  EXPECT_FALSE(app->tone_playback);
  EXPECT_EQ(Settings::load().output_device, "Out 2");
}

TEST_F(SettingsScreen, StoredDeviceNamesSelectTheFirstMatchOrTheFirstDevice) {
  // The stored "Other" selects index 2, and the missing "Gone" falls back to the first output. Of
  // two devices named "Twin", the first is chosen.
  host.replace({virtual_input("Twin"), virtual_input("Twin"), virtual_input("Other"), virtual_output("Out")});
  store_settings([](Settings& s) {
    s.input_device = "Other";
    s.output_device = "Gone";
  });
  start_app();
  EXPECT_EQ(app->selected_input, 2u);
  EXPECT_EQ(app->selected_output, 0u);
  EXPECT_EQ(app->settings.output_device, "Gone");  // kept until the settings are confirmed
  store_settings([](Settings& s) { s.input_device = "Twin"; });
  start_app();
  EXPECT_EQ(app->selected_input, 0u);
}

TEST_F(SettingsScreen, DoneDuringASessionKeepsIt) {
  start_app();
  enter_session(RoomMode::Host);
  // The pointer is kept to prove Done keeps the same session object, not a new one.
  Session* running = app->session.get();
  open_settings();
  frames(5);
  click("Done");
  EXPECT_EQ(app->session.get(), running);
  EXPECT_EQ(app->phase, ConnectionPhase::InSession);
  EXPECT_TRUE(shows("Disconnect"));
}

}  // namespace
}  // namespace quorbel::testing
