// Prints where the desktop program draws the controls that the end-to-end
// script clicks, found by running the real screens headless at the window's
// size: "<name> <x> <y>" per line, in window coordinates.
#include <cstdio>
#include <string>

#include "app_fixture.h"

namespace quorbel::testing {
namespace {

class Probe : public AppTest {
 public:
  // Empty because nothing runs this as a test; main calls run directly.
  void TestBody() override {}

  void print(const char* name, ImVec2 at) { std::printf("%s %d %d\n", name, static_cast<int>(at.x), static_cast<int>(at.y)); }
  // Throws when the text is not drawn, so main exits with status 1 instead of printing a position
  // the script would click wrongly.
  void print(const char* name, const std::string& text) {
    auto drawn = ui.find(text);
    if (!drawn) throw std::runtime_error("not on screen: " + text);
    print(name, drawn->centre());
  }

  void run(std::size_t room_code_length) {
    start_app();
    print("gear", "\u2699");
    print("join", "Join");
    print("host", "Host");
    print("connect", "Connect");
    click("Join");
    // The room code field has no text of its own. Its point is taken 40 px right of the label's
    // right edge, on the label's centre line.
    print("room_code_field", ImVec2(ui.find("Room code:")->max.x + 40, ui.find("Room code:")->centre().y));
    click("Host");

    click("\u2699");
    print("dark_mode", "Dark mode");
    print("done", "Done");
    click("Done");

    // The code's drawn width depends on the length given on the command line, so the copy button
    // position below matches the code the script will see.
    const std::string code(room_code_length, 'w');
    auto release = std::make_shared<Gate>();
    // Reports that it is waiting with this code, then blocks until the gate opens or keep_going
    // ends. It then fails, so Cancel returns home.
    establishment.set_behaviour([code, release](Cell<bool> keep_going, Sender<NatStatus>& status) -> Result<ConnectionResult> {
      status.send(nat::WaitingForPeer{code});
      release->wait(keep_going);
      return make_error("Cancelled");
    });
    click("Connect");
    frames_until([&] { return shows("Waiting for peer..."); });
    const auto drawn_code = ui.find(code);
    // The copy button sits 14 px right of the drawn code.
    print("copy_room_code", ImVec2(drawn_code->max.x + 14, drawn_code->centre().y));
    print("cancel", "Cancel");
    click("Cancel");

    // Set both on disk and in memory, so Record writes under the test home.
    store_settings([&](Settings& s) { s.recordings_folder = home.path() / "takes"; });
    app->settings.recordings_folder = home.path() / "takes";
    enter_session(RoomMode::Host, code);
    print("record", "Record");
    print("disconnect", "Disconnect");
    click("Record");
    print("stop_recording", "Stop Recording");
    print("disconnect_recording", "Disconnect");
    click("Disconnect");
    app.reset();
  }
};

}  // namespace
}  // namespace quorbel::testing

int main(int argc, char** argv) {
  const std::size_t room_code_length = argc > 1 ? std::stoul(argv[1]) : 6;
  try {
    quorbel::testing::Probe probe;
    probe.run(room_code_length);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "layout probe: %s\n", error.what());
    return 1;
  }
  return 0;
}
