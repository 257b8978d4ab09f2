// The native window (GLFW, OpenGL 3) with the toolkit's event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/fonts.h"
#include "app/frame.h"

namespace quorbel {

struct WindowOptions {
  std::string app_name;  // window class on X11, frame name on macOS
  std::string title;
  float inner_width = 500;
  float inner_height = 450;
  float min_inner_width = 200;
  float min_inner_height = 200;
};

// Builds the application once the window and its fonts exist.
using AppCreator = std::function<std::unique_ptr<FrameDriven>(const AppFonts& fonts)>;

// Opens the window and runs frames until it is closed (or SIGTERM/SIGINT asks for
// the same). Returns the process exit status; when no window can be opened it
// prints "Error: " and the reason on standard error and returns 1.
int run_window(const WindowOptions& options, const AppCreator& create_app);

}  // namespace quorbel
