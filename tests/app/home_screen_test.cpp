/*
 * Tests the home screen: the stored theme on the first frame, the complete layout, and hover help
 * in the status bar. Also checked: the order and wording of the checks made on Connect, Enter as a
 * shortcut to connect, how the host and join choices handle the room code field and its focus, how
 * long the error line stays, and the update line in both themes. Establishment attempts are faked
 * through the fixture's establishment object, whose calls are recorded for later checks.
 */
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "common/build_config.h"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;

class HomeScreen : public AppTest {
 protected:
  // An attempt that runs until cancelled, then ends with "Cancelled".
  void attempts_wait_for_cancel() {
    establishment.set_behaviour([](Cell<bool> keep_going, Sender<NatStatus>&) -> Result<ConnectionResult> {
      Gate never;
      never.wait(keep_going);
      return make_error("Cancelled");
    });
  }
  void cancel_if_connecting() {
    // The attempt may already have ended on its own, so Cancel is clicked only while it is still
    // connecting.
    if (app->phase == ConnectionPhase::Connecting) click("Cancel");
  }
};

// Compares every style colour component for component, with no tolerance.
bool same_colours(const ImGuiStyle& a, const ImGuiStyle& b) {
  for (int i = 0; i < ImGuiCol_COUNT; ++i) {
    if (a.Colors[i].x != b.Colors[i].x || a.Colors[i].y != b.Colors[i].y ||
        a.Colors[i].z != b.Colors[i].z || a.Colors[i].w != b.Colors[i].w) {
      return false;
    }
  }
  return true;
}

TEST_F(HomeScreen, FirstFrameShowsTheStoredTheme) {
  for (bool dark : {true, false}) {
    // Each round stores the theme first, then starts a new app, so the first frame must already
    // use it.
    store_settings([&](Settings& s) { s.dark_mode = dark; });
    start_app();
    ImGuiStyle expected;
    if (dark) {
      ImGui::StyleColorsDark(&expected);
    } else {
      ImGui::StyleColorsLight(&expected);
    }
    EXPECT_TRUE(same_colours(ImGui::GetStyle(), expected)) << dark;
    const auto version = ui.find("v1.0.0");
    ASSERT_TRUE(version);
    // The version text has a red channel of 160 in both themes, and its top lies within the last
    // 24 points of the 450 point display.
    EXPECT_EQ(version->red(), 160);
    EXPECT_GT(version->min.y, 450 - 24);  // in the bottom bar
  }
}

TEST_F(HomeScreen, DefaultThemeIsDarkAndLayoutIsComplete) {
  start_app();
  for (const char* text : {"quorbel", "Host", "Join", "A room code will be generated for you to share.",
                           "Connect", "Checking for updates...", "v1.0.0"}) {
    EXPECT_TRUE(shows(text)) << text;
  }
  // The program name alone is drawn in the heading font.
  EXPECT_EQ(ui.find("quorbel")->font, ui.fonts().heading);
  EXPECT_TRUE(app->dark_theme_shown);
}

TEST_F(HomeScreen, HoverHelpReachesTheStatusBarAndLeavesWithThePointer) {
  start_app();
  ui.move_to(*app, ui.find("Connect")->centre());
  frame();
  auto help = ui.find("Connect to the session");
  ASSERT_TRUE(help);
  // The help text has a red channel of 180 in the dark theme.
  EXPECT_EQ(help->red(), 180);  // dark theme grey
  ui.move_to(*app, ui.find("Join")->centre());
  frame();
  EXPECT_TRUE(shows("Choose whether to create a new room or join an existing one"));
  // A point with no control under it clears the help text.
  ui.move_to(*app, ImVec2(250, 300));
  frame();
  EXPECT_FALSE(shows("Choose whether to create a new room or join an existing one"));
}

