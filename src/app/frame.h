// What one frame learns from the window and asks of it.
#pragma once

#include <chrono>
#include <optional>

namespace quorbel {

struct WindowSize {
  float width = 0;
  float height = 0;
};

struct Frame {
  // The window's inner size in points; absent when the window does not report it.
  std::optional<WindowSize> inner_size;
  // The next frame is wanted within this time even without input; absent: wait for input.
  std::optional<std::chrono::milliseconds> repaint_after;

  void request_repaint_after(std::chrono::milliseconds delay) {
    if (!repaint_after || delay < *repaint_after) repaint_after = delay;
  }
};

// Whatever the window drives once per frame, between the toolkit's frame start and render.
class FrameDriven {
 public:
  virtual ~FrameDriven() = default;
  virtual void update(Frame& frame) = 0;
};

}  // namespace quorbel
