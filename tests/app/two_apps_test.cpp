// Two applications in one process meet through a real quorbel-server on
// 127.0.0.1 with the real connection establishment, and play to each other on
// virtual devices.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "app_fixture.h"
#include "session/session.h"

// `environ` is handed to `posix_spawn` so the server starts with the test's own environment.
extern char** environ;

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;

// A quorbel-server process on 127.0.0.1, stopped with the object.
class ServerProcess {
 public:
  // The path comes from the `QUORBEL_BUILD_DIR` definition. When nothing answers there, the
  // constructor leaves the object not running and the test skips.
  static std::string binary() { return std::string(QUORBEL_BUILD_DIR) + "/quorbel-server"; }

  ServerProcess() {
    // Makes up to ten attempts and stops at the first that sets a positive `pid_`. Each attempt
    // probes a fresh port, so a port taken between probing and binding costs only one try.
    for (int attempt = 0; attempt < 10 && pid_ <= 0; ++attempt) start();
  }
  // SIGTERM and then `waitpid` stop and reap the child. When no attempt succeeded, `pid_` is still
  // -1 and nothing is signalled.
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Picks a port, spawns the server with its output sent to /dev/null, then polls up to 200 times.
  // Each poll first checks whether the child has exited, then tries a connect of up to 100 ms.
  // Only a successful connect records the pid. If time runs out, the child is killed and reaped,
  // so a failed attempt leaves no process behind.
  void start() {
    {
      TcpListenerForTest probe = TcpListenerForTest::open();  // a free port, given back at once
      port_ = probe.address().port();
    }
    std::vector<std::string> args{binary(), "--listen", addr()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // A failed spawn returns before any polling, which leaves `pid_` at -1.
    const int spawned = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) return;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // could not bind
      if (TcpStream::connect(*SocketAddr::parse(addr()), 100ms).ok()) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // Stays -1 until a connect to the spawned server succeeds; `running()` and the destructor both
  // test it.
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// One application with its own virtual microphone at the given amplitude and speakers named after
// it. Its version check is pointed at the test server, and one frame is drawn in the constructor
// so the first screen exists before any click.
struct Side {
  Side(const std::string& input_name, float amplitude, ManualClock& clock, DesktopCalls& calls,
       const std::string& server, ImFontAtlas* atlas)
      : host({virtual_input(input_name, amplitude), virtual_output("Speakers " + input_name)}),
        ui(ImVec2(500, 450), atlas) {
    AppEnvironment env = test_environment(host, clock, calls, ui.fonts());
    // `server` is captured by value because the callback outlives the constructor's reference
    // argument.
    env.start_update_check = [server](SharedSlot<VersionCheckStatus> status) {
      status->set(check_latest_version(server));
    };
    app = std::make_unique<QuorbelApp>(std::move(env));
    ui.frame(*app);
  }
  void frame() { ui.frame(*app); }

  ChangeableHost host;
  HeadlessUi ui;
  std::unique_ptr<QuorbelApp> app;
};

TEST(TwoApps, HostAndJoinerMeetThroughTheServerAndRecordEachOther) {
  ServerProcess server;
  if (!server.running()) GTEST_SKIP() << "quorbel-server is not built: " << ServerProcess::binary();
  TemporaryHome home;
  // Saved before either Side is built, so the server address is in place when the apps start.
  Settings stored = Settings::load();
  stored.server_addr = server.addr();
  stored.save();
  ManualClock clock;
  DesktopCalls calls;
  HeadlessUi shared_fonts;
  Side host("Host mic", 0.2f, clock, calls, server.addr(), shared_fonts.atlas());
  Side joiner("Joiner mic", 0.1f, clock, calls, server.addr(), shared_fonts.atlas());
  host.app->settings.recordings_folder = home.path() / "host-takes";
  joiner.app->settings.recordings_folder = home.path() / "joiner-takes";

  // Frames both apps alternately, because each advances only while framed. Up to 3000 rounds with
  // a 5 ms sleep gives at least 15 s before it returns false.
  const auto both_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      host.frame();
      joiner.frame();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  EXPECT_TRUE(host.ui.shows("\u2714 Up to date (v1.0.0)"));

  host.ui.click(*host.app, "Connect");
  ASSERT_TRUE(both_until([&] { return host.ui.shows("Waiting for peer..."); }));
  std::optional<DrawnText> code;
  // The room code is taken as the last text the host drew in the monospace font.
  for (const DrawnText& text : host.ui.texts()) {
    if (text.font == host.ui.fonts().monospace) code = text;
  }
  ASSERT_TRUE(code);

  joiner.ui.click(*joiner.app, "Join");
  joiner.ui.type(*joiner.app, code->text);
  joiner.ui.click(*joiner.app, "Connect");
  ASSERT_TRUE(both_until([&] {
    // On failure, both apps' error messages are streamed so the cause shows in the test output.
    return host.app->phase == ConnectionPhase::InSession && joiner.app->phase == ConnectionPhase::InSession;
  })) << (host.app->error_message ? *host.app->error_message : "")
      << (joiner.app->error_message ? *joiner.app->error_message : "");
  EXPECT_EQ(host.app->room_code, code->text);
  EXPECT_EQ(joiner.app->room_code, code->text);
  ASSERT_TRUE(both_until([&] {
    return host.ui.shows("Connected (Direct)") && joiner.ui.shows("Connected (Direct)");
  }));

  // Each hears the other: the remote meters move.
  ASSERT_TRUE(both_until([&] {
    // Each threshold lies below the amplitude of the other side's microphone: the joiner's 0.1 for
    // the host's meter and the host's 0.2 for the joiner's.
    return host.app->session->state().remote_level->load() > 0.05f &&
           joiner.app->session->state().remote_level->load() > 0.02f;
  }));

  host.ui.click(*host.app, "Record");
  joiner.ui.click(*joiner.app, "Record");
  ASSERT_TRUE(both_until([&] {
    return host.ui.shows("\u2714 Both users are recording") && joiner.ui.shows("\u2714 Both users are recording");
  }));
  const auto recorded_from = std::chrono::steady_clock::now();
  // The result is ignored; this only keeps both apps framing for about 300 ms so each take holds
  // some audio.
  both_until([&] { return std::chrono::steady_clock::now() - recorded_from > 300ms; });
  EXPECT_TRUE(host.ui.shows("Play Sync Tone"));
  EXPECT_FALSE(joiner.ui.shows("Play Sync Tone"));
  host.ui.click(*host.app, "Stop Recording");
  // Stopping on the host side must show up as a warning on the joiner's screen.
  ASSERT_TRUE(both_until([&] { return joiner.ui.shows("\u26A0 Remote user is not recording"); }));
  host.ui.click(*host.app, "Disconnect");
  ASSERT_TRUE(both_until([&] { return joiner.ui.shows("Connection lost"); }));
  joiner.ui.click(*joiner.app, "Disconnect");
  EXPECT_TRUE(host.ui.shows("Connect"));
  EXPECT_TRUE(joiner.ui.shows("Connect"));

  // Both folders are expected to hold a take with the same name, beginning with the room code.
  const std::string name = code->text + "_Oct-09-2025_1-07pm-utc.wav";
  for (const auto& folder : {home.path() / "host-takes", home.path() / "joiner-takes"}) {
    ASSERT_TRUE(std::filesystem::exists(folder / name)) << folder;
    EXPECT_GT(std::filesystem::file_size(folder / name), 68u) << folder;
  }
}

}  // namespace
}  // namespace quorbel::testing
