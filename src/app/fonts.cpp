#include "app/fonts.h"

#include <strings.h>

#include <fontconfig/fontconfig.h>
#include <imgui.h>

namespace quorbel {
namespace {

// Latin, Greek and Cyrillic for device and file names; punctuation for "•" and "—";
// U+FFFD for bytes of a file name that are not text.
constexpr ImWchar kTextRanges[] = {
    0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x2000, 0x206F,
    0x20A0, 0x20CF, 0x2100, 0x214F, 0x2190, 0x21FF, 0xFFFD, 0xFFFD, 0,
};
// Symbols and dingbats ("⚙", "⚠", "✔") that the text font lacks.
constexpr ImWchar kSymbolRanges[] = {0x2190, 0x21FF, 0x2600, 0x27BF, 0};

struct FontFile {
  std::string path;
  int index = 0;
};

// A configuration of our own, released after use, rather than fontconfig's
// process-wide one that would live until exit.
class FontConfig {
 public:
  FontConfig() : config_(FcInitLoadConfigAndFonts()) {}
  ~FontConfig() {
    if (config_ != nullptr) FcConfigDestroy(config_);
  }
  FontConfig(const FontConfig&) = delete;
  FontConfig& operator=(const FontConfig&) = delete;
  FcConfig* get() const { return config_; }

 private:
  FcConfig* config_;
};

std::optional<FontFile> locate(const FontConfig& fonts, const std::string& family) {
  if (fonts.get() == nullptr) return std::nullopt;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
  if (pattern == nullptr) return std::nullopt;
  FcConfigSubstitute(fonts.get(), pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(fonts.get(), pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return std::nullopt;

  std::optional<FontFile> found;
  bool family_matches = false;
  FcChar8* name = nullptr;
  for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
    if (strcasecmp(reinterpret_cast<const char*>(name), family.c_str()) == 0) family_matches = true;
  }
  FcChar8* file = nullptr;
  if (family_matches && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    int index = 0;
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    found = FontFile{reinterpret_cast<const char*>(file), index};
  }
  FcPatternDestroy(match);
  return found;
}

ImFont* add_font(ImFontAtlas& atlas, const std::optional<FontFile>& file, float size,
                 const ImWchar* ranges) {
  if (!file) {
    ImFontConfig config;
    config.SizePixels = size;
    return atlas.AddFontDefault(&config);
  }
  ImFontConfig config;
  config.FontNo = file->index;
  return atlas.AddFontFromFileTTF(file->path.c_str(), size, &config, ranges);
}

void merge_symbols(ImFontAtlas& atlas, const std::optional<FontFile>& file, float size) {
  if (!file) return;
  // The symbol font draws its signs small for their em size: enlarge them and
  // lower them by the difference, so they stand on the text's line.
  constexpr float kSymbolScale = 1.3f;
  ImFontConfig config;
  config.MergeMode = true;
  config.FontNo = file->index;
  config.GlyphOffset = ImVec2(0.0f, size * (kSymbolScale - 1.0f) * 0.35f);
  atlas.AddFontFromFileTTF(file->path.c_str(), size * kSymbolScale, &config, kSymbolRanges);
}

}  // namespace

std::optional<std::string> find_font_file(const std::string& family) {
  std::optional<FontFile> file = locate(FontConfig(), family);
  if (!file) return std::nullopt;
  return file->path;
}

AppFonts add_app_fonts(ImFontAtlas& atlas) {
  const FontConfig config;
  const std::optional<FontFile> sans = locate(config, "DejaVu Sans");
  const std::optional<FontFile> mono = locate(config, "DejaVu Sans Mono");
  const std::optional<FontFile> symbols = locate(config, "Symbola");

  AppFonts fonts;
  fonts.text = add_font(atlas, sans, kTextFontSize, kTextRanges);
  merge_symbols(atlas, symbols, kTextFontSize);
  fonts.heading = add_font(atlas, sans, kHeadingFontSize, kTextRanges);
  merge_symbols(atlas, symbols, kHeadingFontSize);
  fonts.monospace = add_font(atlas, mono, kTextFontSize, kTextRanges);
  return fonts;
}

}  // namespace quorbel
