/*
 * Tests the per-frame work of the application: window size changes become settings that are saved
 * once the changes stop, and pending settings are written on exit. They also check how soon each
 * screen asks to be repainted, that a 200 by 200 window still draws every screen, and that the
 * bundled fonts cover every character the program shows. Time moves only through the fixture's
 * manual clock, so each delay is reached exactly.
 */
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "app_fixture.h"
#include "app/fonts.h"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;

class FrameLoop : public AppTest {
 protected:
  // Passes the given inner size into one frame, as the window would report it after a resize.
  Frame frame_with_size(float width, float height) { return ui.frame(*app, WindowSize{width, height}); }
  // The settings file exists only after a save, so its presence is the test's sign that a save
  // happened.
  bool saved() const { return std::filesystem::exists(home.settings_file()); }
};

TEST_F(FrameLoop, WindowSizeIsStoredAfterChangesOfMoreThanOnePointAndSavedOnceTheyStop) {
  start_app();
  // A change of under one point in each dimension does not mark the settings changed.
  frame_with_size(500.5f, 449.0f);  // within a point: nothing
  EXPECT_FALSE(app->settings_dirty_since);
  frame_with_size(502, 450);
  ASSERT_TRUE(app->settings_dirty_since);
  EXPECT_EQ(app->settings.window_width, 502);
  // A continuous resize restarts the delay with every change.
  for (int step = 0; step < 5; ++step) {
    clock.now += 300ms;
    frame_with_size(510.0f + 10 * step, 450);
    EXPECT_FALSE(saved());
  }
  // The last step drew 510 + 10 * 4 = 550, so the frame at 550 below is no change and does not
  // restart the delay; 500 ms have now passed since that change.
  clock.now += 500ms;
  frame_with_size(550, 450);
  EXPECT_FALSE(saved());  // exactly 500 ms is not more than 500 ms
  clock.now += 1ms;
  frame_with_size(550, 450);
  ASSERT_TRUE(saved());
  EXPECT_EQ(Settings::load().window_width, 550);
  EXPECT_FALSE(app->settings_dirty_since);
  // With the file removed and no new change, ten seconds of frames must not write it again.
  std::filesystem::remove(home.settings_file());
  clock.now += 10s;
  frame_with_size(550, 450);
  EXPECT_FALSE(saved());
}

TEST_F(FrameLoop, PendingChangeIsWrittenAtExitAndNothingElseIs) {
  start_app();
  // Three frames with nothing changed, then destruction, must leave no settings file.
  frames(3);
  app.reset();
  EXPECT_FALSE(saved());

  start_app();
  app->settings.remote_volume = 0.25f;
  app->mark_settings_changed();
  // Only 100 ms pass, well short of the save delay, so the write below can only come from the exit
  // path.
  clock.now += 100ms;
  frame();
  app.reset();
  ASSERT_TRUE(saved());
  EXPECT_EQ(Settings::load().remote_volume, 0.25f);
}

TEST_F(FrameLoop, RepaintIsAskedOnlyWhereSomethingMoves) {
  // The attempt blocks until it is cancelled, so the app stays in the connecting state while the
  // repaint interval is read.
  establishment.set_behaviour([](Cell<bool> keep_going, Sender<NatStatus>&) -> Result<ConnectionResult> {
    Gate().wait(keep_going);
    return make_error("Cancelled");
  });
  start_app();
  // An idle home screen asks for no timed repaint.
  EXPECT_EQ(ui.frame(*app).repaint_after, std::nullopt);
  click("Connect");
  EXPECT_EQ(ui.frame(*app).repaint_after, 100ms);
  click("\u2699");
  EXPECT_EQ(ui.frame(*app).repaint_after, 33ms);
  click("Done");
  // Leaving settings and cancelling the attempt drops the timed repaint again.
  click("Cancel");
  EXPECT_EQ(ui.frame(*app).repaint_after, std::nullopt);
}

TEST_F(FrameLoop, SmallestWindowStillDrawsEveryScreen) {
  // The small context shares the fixture's font atlas, so its fonts and glyph positions are the
  // same as the fixture's.
  HeadlessUi small(ImVec2(200, 200), ui.atlas());
  AppEnvironment env = test_environment(host, clock, calls, small.fonts());
  env.establish = establishment.function();
  QuorbelApp tiny(std::move(env));
  small.frames(tiny, 3);
  EXPECT_TRUE(small.shows("v1.0.0"));
  small.click(tiny, "\u2699");
  small.frames(tiny, 3);
  EXPECT_TRUE(small.shows("Settings"));
  // Constructing the small context made it current, so the fixture's context is made current again
  // for the rest of the test.
  ui.make_current();
}

TEST(Fonts, TheProgramsFontsAreFoundAndCarryEveryCharacterItShows) {
  HeadlessUi ui;
  const AppFonts& fonts = ui.fonts();
  ASSERT_NE(fonts.text, nullptr);
  // The font file behind each font is read from the name in its first configuration entry.
  EXPECT_NE(std::string(fonts.text->ConfigData[0].Name).find("DejaVuSans.ttf"), std::string::npos);
  EXPECT_NE(std::string(fonts.monospace->ConfigData[0].Name).find("DejaVuSansMono.ttf"), std::string::npos);
  EXPECT_EQ(fonts.text->ConfigDataCount, 2);  // the symbol font is merged in
  EXPECT_TRUE(find_font_file("Symbola"));
  EXPECT_FALSE(find_font_file("No Such Font Family 1234"));

  const std::string texts[] = {
      "\u2699", "\u2714 Up to date (v1.0.0)", "\u26A0 A newer version (v1.0.1) is available",
      "Connected (Direct) \u2022 23 ms", "Jitter buffer size \u2014 higher values reduce glitches but add latency",
      "Recording: caf\u00e9 \ufffd.wav", "Mikrofon \u00fc\u00df \u00e9\u00e8 \u0416\u0438\u0442\u044c \u03a9",
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:._-()[]/\\,'\"!?%&+=*#@<>|~^`{}$;",
  };
  for (const std::string& text : texts) {
    // Each text is decoded one UTF-8 character at a time; spaces are skipped, and any other
    // character must have its own glyph in the text font, not the fallback.
    const char* cursor = text.c_str();
    const char* end = cursor + text.size();
    while (cursor < end) {
      unsigned int c = 0;
      cursor += ImTextCharFromUtf8(&c, cursor, end);
      if (c == ' ') continue;
      EXPECT_NE(fonts.text->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << "U+" << std::hex << c;
    }
  }
  // Every printable ASCII character from '!' to '~' must exist in the monospace and heading fonts.
  for (char c = '!'; c <= '~'; ++c) {
    EXPECT_NE(fonts.monospace->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << c;
    EXPECT_NE(fonts.heading->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << c;
  }
}

}  // namespace
}  // namespace quorbel::testing
