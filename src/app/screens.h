// Each part of the window as a plain function of the application state, drawn
// into the current toolkit window during QuorbelApp::update.
#pragma once

#include "app/frame.h"
#include "app/quorbel_app.h"

namespace quorbel {

// Bottom bar: the hover help of the previous frame and the program version.
void status_bar(QuorbelApp& app);
// "quorbel" and the settings button.
void header_row(QuorbelApp& app);

// Idle: Host or Join, Connect with its checks, the last error, the update check.
void home_screen(QuorbelApp& app);
// Connecting: progress, the room code to pass on, Cancel.
void connecting_screen(QuorbelApp& app);
// InSession: the running session's state and controls.
void session_screen(QuorbelApp& app, Frame& frame);
// Over any phase: devices, server, recordings folder, jitter buffer, theme.
void settings_panel(QuorbelApp& app, Frame& frame);

// Connect pressed (click or Enter): clears the error line, runs the checks in
// order and starts an attempt when all pass.
void press_connect(QuorbelApp& app);

}  // namespace quorbel
