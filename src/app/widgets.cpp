/*
 * Holds small helpers over the immediate-mode toolkit: spacing, hover help, labels, a drawn
 * clipboard button, a link and key checks. Most of them act on the current window or on the last
 * item submitted, so each must be called right after the widget it refers to.
 */
#include "app/widgets.h"

#include <algorithm>

namespace quorbel {

void add_space(float points) {
  const float gap = ImGui::GetStyle().ItemSpacing.y;
  // With points 8 and an item spacing of 4, the dummy is 4 high, so the whole gap is 8. A request
  // smaller than the spacing gives 0, never a negative height.
  ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, points - gap)));
}

void help_on_hover(std::string& help_text, const char* help) {
  // AllowWhenDisabled lets greyed-out widgets set help text too. The text is written only while
  // the widget is hovered.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) help_text = help;
}

void coloured_text(Rgb colour, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

void label_cell(const char* text, float width) {
  const float start_x = ImGui::GetCursorPosX();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text);
  // The next widget starts at the same x on every row, whatever the label's length. A label wider
  // than width runs under that widget.
  ImGui::SameLine(start_x + width + ImGui::GetStyle().ItemSpacing.x);
}

bool copy_icon_button(const char* id) {
  // Same size as a small button holding one character.
  const float glyph = ImGui::GetFontSize();
  // The size is 0.75 of a glyph plus the horizontal padding, and one font size high. Vertical
  // padding is pushed to 0 so the frame does not grow beyond that.
  const ImVec2 size(glyph * 0.75f + ImGui::GetStyle().FramePadding.x * 2.0f, glyph);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 0.0f));
  const bool clicked = ImGui::Button(id, size);
  ImGui::PopStyleVar();

  // The icon is drawn over the finished button's rectangle, so it lies on top of the frame.
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const ImVec2 centre((min.x + max.x) / 2, (min.y + max.y) / 2);
  const float board_w = glyph * 0.5f;
  const float board_h = glyph * 0.7f;
  // The board sits 0.05 of a glyph below the centre, leaving room for the clip above it.
  const ImVec2 board_min(centre.x - board_w / 2, centre.y - board_h / 2 + glyph * 0.05f);
  const ImVec2 board_max(centre.x + board_w / 2, centre.y + board_h / 2 + glyph * 0.05f);
  const ImU32 ink = ImGui::GetColorU32(ImGuiCol_Text);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRect(board_min, board_max, ink, 1.5f, 0, 1.2f);
  // The clip on top of the board.
  const float clip_w = board_w * 0.5f;
  draw->AddRectFilled(ImVec2(centre.x - clip_w / 2, board_min.y - glyph * 0.08f),
                      ImVec2(centre.x + clip_w / 2, board_min.y + glyph * 0.12f), ink, 1.0f);
  // Two lines of "text" on the sheet.
  for (int line = 1; line <= 2; ++line) {
    // The two lines sit at 50% and 75% of the board's height.
    const float y = board_min.y + board_h * (0.25f + 0.25f * line);
    draw->AddLine(ImVec2(board_min.x + board_w * 0.22f, y), ImVec2(board_max.x - board_w * 0.22f, y),
                  ink, 1.0f);
  }
  return clicked;
}

bool hyperlink(const char* text) {
  // The link takes the theme's active-button colour, so it follows dark and light mode.
  const ImVec4 link = ImGui::GetStyle().Colors[ImGuiCol_ButtonActive];
  ImGui::PushStyleColor(ImGuiCol_Text, link);
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y - 1), ImVec2(max.x, max.y - 1),
                                        ImGui::GetColorU32(link), 1.0f);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  // This is true on the frame the left button is pressed over the text.
  return hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
}

bool enter_pressed() {
  // With repeat off, a held key counts only on the frame it goes down.
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

bool escape_pressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }

}  // namespace quorbel
