// The program's fonts, found through fontconfig: DejaVu Sans for text and
// headings, DejaVu Sans Mono for room codes, with Symbola merged in for the
// symbols the labels use.
#pragma once

#include <optional>
#include <string>

struct ImFont;
struct ImFontAtlas;

namespace quorbel {

struct AppFonts {
  ImFont* text = nullptr;     // also the atlas' default font
  ImFont* heading = nullptr;
  ImFont* monospace = nullptr;
};

inline constexpr float kTextFontSize = 15.0f;
inline constexpr float kHeadingFontSize = 20.0f;

// The font file of an installed family, or nothing when fontconfig offers only a substitute.
std::optional<std::string> find_font_file(const std::string& family);

// Adds the fonts to `atlas` (not yet built). A family that is not installed is
// replaced by the toolkit's built-in font, so the program still starts.
AppFonts add_app_fonts(ImFontAtlas& atlas);

}  // namespace quorbel
