/*
 * Opens the GLFW window with an OpenGL context, sets up the toolkit on it, and runs the loop that
 * builds one frame per wake-up through the app's update. The loop sleeps until input arrives,
 * until the repaint time the last frame asked for, or until a termination signal. After any input
 * it polls a few frames without waiting. File-scope flags carry news from the GLFW callbacks and
 * the signal thread into the loop. The app is destroyed while the context still exists, before the
 * backends, the context and the window are torn down.
 */
#include "app/window_shell.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "common/threads.h"

namespace quorbel {
namespace {

// Hover, focus and click states need a few frames to settle after an event.
constexpr int kSettleFrames = 3;

// Holds the last GLFW error description, which fail prints when start-up goes wrong.
std::string g_glfw_error = "unknown window system error";
std::atomic<bool> g_input_arrived{false};
std::atomic<bool> g_close_requested{false};

// The error code is dropped; only the description is kept.
void remember_glfw_error(int, const char* description) { g_glfw_error = description; }

void note_input(GLFWwindow*) { g_input_arrived.store(true); }

// Callbacks installed before the toolkit's backend, which chains to them.
void install_input_watch(GLFWwindow* window) {
  // Every watched event only sets the flag, which restarts the settle count in the loop.
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { note_input(w); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { note_input(w); });
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { note_input(w); });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
  glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { note_input(w); });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { note_input(w); });
  glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { note_input(w); });
  // The refresh callback already takes just the window, so note_input fits it directly.
  glfwSetWindowRefreshCallback(window, note_input);
}

// SIGTERM and SIGINT close the window like its close button, so the settings and a
// running session are finished properly. The signals are taken by one thread.
class TerminationWatch {
 public:
  TerminationWatch() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    // The signals are blocked before the thread starts, and threads started after this point
    // inherit the mask. They then reach this process only through the sigwait below.
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = spawn_thread([this] {
      int signal = 0;
      while (sigwait(&signals_, &signal) == 0) {
        // The destructor sets stopping_ and then sends SIGTERM itself, so this wake-up ends the
        // thread instead of asking for a close.
        if (stopping_.load()) return;
        g_close_requested.store(true);
        // This wakes a glfwWaitEvents call so the loop sees the flag without waiting for input.
        glfwPostEmptyEvent();
      }
    });
  }
  ~TerminationWatch() {
    stopping_.store(true);
    // The signal is aimed at this thread, whose sigwait takes it.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t signals_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A stored size that is not a usable number falls back to the default.
int window_extent(float stored, float minimum, float fallback) {
  constexpr float kLargest = 16384.0f;
  if (!std::isfinite(stored)) stored = fallback;
  // NaN or infinity takes the fallback. A stored 90 with a minimum of 200 gives 200, and 20000
  // gives 16384.
  return static_cast<int>(std::lround(std::clamp(stored, minimum, kLargest)));
}

int fail(const std::string& reason) {
  std::fprintf(stderr, "Error: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int run_window(const WindowOptions& options, const AppCreator& create_app) {
  glfwSetErrorCallback(remember_glfw_error);
  if (!glfwInit()) return fail(g_glfw_error);

#ifdef __APPLE__
  const char* glsl_version = "#version 150";
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHintString(GLFW_COCOA_FRAME_NAME, options.app_name.c_str());
#else
  const char* glsl_version = "#version 130";
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_name.c_str());
#endif
  // Missing or broken stored sizes open the window at 500×450.
  const int width = window_extent(options.inner_width, options.min_inner_width, 500.0f);
  const int height = window_extent(options.inner_height, options.min_inner_height, 450.0f);
  GLFWwindow* window = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
  if (window == nullptr) {
    const std::string reason = g_glfw_error;
    glfwTerminate();
    return fail(reason);
  }
  // Only a minimum size is set; there is no maximum.
  glfwSetWindowSizeLimits(window, static_cast<int>(options.min_inner_width),
                          static_cast<int>(options.min_inner_height), GLFW_DONT_CARE, GLFW_DONT_CARE);
#ifndef __APPLE__
  glfwSetWindowIcon(window, 0, nullptr);  // no picture of its own
#endif
  glfwMakeContextCurrent(window);
  // Swaps wait for one display refresh.
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the toolkit keeps no state between runs
  const AppFonts fonts = add_app_fonts(*io.Fonts);
  install_input_watch(window);
  // With true, the backend installs its own callbacks and chains them to the ones installed just
  // before.
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init(glsl_version);

  {
    // The watch lives only in this block, so its thread is joined before the toolkit and window
    // are shut down.
    TerminationWatch termination;
    std::unique_ptr<FrameDriven> app = create_app(fonts);
    std::optional<std::chrono::milliseconds> repaint_after;
    int settle_frames = kSettleFrames;
    for (;;) {
      // The first frames, and the frames after each input, are polled without waiting so hover,
      // focus and click states can settle.
      if (settle_frames > 0) {
        glfwPollEvents();
        --settle_frames;
      } else if (repaint_after) {
        // The wait lasts at most the delay the previous frame asked for.
        glfwWaitEventsTimeout(std::chrono::duration<double>(*repaint_after).count());
      } else {
        glfwWaitEvents();
      }
      // exchange clears the flag, so each burst of input restarts the count once.
      if (g_input_arrived.exchange(false)) settle_frames = kSettleFrames;
      // This is checked after waking and before building a frame, so a close request draws nothing
      // more.
      if (glfwWindowShouldClose(window) || g_close_requested.load()) break;

      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      ImGui::NewFrame();
      Frame frame;
      int inner_width = 0;
      int inner_height = 0;
      glfwGetWindowSize(window, &inner_width, &inner_height);
      // A minimised window can report a size of 0, and then inner_size is left unset.
      if (inner_width > 0 && inner_height > 0) {
        frame.inner_size = WindowSize{static_cast<float>(inner_width), static_cast<float>(inner_height)};
      }
      app->update(frame);
      // Each frame's request replaces the previous one; no request means the next wait lasts until
      // an event.
      repaint_after = frame.repaint_after;
      ImGui::Render();

      int framebuffer_width = 0;
      int framebuffer_height = 0;
      glfwGetFramebufferSize(window, &framebuffer_width, &framebuffer_height);
      glViewport(0, 0, framebuffer_width, framebuffer_height);
      const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
      // The window is cleared to the theme's window background so uncovered areas match the theme.
      glClearColor(background.x, background.y, background.z, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window);
    }
    app.reset();  // writes pending settings and ends a running session
  }

  // Shutdown runs in the reverse order of set-up.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

}  // namespace quorbel
