// Running the program's frames without a window: a toolkit context with the
// program's real fonts, input fed by hand, and a reader that recovers the drawn
// texts (with their colours and places) from the frame's draw data.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/fonts.h"
#include "app/frame.h"
#include "app/quorbel_app.h"
#include "audio/virtual_device.h"

namespace quorbel::testing {

struct DrawnText {
  std::string text;
  ImVec2 min;  // top left of the first glyph's cell
  ImVec2 max;
  ImU32 colour = 0;
  const ImFont* font = nullptr;

  ImVec2 centre() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
  uint8_t red() const { return colour & 0xFF; }
  uint8_t green() const { return (colour >> 8) & 0xFF; }
  uint8_t blue() const { return (colour >> 16) & 0xFF; }
  uint8_t alpha() const { return colour >> 24; }
};

struct GlyphInfo {
  unsigned codepoint;
  const ImFont* font;
  const ImFontGlyph* glyph;
};
// Glyphs of the atlas by the texture position of their top left corner.
using GlyphTable = std::map<std::pair<float, float>, GlyphInfo>;

// One toolkit context of a given display size, with the program's fonts built.
class HeadlessUi {
 public:
  explicit HeadlessUi(ImVec2 display_size = ImVec2(500, 450), ImFontAtlas* shared_atlas = nullptr);
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  const AppFonts& fonts() const { return fonts_; }
  ImFontAtlas* atlas() const;
  void make_current();

  // Runs one frame of `driven`; returns what the frame asked of the window.
  Frame frame(FrameDriven& driven, std::optional<WindowSize> inner_size = std::nullopt);
  void frames(FrameDriven& driven, int count);

  // What the last frame drew.
  const std::vector<DrawnText>& texts() const { return texts_; }
  std::optional<DrawnText> find(const std::string& text) const;
  bool shows(const std::string& text) const { return find(text).has_value(); }
  // `text` on the same row as `anchor`, right of it.
  std::optional<DrawnText> find_in_row(const std::string& text, const std::string& anchor) const;
  std::vector<std::string> all_texts() const;
  // Horizontal extent of everything drawn in exactly this colour (shapes and glyphs alike).
  std::optional<std::pair<float, float>> colour_span_x(ImU32 colour) const;

  // Input, each followed by the frames the toolkit needs to act on it.
  void move_to(FrameDriven& driven, ImVec2 position);
  void click_at(FrameDriven& driven, ImVec2 position);
  // Clicks the centre of a drawn text (a button's label, a checkbox's label...).
  void click(FrameDriven& driven, const std::string& text);
  void click_in_row(FrameDriven& driven, const std::string& text, const std::string& anchor);
  void press_key(FrameDriven& driven, ImGuiKey key);
  void type(FrameDriven& driven, const std::string& text);
  // Presses at `from`, moves to `to`, releases there.
  void drag(FrameDriven& driven, ImVec2 from, ImVec2 to);

 private:
  void read_texts();

  ImGuiContext* context_ = nullptr;
  ImFontAtlas* atlas_ = nullptr;
  GlyphTable glyphs_;
  AppFonts fonts_;
  std::vector<DrawnText> texts_;
  std::vector<ImDrawVert> vertices_;
};

// A clock the test moves by hand.
struct ManualClock {
  SteadyTime now = SteadyTime(std::chrono::hours(1000));
  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::time_point(std::chrono::seconds(1760015220));  // 2025-10-09 13:07 UTC
};

// Virtual sound devices: stereo float; the input plays a square wave whose level is `amplitude`.
Device virtual_input(const std::string& name, float amplitude = 0.2f);
Device virtual_output(const std::string& name);

// A device layer whose device list a test may change between rescans.
class ChangeableHost : public AudioHost {
 public:
  explicit ChangeableHost(std::vector<Device> devices) : devices_(std::move(devices)) {}
  Result<std::vector<Device>> devices() const override;
  void replace(std::vector<Device> devices);

 private:
  mutable std::mutex mutex_;
  std::vector<Device> devices_;
};

// A private HOME and configuration folder for one test, removed afterwards.
class TemporaryHome {
 public:
  TemporaryHome();
  ~TemporaryHome();
  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path settings_file() const;

 private:
  std::filesystem::path root_;
  std::string old_home_;
  std::string old_config_;
};

// The environment of a test application: the given device layer, the manual
// clock, no update check, and desktop services that only record their calls.
struct DesktopCalls {
  std::vector<std::string> opened_addresses;
  std::vector<std::filesystem::path> opened_folders;
  std::vector<std::filesystem::path> picker_starts;
  std::optional<std::filesystem::path> picker_answer;
};
AppEnvironment test_environment(const AudioHost& host, ManualClock& clock, DesktopCalls& calls,
                                const AppFonts& fonts);

}  // namespace quorbel::testing
