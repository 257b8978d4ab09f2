/*
 * Drives the in-session screen of the headless app through the AppTest fixture. enter_session puts
 * the app into a session, optionally with a room code, and returns a UDP socket standing in for
 * the peer. Tests then write straight into the session's shared state cells, such as round trip,
 * connection, levels and remote recording. They draw a frame and look for texts, colours and
 * coloured spans. The fixture clock is advanced by hand to drive the elapsed timer and the delayed
 * settings save. The peer socket is read to count the signal datagrams the app sends.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <imgui.h>

#include "app_fixture.h"
#include "network/datagram.h"
#include "session/session.h"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;

class SessionScreen : public AppTest {
 protected:
  // Only valid after enter_session, because it goes through app->session.
  const SessionState& cells() { return app->session->state(); }

  // Signals of the given kind that reach the peer within `window`.
  static int signals_received(UdpSocket& peer, Signal signal, std::chrono::milliseconds window = 400ms) {
    const std::vector<uint8_t> wanted = build_signal_datagram(signal, false);
    int count = 0;
    const auto end = std::chrono::steady_clock::now() + window;
    uint8_t buffer[2048];
    while (std::chrono::steady_clock::now() < end) {
      auto got = peer.recv(buffer);
      if (got.ok() && *got == wanted.size() && std::equal(wanted.begin(), wanted.end(), buffer)) ++count;
    }
    return count;
  }

  std::filesystem::path recordings() const { return home.path() / "takes"; }
};

TEST_F(SessionScreen, StatusLineRoundsTheRoundTripTime) {
  start_app();
  enter_session(RoomMode::Host);
  EXPECT_TRUE(shows("Connected (Direct)"));
  struct Case {
    uint32_t rtt_us;
    const char* line;
  };
  // 23499 µs rounds to 23 ms and 23600 µs to 24 ms. 0xFFFFFFFF leaves the time off, as a round
  // trip not yet measured.
  for (const Case& c : {Case{23499, "Connected (Direct) \u2022 23 ms"}, Case{23600, "Connected (Direct) \u2022 24 ms"},
                        Case{0xFFFFFFFF, "Connected (Direct)"}}) {
    cells().rtt_us->store(c.rtt_us);
    frame();
    EXPECT_TRUE(shows(c.line)) << c.line;
  }
  // In a session each frame asks for a repaint after 33 ms, so the timer and meters keep moving
  // without input.
  EXPECT_EQ(ui.frame(*app).repaint_after, 33ms);
}

TEST_F(SessionScreen, PeerLossReadsByRoleWhileMetersAndTimerGoOn) {
  for (RoomMode mode : {RoomMode::Host, RoomMode::Join}) {
    start_app();
    enter_session(mode, "pl1");
    // Marks the peer as lost and moves time on by 75 s. The text then depends on the role, while
    // the timer keeps counting to 00:01:15, the meters stay and the phase stays InSession.
    cells().connected->store(false);
    clock.now += 75s;
    frame();
    const std::string text = mode == RoomMode::Host ? "Peer disconnected. Please disconnect and create a new room."
                                                    : "Connection lost";
    const auto line = ui.find(text);
    ASSERT_TRUE(line) << text;
    EXPECT_EQ(line->colour, IM_COL32(200, 40, 40, 255));
    EXPECT_TRUE(shows("00:01:15"));
    EXPECT_TRUE(shows("Input:"));
    EXPECT_TRUE(shows("Remote:"));
    EXPECT_EQ(app->phase, ConnectionPhase::InSession);
    // Leaves the session so the next role starts from the home screen.
    click("Disconnect");
  }
}

TEST_F(SessionScreen, VersionMismatchOnlyForAnotherVersion) {
  // Forces the light theme, so the warning colour checked below is the light one.
  store_settings([](Settings& s) { s.dark_mode = false; });
  start_app();
  enter_session(RoomMode::Join, "vm");
  const std::string mismatch = "\u26A0 Version mismatch: you are on v1.0.0, remote is on v1.0.1";
  EXPECT_FALSE(shows(mismatch));
  // The same version as this build's v1.0.0 gives no line; only a different string shows it.
  cells().remote_version->set(std::string("1.0.0"));
  frame();
  EXPECT_FALSE(shows(mismatch));
  cells().remote_version->set(std::string("1.0.1"));
  frame();
  const auto line = ui.find(mismatch);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->colour, IM_COL32(180, 120, 0, 255));  // light theme
}

TEST_F(SessionScreen, RoomRowAndTimerWithoutWrappingHours) {
  start_app();
  enter_session(RoomMode::Host, "ro0m");
  // find_in_row matches the code only on the row labelled "Room:". The code must be drawn in the
  // monospace font.
  const auto code = ui.find_in_row("ro0m", "Room:");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->font, ui.fonts().monospace);
  EXPECT_TRUE(shows("00:00:00"));
  // The copy button sits 14 px right of the code. Clicking it puts the code on the clipboard.
  ui.click_at(*app, ImVec2(code->max.x + 14, code->centre().y));
  EXPECT_STREQ(ImGui::GetClipboardText(), "ro0m");
  // After 100 h the timer shows 100:00:00, so hours are not wrapped at 24.
  clock.now += 100h;
  frame();
  EXPECT_TRUE(shows("100:00:00"));
}

TEST_F(SessionScreen, MetersFollowTheLevelsWithTheirColours) {
  host.replace({virtual_input("Mic", 0.0f), virtual_output("Speakers")});  // a silent input
  start_app();
  enter_session(RoomMode::Host);
  struct Case {
    float level;
    ImU32 colour;
    float width;
  };
  const ImU32 green = IM_COL32(80, 200, 80, 255), yellow = IM_COL32(200, 200, 40, 255),
              red = IM_COL32(200, 40, 40, 255);
  const auto remote = ui.find("Remote:");
  ASSERT_TRUE(remote);
  // colour_span_x gives the horizontal extent of that colour. A 199 px span is a 200 px bar with
  // both edges inset by 0.5.
  const auto bar = ui.colour_span_x(IM_COL32(40, 40, 40, 255));  // both bars' background
  ASSERT_TRUE(bar);
  EXPECT_NEAR(bar->second - bar->first, 199, 0.1f);
  // The bar begins after a 55 px label column plus the style's item spacing plus the 0.5 inset.
  EXPECT_NEAR(bar->first, remote->min.x + 55 + ImGui::GetStyle().ItemSpacing.x + 0.5f, 0.1f);
  const float bar_left = bar->first;
  // The fill is twice the level, capped at the full bar: 0.25 gives 100 px green, 0.36 gives 144
  // px yellow, 0.45 gives 180 px red, and 0.8 is capped at 200 px. The input is silent, so the
  // coloured fill found is the remote one.
  for (const Case& c : {Case{0.25f, green, 100}, Case{0.36f, yellow, 144}, Case{0.45f, red, 180},
                        Case{0.8f, red, 200}}) {
    cells().remote_level->store(c.level);
    frame();
    const auto span = ui.colour_span_x(c.colour);
    ASSERT_TRUE(span) << c.level;
    EXPECT_NEAR(span->first, bar_left, 0.1f) << c.level;
    EXPECT_NEAR(span->second - span->first, c.width - 1, 0.1f) << c.level;  // both edges inset by 0.5
  }
  // A negative level gives an empty fill. The existing comment notes that both meters then show
  // only their background.
  cells().remote_level->store(-0.2f);  // grey background only, on both meters
  frame();
  EXPECT_FALSE(ui.colour_span_x(green));
  EXPECT_TRUE(ui.colour_span_x(IM_COL32(40, 40, 40, 255)));
  // Hovering a meter explains it.
  ui.move_to(*app, ImVec2(bar_left + 50, remote->centre().y));
  frame();
  EXPECT_TRUE(shows("Audio level from the remote user"));
}

TEST_F(SessionScreen, VolumeAndMonitorControlsReachTheSessionAndTheSettings) {
  start_app();
  enter_session(RoomMode::Host);
  const auto volume_label = ui.find("Remote Volume:");
  ASSERT_TRUE(volume_label);
  // Sliders begin after a 120 px label column plus spacing. Dragging from 150 px in to 2 px in
  // brings the value close to zero.
  const float slider_left = volume_label->min.x + 120 + ImGui::GetStyle().ItemSpacing.x;
  const float row_y = volume_label->centre().y;
  ui.drag(*app, ImVec2(slider_left + 150, row_y), ImVec2(slider_left + 2, row_y));
  EXPECT_LT(app->settings.remote_volume, 0.05f);
  EXPECT_EQ(cells().remote_volume->load(), app->settings.remote_volume);
  ASSERT_TRUE(app->settings_dirty_since);

  // Monitoring off: its slider is greyed out and keeps its value.
  const auto monitor = ui.find("Monitor Input:");
  ASSERT_TRUE(monitor);
  const float monitor_y = monitor->centre().y;
  // With monitoring off, the drag leaves the volume at 1.0.
  ui.drag(*app, ImVec2(slider_left + 150, monitor_y), ImVec2(slider_left + 2, monitor_y));
  EXPECT_EQ(app->settings.passthrough_volume, 1.0f);
  click("Monitor Input:");
  EXPECT_TRUE(app->settings.passthrough_enabled);
  EXPECT_TRUE(cells().passthrough_enabled->load());
  ui.drag(*app, ImVec2(slider_left + 150, monitor_y), ImVec2(slider_left + 2, monitor_y));
  EXPECT_LT(app->settings.passthrough_volume, 0.05f);
  EXPECT_EQ(cells().passthrough_volume->load(), app->settings.passthrough_volume);

  // Saved once, 500 ms after the last change.
  clock.now += 500ms;
  frame();
  EXPECT_FALSE(Settings::load().passthrough_enabled);
  clock.now += 1ms;
  frame();
  const Settings saved = Settings::load();
  EXPECT_TRUE(saved.passthrough_enabled);
  EXPECT_EQ(saved.remote_volume, app->settings.remote_volume);
  EXPECT_EQ(saved.passthrough_volume, app->settings.passthrough_volume);
}

TEST_F(SessionScreen, RecordingLinesButtonsAndTheFileName) {
  store_settings([&](Settings& s) { s.recordings_folder = recordings(); });
  start_app();
  UdpSocket& peer = enter_session(RoomMode::Host, "K7");
  const auto not_recording = ui.find("Not recording");
  ASSERT_TRUE(not_recording);
  // "Not recording" uses the style's disabled text colour.
  EXPECT_EQ(not_recording->colour, ImGui::GetColorU32(ImGuiCol_TextDisabled));
  auto sync = ui.find("Play Sync Tone");
  ASSERT_TRUE(sync);
  // The sync tone button stays greyed until both sides record.
  EXPECT_LT(sync->alpha(), 255);  // greyed out

  cells().remote_recording->store(true);
  frame();
  auto line = ui.find("\u26A0 Remote user is recording, but you are not");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->colour, IM_COL32(230, 160, 40, 255));

  click("Record");  // the folder does not exist yet
  // The file name is the room code plus the fixture clock's minute in UTC. frames_until keeps
  // drawing until the recorder has created it.
  const std::string name = "K7_Oct-09-2025_1-07pm-utc.wav";
  EXPECT_TRUE(frames_until([&] { return std::filesystem::exists(recordings() / name); }));
  EXPECT_TRUE(shows("Recording: " + name));
  EXPECT_TRUE(ui.colour_span_x(IM_COL32(255, 0, 0, 255)));  // the dot
  line = ui.find("\u2714 Both users are recording");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->colour, IM_COL32(80, 200, 80, 255));
  sync = ui.find("Play Sync Tone");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->alpha(), 255);

  cells().remote_recording->store(false);
  frame();
  line = ui.find("\u26A0 Remote user is not recording");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->colour, IM_COL32(230, 160, 40, 255));

  click("Stop Recording");
  EXPECT_FALSE(shows("Recording: " + name));
  EXPECT_TRUE(shows("Record"));
  // Stopping sends RecordingStopped exactly once within the default 400 ms window.
  EXPECT_EQ(signals_received(peer, Signal::RecordingStopped), 1);

  // Same minute again: the first file stays, the second gets "-2".
  const auto first_size = std::filesystem::file_size(recordings() / name);
  click("Record");
  EXPECT_TRUE(shows("Recording: K7_Oct-09-2025_1-07pm-utc-2.wav"));
  click("Stop Recording");
  EXPECT_EQ(std::filesystem::file_size(recordings() / name), first_size);
  EXPECT_TRUE(std::filesystem::exists(recordings() / "K7_Oct-09-2025_1-07pm-utc-2.wav"));
}

TEST_F(SessionScreen, SyncToneOnlyForTheHostAndOnlyWhileBothRecord) {
  store_settings([&](Settings& s) { s.recordings_folder = recordings(); });
  start_app();
  UdpSocket& peer = enter_session(RoomMode::Host, "sync");
  click("Record");
  cells().remote_recording->store(true);
  frame();
  click("Play Sync Tone");
  EXPECT_TRUE(app->tone_playback);
  EXPECT_EQ(signals_received(peer, Signal::SyncTone), 1);
  click("Disconnect");
  // Leaving a session sends Bye three times.
  EXPECT_EQ(signals_received(peer, Signal::Bye), 3);

  // Joins the same room. As the joining side, the sync tone button is not drawn even while both
  // record.
  click("Join");
  type("sync");
  enter_session(RoomMode::Join, "sync");
  cells().remote_recording->store(true);
  click("Record");
  EXPECT_TRUE(shows("\u2714 Both users are recording"));
  EXPECT_FALSE(shows("Play Sync Tone"));
}

TEST_F(SessionScreen, DisconnectReturnsHomeAndForgetsTheSession) {
  store_settings([&](Settings& s) { s.recordings_folder = recordings(); });
  start_app();
  UdpSocket& peer = enter_session(RoomMode::Host, "bye");
  click("Record");
  click("Disconnect");
  EXPECT_EQ(signals_received(peer, Signal::Bye), 3);
  EXPECT_EQ(app->phase, ConnectionPhase::Idle);
  EXPECT_FALSE(app->session);
  EXPECT_FALSE(app->recording_path);
  EXPECT_TRUE(app->room_code.empty());
  EXPECT_FALSE(app->connected_at);
  EXPECT_TRUE(shows("Connect"));
  EXPECT_EQ(ui.frame(*app).repaint_after, std::nullopt);  // no periodic repaint at home
  // The file is finished: a complete header for whatever was recorded.
  std::ifstream file(recordings() / "bye_Oct-09-2025_1-07pm-utc.wav", std::ios::binary);
  char header[8] = {};
  file.read(header, 8);
  EXPECT_EQ(std::string(header, 4), "RIFF");
  // A non-zero size field after "RIFF" shows the header was completed when the session ended.
  EXPECT_NE(std::string(header + 4, 4), std::string(4, '\0'));
}

TEST_F(SessionScreen, RecorderThatStopsByItselfIsToldToThePeerOnceAndShown) {
  // A file where the recordings folder should be: nothing can be created in it.
  std::ofstream(home.path() / "blocked") << "not a folder";
  // The folder would lie under a plain file, so creating it fails with "Not a directory".
  store_settings([&](Settings& s) { s.recordings_folder = home.path() / "blocked" / "takes"; });
  start_app();
  UdpSocket& peer = enter_session(RoomMode::Host, "K7");
  click("Record");
  // The recorder stops by itself, and the button goes back to "Record".
  ASSERT_TRUE(frames_until([&] { return shows("Record"); }));
  EXPECT_TRUE(shows("Failed to create WAV file: Not a directory"));
  EXPECT_FALSE(app->recording_path);
  // Ten more frames give any repeated stop signal a chance to be sent before it is counted.
  frames(10);
  EXPECT_EQ(signals_received(peer, Signal::RecordingStopped), 1);
  EXPECT_TRUE(shows("Not recording"));
}

}  // namespace
}  // namespace quorbel::testing
