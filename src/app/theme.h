// The two themes and the colours whose value depends on the theme in force.
#pragma once

#include <cstdint>

#include <imgui.h>

namespace quorbel {

void install_theme(bool dark);

// An opaque colour from 0..255 components.
struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
  ImVec4 vec4() const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }
  ImU32 packed() const { return IM_COL32(r, g, b, 255); }
};

struct ThemedColour {
  Rgb dark;
  Rgb light;
  Rgb in(bool dark_theme) const { return dark_theme ? dark : light; }
};

namespace colours {
inline constexpr ThemedColour kHelpText{{180, 180, 180}, {80, 80, 80}};
inline constexpr Rgb kVersionLabel{160, 160, 160};
inline constexpr Rgb kError{255, 0, 0};
inline constexpr Rgb kUpdateNeutral{160, 160, 160};
inline constexpr ThemedColour kUpToDate{{100, 200, 100}, {0, 140, 0}};
inline constexpr ThemedColour kNewerVersion{{255, 200, 50}, {180, 120, 0}};
inline constexpr Rgb kPeerLost{200, 40, 40};
inline constexpr ThemedColour kVersionMismatch{{255, 200, 50}, {180, 120, 0}};
inline constexpr Rgb kRecordingDot{255, 0, 0};
inline constexpr Rgb kBothRecording{80, 200, 80};
inline constexpr Rgb kRecordingWarning{230, 160, 40};
}  // namespace colours

}  // namespace quorbel