TEST_F(HomeScreen, ConnectChecksInOrderAndTheFirstFailureWins) {
  struct Case {
    bool server_addr;
    bool inputs;
    bool outputs;
    const char* room_code;  // nullptr: host
    const char* error;
  };
  // The cases show the order of the checks: server address, then input devices, then output
  // devices, then the room code. The second row fails on the address even though devices exist,
  // and the rows with blanks show that a room code of only spaces counts as empty.
  const Case cases[] = {
      {false, false, false, "abc", "Server address not configured. Set it in Settings."},
      {false, true, true, nullptr, "Server address not configured. Set it in Settings."},
      {true, false, false, "   ", "No input devices found"},
      {true, true, false, "   ", "No output devices found"},
      {true, true, true, "   ", "Enter a room code"},
      {true, true, true, "", "Enter a room code"},
  };
  for (const Case& c : cases) {
    std::vector<Device> devices;
    if (c.inputs) devices.push_back(virtual_input("Mic"));
    if (c.outputs) devices.push_back(virtual_output("Speakers"));
    host.replace(devices);
    store_settings([&](Settings& s) { s.server_addr = c.server_addr ? "127.0.0.1:7800" : ""; });
    start_app();
    if (c.room_code != nullptr) {
      click("Join");
      type(c.room_code);
    }
    click("Connect");
    const auto error = ui.find(c.error);
    ASSERT_TRUE(error) << c.error;
    EXPECT_EQ(error->colour, IM_COL32(255, 0, 0, 255));
    EXPECT_EQ(app->phase, ConnectionPhase::Idle);
  }
  // None of the failed checks started an attempt.
  EXPECT_TRUE(establishment.calls().empty());
}

TEST_F(HomeScreen, EnterConnectsFromAnywhereAlsoFromTheRoomCodeField) {
  attempts_wait_for_cancel();
  start_app();
  press(ImGuiKey_Enter);
  EXPECT_EQ(app->phase, ConnectionPhase::Connecting);
  click("Cancel");

  click("Join");  // puts the text cursor into the room code field
  type(" AbC12 ");
  // The field holds the text focus while Enter is pressed, yet Enter still connects.
  EXPECT_TRUE(ImGui::GetIO().WantTextInput);
  press(ImGuiKey_Enter);
  EXPECT_EQ(app->phase, ConnectionPhase::Connecting);
  click("Cancel");
  EXPECT_TRUE(shows(" AbC12 ") || shows("AbC12"));  // the field keeps the spaces

  // The two attempts' threads may report in either order.
  auto made = establishment.wait_for_calls(2);
  ASSERT_EQ(made.size(), 2u);
  // Putting the host call first makes the checks below independent of the order the threads
  // reported in.
  if (!made[0].is_host) std::swap(made[0], made[1]);
  EXPECT_TRUE(made[0].is_host);
  EXPECT_EQ(made[0].room_code, std::nullopt);
  EXPECT_EQ(made[0].server_addr, default_server_addr());
  EXPECT_FALSE(made[1].is_host);
  // The attempt gets the code trimmed, while the field itself keeps the spaces that were typed.
  EXPECT_EQ(made[1].room_code, "AbC12");
  EXPECT_EQ(app->room_code_input, " AbC12 ");
}

TEST_F(HomeScreen, HostIgnoresTheHiddenRoomCode) {
  attempts_wait_for_cancel();
  start_app();
  click("Join");
  type("abc");
  click("Host");
  // The room code is hidden in host mode but kept in the field.
  EXPECT_FALSE(shows("abc"));
  click("Connect");
  cancel_if_connecting();
  ASSERT_EQ(establishment.wait_for_calls(1).size(), 1u);
  EXPECT_EQ(establishment.calls()[0].room_code, std::nullopt);
  click("Join");
  EXPECT_TRUE(shows("abc"));  // kept for the next switch
}

TEST_F(HomeScreen, SwitchingToJoinFocusesTheFieldEveryTime) {
  start_app();
  for (int round = 0; round < 2; ++round) {
    click("Join");
    type("x");
    // Typing goes to the field after each switch to join, so the text grows from "x" to "xx".
    EXPECT_EQ(app->room_code_input, round == 0 ? "x" : "xx");
    click("Host");
  }
  // Clicking Join while it is already chosen does not steal the focus back.
  click("Join");
  // Clicking an empty point takes the focus away from the field.
  ui.click_at(*app, ImVec2(250, 300));
  click("Join");
  type("y");
  // Join was already chosen, so clicking it again did not refocus the field and the typed "y" went
  // nowhere.
  EXPECT_EQ(app->room_code_input, "xx");
}

