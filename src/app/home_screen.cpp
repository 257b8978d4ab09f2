// The home screen (Host or Join, Connect) and the connecting screen.
#include <type_traits>
#include <variant>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/display_text.h"
#include "app/screens.h"
#include "app/theme.h"
#include "app/widgets.h"
#include "common/build_config.h"

namespace quorbel {
namespace {

constexpr float kRoomCodeFieldWidth = 200.0f;

// Merges the lambdas into one visitor, so `std::visit` calls the lambda whose parameter matches
// the alternative the variant currently holds.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void update_line(QuorbelApp& app) {
  // The status is read anew each frame, so this line follows the check from `Checking` to its
  // result with no other notification.
  const VersionCheckStatus status = app.version_status->get();
  add_space(15);
  std::visit(Overloaded{
                 [](const version_check::Checking&) {
                   coloured_text(colours::kUpdateNeutral, "Checking for updates...");
                 },
                 [&](const version_check::UpToDate&) {
                   coloured_text(colours::kUpToDate.in(app.dark_theme_shown),
                                 std::string("\u2714 Up to date (v") + kProgramVersion + ")");
                 },
                 [&](const version_check::UpdateAvailable& update) {
                   coloured_text(colours::kNewerVersion.in(app.dark_theme_shown),
                                 "\u26A0 A newer version (v" + displayable(update.version) +
                                     ") is available");
                   const std::string link = std::string("Download at ") + kWebsiteDomain;
                   // The link opens through `env.open_web_address`, which holds the desktop opener
                   // unless the environment supplied its own.
                   if (hyperlink(link.c_str())) app.env.open_web_address(kWebsite);
                 },
                 [](const version_check::Failed&) {
                   coloured_text(colours::kUpdateNeutral, "Could not check for updates");
                 },
             },
             status);
}

}  // namespace

void press_connect(QuorbelApp& app) {
  // The old error is cleared first, so a successful start shows no stale message. Only the first
  // failing check's message is set, in the order below.
  app.error_message.reset();
  if (app.settings.server_addr.empty()) {
    app.error_message = "Server address not configured. Set it in Settings.";
  } else if (app.input_devices.empty()) {
    app.error_message = "No input devices found";
  } else if (app.output_devices.empty()) {
    app.error_message = "No output devices found";
  } else if (app.mode == RoomMode::Join && trim_white_space(app.room_code_input).empty()) {
    app.error_message = "Enter a room code";
  } else {
    app.start_connecting();
  }
}

void home_screen(QuorbelApp& app) {
  add_space(10);
  // The mode from before the radio buttons lets focus be requested only on the frame that switches
  // from Host to Join.
  const RoomMode before = app.mode;
  if (ImGui::RadioButton("Host", app.mode == RoomMode::Host)) app.mode = RoomMode::Host;
  help_on_hover(app.help_text, "Choose whether to create a new room or join an existing one");
  ImGui::SameLine();
  if (ImGui::RadioButton("Join", app.mode == RoomMode::Join)) app.mode = RoomMode::Join;
  help_on_hover(app.help_text, "Choose whether to create a new room or join an existing one");
  if (before == RoomMode::Host && app.mode == RoomMode::Join) app.focus_room_code = true;
  add_space(5);

  if (app.mode == RoomMode::Join) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Room code:");
    ImGui::SameLine();
    if (app.focus_room_code) {
      // Aims at the next widget, the room code field. The flag is cleared so focus is not forced
      // back onto the field on every later frame.
      ImGui::SetKeyboardFocusHere();
      app.focus_room_code = false;
    }
    ImGui::SetNextItemWidth(kRoomCodeFieldWidth);
    ImGui::InputText("##room_code", &app.room_code_input);
    help_on_hover(app.help_text, "Enter the room code shared by the host");
  } else {
    app.focus_room_code = false;
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("A room code will be generated for you to share.");
  }
  add_space(10);

  const bool clicked = ImGui::Button("Connect");
  help_on_hover(app.help_text, "Connect to the session");
  // Enter runs the same checks as a click on Connect.
  if (clicked || enter_pressed()) press_connect(app);

  if (app.error_message) {
    add_space(5);
    coloured_text(colours::kError, *app.error_message);
  }
  update_line(app);
}

void connecting_screen(QuorbelApp& app) {
  add_space(10);
  const std::optional<NatStatus> status = app.nat_status->get();
  // With no status yet in this attempt's slot, a generic line is shown until the worker publishes
  // one.
  if (!status) {
    ImGui::TextUnformatted("Connecting...");
  } else {
    std::visit(Overloaded{
                   [](const nat::ConnectingToServer&) { ImGui::TextUnformatted("Connecting to server..."); },
                   [&](const nat::WaitingForPeer& waiting) {
                     ImGui::TextUnformatted("Waiting for peer...");
                     add_space(5);
                     ImGui::AlignTextToFramePadding();
                     ImGui::TextUnformatted("Room code:");
                     ImGui::SameLine();
                     ImGui::PushFont(app.env.fonts.monospace);
                     ImGui::TextUnformatted(displayable(waiting.room_code).c_str());
                     ImGui::PopFont();
                     ImGui::SameLine();
                     if (copy_icon_button("##copy_room_code")) {
                       // Copies the raw room code, not the `displayable` form drawn beside the
                       // button.
                       ImGui::SetClipboardText(waiting.room_code.c_str());
                     }
                     help_on_hover(app.help_text, "Copy room code to clipboard");
                   },
                   [](const nat::EstablishingDirect&) {
                     ImGui::TextUnformatted("Establishing direct connection...");
                   },
                   [](const nat::Connected&) { ImGui::TextUnformatted("Connecting..."); },
               },
               *status);
  }
  add_space(10);
  const bool cancel = ImGui::Button("Cancel");
  help_on_hover(app.help_text, "Cancel connection and return to the main screen");
  // Cancel is acted on only after every widget of this screen is drawn.
  if (cancel) app.cancel_connecting();
}

}  // namespace quorbel
