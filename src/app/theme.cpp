/*
 * Applies the toolkit's built-in dark or light colour set.
 */
#include "app/theme.h"

namespace quorbel {

void install_theme(bool dark) {
  if (dark) {
    ImGui::StyleColorsDark();
  } else {
    ImGui::StyleColorsLight();
  }
}

}  // namespace quorbel
