/*
 * Drives the program's frames in a toolkit context with no window and reads back what was drawn.
 * Each frame runs NewFrame, the driven update and Render; then read_texts matches glyph quads in
 * the draw data against the font atlas and joins them into text runs with position, colour and
 * font. The input helpers set the mouse, keys or typed characters, then run the frames the toolkit
 * needs to act on them. The rest of the file provides virtual sound devices, a device list that
 * can be swapped under a mutex, a throwaway HOME folder, and an application environment tied to a
 * manual clock and to recorded desktop calls.
 */
#include "headless_helpers.h"

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace quorbel::testing {
namespace {

// Used as the toolkit's DeltaTime, so every frame advances time inside the toolkit by the same
// fixed step.
constexpr float kFrameSeconds = 1.0f / 60.0f;

// Indexes each visible glyph of every font in the atlas by the texture position of its top left
// corner; where two glyphs share that position, emplace keeps the first one found.
GlyphTable glyph_table(const ImFontAtlas& atlas) {
  GlyphTable table;
  for (const ImFont* font : atlas.Fonts) {
    for (const ImFontGlyph& glyph : font->Glyphs) {
      if (glyph.Visible) table.emplace(std::pair(glyph.U0, glyph.V0), GlyphInfo{glyph.Codepoint, font, &glyph});
    }
  }
  return table;
}

// Encodes one code point as one to three UTF-8 bytes; for example 0xE9 gives 0xC3 then 0xA9.
void append_utf8(std::string& out, unsigned c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Exact float comparison works because the draw data copies these texture positions straight from
// the glyph.
bool same_uv(const ImVec2& a, float u, float v) { return a.x == u && a.y == v; }

}  // namespace

HeadlessUi::HeadlessUi(ImVec2 display_size, ImFontAtlas* shared_atlas) {
  context_ = ImGui::CreateContext(shared_atlas);
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // A null file name keeps the toolkit from reading or writing a layout file.
  io.IniFilename = nullptr;
  io.DisplaySize = display_size;
  io.DeltaTime = kFrameSeconds;
  // The identity key map lets press_key index KeysDown directly by ImGuiKey.
  for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
  if (shared_atlas == nullptr) {
    // With an atlas of its own, the program's fonts are added and the texture is built at once, so
    // glyph texture positions are final before glyph_table reads them.
    fonts_ = add_app_fonts(*io.Fonts);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  } else {
    // A shared atlas is read by position: fonts 0, 1 and 2 are taken as text, heading and
    // monospace.
    fonts_.text = shared_atlas->Fonts[0];
    fonts_.heading = shared_atlas->Fonts[1];
    fonts_.monospace = shared_atlas->Fonts[2];
  }
  io.FontDefault = fonts_.text;
  atlas_ = io.Fonts;
}

HeadlessUi::~HeadlessUi() { ImGui::DestroyContext(context_); }

ImFontAtlas* HeadlessUi::atlas() const { return atlas_; }

void HeadlessUi::make_current() { ImGui::SetCurrentContext(context_); }

// Makes this context current first, so several HeadlessUi objects can take turns; the returned
// Frame carries whatever the update wrote into it.
Frame HeadlessUi::frame(FrameDriven& driven, std::optional<WindowSize> inner_size) {
  make_current();
  ImGui::NewFrame();
  Frame frame;
  frame.inner_size = inner_size;
  driven.update(frame);
  ImGui::Render();
  read_texts();
  return frame;
}

void HeadlessUi::frames(FrameDriven& driven, int count) {
  for (int i = 0; i < count; ++i) frame(driven);
}

// Rebuilds texts_ and vertices_ from the last rendered draw data. A glyph is recognised when
// vertex i has a glyph's top left texture position and vertices i+1 and i+2 have its top right and
// bottom right. The glyph's pen origin is its vertex position minus the glyph offset. Runs restart
// at each draw list.
void HeadlessUi::read_texts() {
  texts_.clear();
  // The table is built once, on the first read, from the atlas fixed at construction.
  if (glyphs_.empty()) glyphs_ = glyph_table(*atlas_);
  const GlyphTable& table = glyphs_;

  vertices_.clear();
  const ImDrawData* data = ImGui::GetDrawData();
  for (int list = 0; data != nullptr && list < data->CmdListsCount; ++list) {
    const ImVector<ImDrawVert>& vertices = data->CmdLists[list]->VtxBuffer;
    // All vertices are kept for colour_span_x, including those of shapes.
    vertices_.insert(vertices_.end(), vertices.begin(), vertices.end());
    DrawnText* run = nullptr;
    float pen_x = 0;  // where the next glyph of the run would start
    float baseline = 0;
    for (int i = 0; i + 3 < vertices.Size; ++i) {
      auto found = table.find(std::pair(vertices[i].uv.x, vertices[i].uv.y));
      if (found == table.end()) continue;
      const ImFontGlyph& glyph = *found->second.glyph;
      if (!same_uv(vertices[i + 1].uv, glyph.U1, glyph.V0) || !same_uv(vertices[i + 2].uv, glyph.U1, glyph.V1)) {
        continue;
      }
      const ImFont* font = found->second.font;
      const float x = vertices[i].pos.x - glyph.X0;
      const float y = vertices[i].pos.y - glyph.Y0;
      // The width of a space is the unit for gaps between glyphs.
      const float space = font->FindGlyph(' ')->AdvanceX;
      // A glyph joins the current run only with the same font and colour, a baseline within half a
      // point, and a start no more than half a point before the pen and less than 1.6 spaces after
      // it.
      const bool continues = run != nullptr && run->font == font && run->colour == vertices[i].col &&
                             std::fabs(y - baseline) < 0.5f && x >= pen_x - 0.5f &&
                             x - pen_x < 1.6f * space;
      if (!continues) {
        texts_.push_back(DrawnText{{}, ImVec2(x, y), ImVec2(x, y + font->FontSize), vertices[i].col, font});
        run = &texts_.back();
      } else {
        // The gap is turned into spaces by rounding: with a space 4 points wide, a 5 point gap
        // gives lround(1.25) = 1 space, while a 1 point gap gives none.
        for (int gap = static_cast<int>(std::lround((x - pen_x) / space)); gap > 0; --gap) run->text += ' ';
      }
      append_utf8(run->text, found->second.codepoint);
      pen_x = x + glyph.AdvanceX;
      baseline = y;
      run->max.x = pen_x;
      // Together with the loop's own increment this skips past the glyph's four vertices.
      i += 3;
    }
  }
}

// Returns the first run in draw order whose text matches exactly.
std::optional<DrawnText> HeadlessUi::find(const std::string& text) const {
  for (const DrawnText& drawn : texts_) {
    if (drawn.text == text) return drawn;
  }
  return std::nullopt;
}

std::optional<DrawnText> HeadlessUi::find_in_row(const std::string& text, const std::string& anchor) const {
  const std::optional<DrawnText> row = find(anchor);
  if (!row) return std::nullopt;
  for (const DrawnText& drawn : texts_) {
    // Same row means centres less than 4 points apart vertically, and the match must start right
    // of where the anchor ends.
    if (drawn.text == text && std::fabs(drawn.centre().y - row->centre().y) < 4 && drawn.min.x > row->max.x) {
      return drawn;
    }
  }
  return std::nullopt;
}

// Takes the smallest and largest x over every vertex of this exact colour in the last frame; it is
// empty when nothing used the colour.
std::optional<std::pair<float, float>> HeadlessUi::colour_span_x(ImU32 colour) const {
  std::optional<std::pair<float, float>> span;
  for (const ImDrawVert& vertex : vertices_) {
    if (vertex.col != colour) continue;
    if (!span) span.emplace(vertex.pos.x, vertex.pos.x);
    span->first = std::min(span->first, vertex.pos.x);
    span->second = std::max(span->second, vertex.pos.x);
  }
  return span;
}

std::vector<std::string> HeadlessUi::all_texts() const {
  std::vector<std::string> all;
  for (const DrawnText& drawn : texts_) all.push_back(drawn.text);
  return all;
}

void HeadlessUi::move_to(FrameDriven& driven, ImVec2 position) {
  make_current();
  // Setting the position alone does nothing until a frame runs, which is when hovering takes
  // effect.
  ImGui::GetIO().MousePos = position;
  frame(driven);
}

void HeadlessUi::click_at(FrameDriven& driven, ImVec2 position) {
  move_to(driven, position);
  // The press and the release each get their own frame, as the toolkit registers a click on
  // release after a press.
  ImGui::GetIO().MouseDown[0] = true;
  frame(driven);
  ImGui::GetIO().MouseDown[0] = false;
  frame(driven);
  frame(driven);  // focus requested by the click takes hold, as in the window's settle frames
}

void HeadlessUi::click(FrameDriven& driven, const std::string& text) {
  std::optional<DrawnText> target = find(text);
  // Throws when the text was not drawn in the last frame, so a test cannot click a control that is
  // not shown.
  if (!target) throw std::runtime_error("not on screen: " + text);
  click_at(driven, target->centre());
}

void HeadlessUi::click_in_row(FrameDriven& driven, const std::string& text, const std::string& anchor) {
  std::optional<DrawnText> target = find_in_row(text, anchor);
  if (!target) throw std::runtime_error("not on screen: " + text + " beside " + anchor);
  click_at(driven, target->centre());
}

void HeadlessUi::press_key(FrameDriven& driven, ImGuiKey key) {
  make_current();
  // The key is held for one frame and released in the next.
  ImGui::GetIO().KeysDown[key] = true;
  frame(driven);
  ImGui::GetIO().KeysDown[key] = false;
  frame(driven);
}

void HeadlessUi::type(FrameDriven& driven, const std::string& text) {
  make_current();
  // The characters are queued, then two frames let the focused field take them in.
  ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
  frame(driven);
  frame(driven);
}

void HeadlessUi::drag(FrameDriven& driven, ImVec2 from, ImVec2 to) {
  move_to(driven, from);
  ImGui::GetIO().MouseDown[0] = true;
  frame(driven);
  // The pointer moves while the button is still held, then the button is released at the new
  // position.
  ImGui::GetIO().MousePos = to;
  frame(driven);
  ImGui::GetIO().MouseDown[0] = false;
  frame(driven);
}

Device virtual_input(const std::string& name, float amplitude) {
  VirtualDeviceOptions options;
  options.name = name;
  options.input_configs = {virtual_config(SampleType::F32)};
  // A 480 Hz square wave: steady level, and well inside what the codec carries.
  options.source = [amplitude, frame = std::size_t{0}](std::span<float> block) mutable {
    for (std::size_t i = 0; i + 1 < block.size(); i += 2, ++frame) {
      block[i] = block[i + 1] = (frame / 50) % 2 == 0 ? amplitude : -amplitude;
    }
  };
  return make_virtual_device(std::move(options));
}

Device virtual_output(const std::string& name) {
  VirtualDeviceOptions options;
  options.name = name;
  options.output_configs = {virtual_config(SampleType::F32)};
  return make_virtual_device(std::move(options));
}

Result<std::vector<Device>> ChangeableHost::devices() const {
  // Both the list and replace hold the same mutex, so a rescan never reads a list that is half
  // replaced.
  std::lock_guard lock(mutex_);
  return devices_;
}

void ChangeableHost::replace(std::vector<Device> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

TemporaryHome::TemporaryHome() {
  // The process id and a counter that grows with each new home keep homes apart, both between test
  // processes and within one.
  static int counter = 0;
  root_ = std::filesystem::temp_directory_path() /
          ("quorbel-app-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Clears anything left behind under the same name before the folders are made.
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_ / "config");
  old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
  old_config_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  setenv("HOME", root_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
}

TemporaryHome::~TemporaryHome() {
  setenv("HOME", old_home_.c_str(), 1);
  // An empty saved value is treated as unset, so the variable is removed rather than set to an
  // empty string.
  if (old_config_.empty()) {
    unsetenv("XDG_CONFIG_HOME");
  } else {
    setenv("XDG_CONFIG_HOME", old_config_.c_str(), 1);
  }
  // The error_code form of remove_all keeps the destructor from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// Built under the config folder that XDG_CONFIG_HOME points to.
std::filesystem::path TemporaryHome::settings_file() const {
  return root_ / "config" / "quorbel" / "settings.json";
}

// The lambdas hold references to clock and calls, so both must outlive the application. With
// start_update_check left null, no update check is started. pick_folder records its starting
// folder and answers with whatever picker_answer holds at the time of the call.
AppEnvironment test_environment(const AudioHost& host, ManualClock& clock, DesktopCalls& calls,
                                const AppFonts& fonts) {
  AppEnvironment env;
  env.audio_host = &host;
  env.now = [&clock] { return clock.now; };
  env.wall_clock = [&clock] { return clock.wall; };
  env.start_update_check = nullptr;
  env.open_web_address = [&calls](const std::string& address) { calls.opened_addresses.push_back(address); };
  env.open_folder = [&calls](const std::filesystem::path& folder) { calls.opened_folders.push_back(folder); };
  env.pick_folder = [&calls](const std::filesystem::path& start) {
    calls.picker_starts.push_back(start);
    return calls.picker_answer;
  };
  env.fonts = fonts;
  return env;
}

}  // namespace quorbel::testing