TEST_F(HomeScreen, ErrorLineStaysUntilTheNextConnect) {
  store_settings([](Settings& s) { s.server_addr = ""; });
  start_app();
  click("Connect");
  ASSERT_TRUE(shows("Server address not configured. Set it in Settings."));
  click("Join");
  type("abc");
  click("Host");
  // Switching between join and host leaves the error line in place.
  EXPECT_TRUE(shows("Server address not configured. Set it in Settings."));
  app->settings.server_addr = "127.0.0.1:9";
  establishment.set_behaviour([](Cell<bool>, Sender<NatStatus>&) -> Result<ConnectionResult> {
    return make_error("Failed to connect to signaling server: Connection refused");
  });
  click("Connect");
  // The old error disappears as soon as Connect is clicked again, before the new attempt has
  // ended.
  EXPECT_FALSE(shows("Server address not configured. Set it in Settings."));
  ASSERT_TRUE(frames_until([&] { return app->phase == ConnectionPhase::Idle; }));
  // One more frame draws the failure that the attempt left once the phase went back to idle.
  frame();
  const auto error = ui.find("Failed to connect to signaling server: Connection refused");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->colour, IM_COL32(255, 0, 0, 255));
}

TEST_F(HomeScreen, UpdateLineFollowsTheCheckInBothThemes) {
  struct Case {
    VersionCheckStatus status;
    bool dark;
    std::string text;
    ImU32 colour;
  };
  const std::string newer = "\u26A0 A newer version (v1.2.0) is available";
  // Each status is shown in one or both themes; the up-to-date and update-available lines change
  // colour with the theme, while the two grey lines use the same colour in both themes shown.
  const Case cases[] = {
      {version_check::Checking{}, true, "Checking for updates...", IM_COL32(160, 160, 160, 255)},
      {version_check::Failed{}, false, "Could not check for updates", IM_COL32(160, 160, 160, 255)},
      {version_check::UpToDate{}, true, "\u2714 Up to date (v1.0.0)", IM_COL32(100, 200, 100, 255)},
      {version_check::UpToDate{}, false, "\u2714 Up to date (v1.0.0)", IM_COL32(0, 140, 0, 255)},
      {version_check::UpdateAvailable{"1.2.0"}, true, newer, IM_COL32(255, 200, 50, 255)},
      {version_check::UpdateAvailable{"1.2.0"}, false, newer, IM_COL32(180, 120, 0, 255)},
  };
  for (const Case& c : cases) {
    store_settings([&](Settings& s) { s.dark_mode = c.dark; });
    start_app();
    app->version_status->set(c.status);
    frame();
    const auto line = ui.find(c.text);
    ASSERT_TRUE(line) << c.text;
    EXPECT_EQ(line->colour, c.colour) << c.text;
    EXPECT_EQ(shows(std::string("Download at ") + kWebsiteDomain),
              std::holds_alternative<version_check::UpdateAvailable>(c.status));
  }
  // The last case leaves the download link on screen, and clicking it only records the website
  // address.
  click(std::string("Download at ") + kWebsiteDomain);
  EXPECT_EQ(calls.opened_addresses, std::vector<std::string>{kWebsite});
}

TEST_F(HomeScreen, RealUpdateCheckWithoutAServerSaysSoAfterAFrame) {
  AppEnvironment env = test_environment(host, clock, calls, ui.fonts());
  env.start_update_check = [](SharedSlot<VersionCheckStatus> status) {
    SignalingTimings timings;
    // Short timeouts keep the check brief even if the port does not refuse the connection.
    timings.update_connect_timeout = 200ms;
    timings.update_read_timeout = 200ms;
    // A port nobody listens on: refused at once.
    status->set(check_latest_version("127.0.0.1:9", timings));
  };
  app = std::make_unique<QuorbelApp>(std::move(env));
  frame();
  EXPECT_TRUE(shows("Could not check for updates"));
}

}  // namespace
}  // namespace quorbel::testing
