// A test application on virtual devices in a private home folder, with a
// connection establishment the test steers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "app/quorbel_app.h"
#include "common/channel.h"
#include "common/socket.h"
#include "headless_helpers.h"
#include "settings/settings.h"

namespace quorbel::testing {

// Stays closed until the test opens it; a waiter gives up once its attempt is cancelled.
class Gate {
 public:
  void open();
  // True when opened, false when `keep_going` turned false first (or after 20 s).
  bool wait(const Cell<bool>& keep_going) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_cv_;
  bool opened_ = false;
};

// Stands in for establishment where the test needs to decide when and how an
// attempt ends; records every call.
class ScriptedEstablishment {
 public:
  using Behaviour = std::function<Result<ConnectionResult>(Cell<bool> keep_going, Sender<NatStatus>& status)>;
  struct Call {
    std::string server_addr;
    bool is_host;
    std::optional<std::string> room_code;
  };

  ScriptedEstablishment();
  EstablishFunction function() const;
  void set_behaviour(Behaviour behaviour);
  std::vector<Call> calls() const;
  // The calls once `count` attempts have started (their threads run on their own).
  std::vector<Call> wait_for_calls(std::size_t count) const;
  // Waits (bounded) until every started attempt has returned.
  bool all_finished(std::chrono::milliseconds within = std::chrono::seconds(5)) const;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Behaviour behaviour;
    std::vector<Call> calls;
    std::size_t finished = 0;
  };
  std::shared_ptr<State> state_;
};

// A UDP socket pair on 127.0.0.1: the result's socket is connected to `peer`,
// which never answers, so nothing but the test changes the Session's cells.
struct LoopbackResult {
  UdpSocket peer;
  ConnectionResult result;
};
LoopbackResult loopback_result(const std::string& room_code, bool direct);

// A TCP listener on 127.0.0.1 for a test's own end of a signaling connection.
class TcpListenerForTest {
 public:
  static TcpListenerForTest open();
  ~TcpListenerForTest();
  TcpListenerForTest(TcpListenerForTest&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SocketAddr address() const;
  TcpStream accept();

 private:
  explicit TcpListenerForTest(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class AppTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Stored settings that the application will load.
  void store_settings(const std::function<void(Settings&)>& change);
  void start_app();
  void frame() { ui.frame(*app); }
  void frames(int count) { ui.frames(*app, count); }
  void click(const std::string& text) { ui.click(*app, text); }
  void press(ImGuiKey key) { ui.press_key(*app, key); }
  void type(const std::string& text) { ui.type(*app, text); }
  bool shows(const std::string& text) const { return ui.shows(text); }
  // Runs frames until `done` holds (at most ~5 s of real time).
  bool frames_until(const std::function<bool()>& done);
  // Connects as host (or joiner with `code`) and runs frames until the session screen shows.
  // Returns the peer's end of the media path, kept open until the test ends.
  UdpSocket& enter_session(RoomMode mode, const std::string& room_code = "K7", bool direct = true);

  TemporaryHome home;
  ChangeableHost host{{virtual_input("Mic"), virtual_output("Speakers")}};
  ManualClock clock;
  DesktopCalls calls;
  HeadlessUi ui;
  ScriptedEstablishment establishment;
  std::unique_ptr<QuorbelApp> app;
  std::deque<UdpSocket> peers;  // stable references
};

}  // namespace quorbel::testing
