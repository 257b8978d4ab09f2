// One horizontal level meter: a fixed-width label cell and a 200 x 16 bar.
#pragma once

#include <string_view>

#include "app/theme.h"

namespace quorbel {

inline constexpr float kMeterBarWidth = 200.0f;
inline constexpr float kMeterBarHeight = 16.0f;

// Share of the bar that is filled: twice the linear level, limited to 0..1.
float level_meter_fraction(float level);

// Green below 0.7, yellow from 0.7, red from 0.9.
Rgb level_meter_fill_colour(float fraction);

// Draws the row at the cursor of the current window (label + ":" then the bar).
// Returns whether the pointer is over the row.
bool draw_level_meter_with_width(std::string_view label, float level, float label_width);

}  // namespace quorbel
