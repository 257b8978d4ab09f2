// The desktop program: one window, sized from the stored settings.
#include <memory>

#include "app/quorbel_app.h"
#include "app/window_shell.h"
#include "settings/settings.h"

int main() {
  using namespace quorbel;
  WindowOptions options;
  options.app_name = "quorbel";
  options.title = "quorbel";
  {
    // A private copy, only for the window's first size; the application loads its own.
    const Settings stored = Settings::load();
    options.inner_width = stored.window_width;
    options.inner_height = stored.window_height;
  }
  return run_window(options, [](const AppFonts& fonts) -> std::unique_ptr<FrameDriven> {
    AppEnvironment environment;
    environment.fonts = fonts;
    return std::make_unique<QuorbelApp>(std::move(environment));
  });
}
