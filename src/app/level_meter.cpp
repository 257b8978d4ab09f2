#include "app/level_meter.h"

#include <algorithm>
#include <string>

#include <imgui.h>

namespace quorbel {
namespace {

constexpr float kCornerRadius = 2.0f;
constexpr Rgb kBackground{40, 40, 40};

}  // namespace

float level_meter_fraction(float level) {
  const float fraction = level * 2.0f;
  // Written so that a NaN level also draws as empty.
  if (!(fraction > 0.0f)) return 0.0f;
  return std::min(fraction, 1.0f);
}

Rgb level_meter_fill_colour(float fraction) {
  if (fraction < 0.7f) return {80, 200, 80};
  if (fraction < 0.9f) return {200, 200, 40};
  return {200, 40, 40};
}

bool draw_level_meter_with_width(std::string_view label, float level, float label_width) {
  const float fraction = level_meter_fraction(level);
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::BeginGroup();
  const ImVec2 row_start = ImGui::GetCursorScreenPos();
  const float row_height = ImGui::GetFrameHeight();

  const std::string text = std::string(label) + ":";
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text.c_str());
  ImGui::SameLine(0.0f, 0.0f);
  ImGui::SetCursorScreenPos(ImVec2(row_start.x + label_width + style.ItemSpacing.x, row_start.y));

  // The row keeps the height of a standard widget; the bar sits in its middle.
  const ImVec2 cell_start = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kMeterBarWidth, std::max(row_height, kMeterBarHeight)));
  const ImVec2 bar_min(cell_start.x, cell_start.y + std::max(0.0f, (row_height - kMeterBarHeight) / 2));
  const ImVec2 bar_max(bar_min.x + kMeterBarWidth, bar_min.y + kMeterBarHeight);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(bar_min, bar_max, kBackground.packed(), kCornerRadius);
  // An empty fill is left out: the toolkit would draw a zero-width rectangle as a thin line.
  if (fraction > 0.0f) {
    draw->AddRectFilled(bar_min, ImVec2(bar_min.x + kMeterBarWidth * fraction, bar_max.y),
                        level_meter_fill_colour(fraction).packed(), kCornerRadius);
  }
  ImGui::EndGroup();
  return ImGui::IsItemHovered();
}

}  // namespace quorbel
