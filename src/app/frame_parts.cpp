// The status bar and the header row around every screen.
#include <imgui.h>

#include "app/screens.h"
#include "app/theme.h"
#include "app/widgets.h"
#include "common/build_config.h"

namespace quorbel {

void status_bar(QuorbelApp& app) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Pins the bar to the bottom of the display. The max with zero keeps it inside the display when
  // that is shorter than the bar: a display 10 high gives y 0, not -14.
  ImGui::SetNextWindowPos(ImVec2(0, std::max(0.0f, display.y - QuorbelApp::kStatusBarHeight)));
  ImGui::SetNextWindowSize(ImVec2(display.x, QuorbelApp::kStatusBarHeight));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 4));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##status_bar", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  ImGui::PopStyleVar(3);
  // `help_text` is cleared after this bar draws and is refilled by the screens' hover calls, so
  // the bar shows the help gathered in the previous frame.
  coloured_text(colours::kHelpText.in(app.dark_theme_shown), app.help_text);
  const std::string version = std::string("v") + kProgramVersion;
  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - ImGui::CalcTextSize(version.c_str()).x);
  coloured_text(colours::kVersionLabel, version);
  ImGui::End();
}

void header_row(QuorbelApp& app) {
  ImGui::PushFont(app.env.fonts.heading);
  ImGui::TextUnformatted("quorbel");
  ImGui::PopFont();
  const char* gear = "\u2699";
  const float button_width = ImGui::CalcTextSize(gear).x + ImGui::GetStyle().FramePadding.x * 2;
  // Places the gear button so its right edge meets the content region's right edge. Its width is
  // the glyph's width plus the frame padding on both sides.
  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - button_width);
  if (ImGui::Button(gear)) app.show_settings = true;
  help_on_hover(app.help_text, "Open settings");
}

}  // namespace quorbel
