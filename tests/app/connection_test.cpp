/*
 * Drives the connection screen through a scripted establishment: each test sets a behaviour,
 * clicks through the app and checks what is shown. Together they cover status display, cancelling,
 * stale statuses and results, errors and thrown exceptions, results arriving while settings are
 * open, lost devices and relayed sessions.
 */
#include <gtest/gtest.h>

#include <thread>

#include <imgui.h>

#include "app_fixture.h"
#include "session/session.h"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;

class Connection : public AppTest {};

TEST_F(Connection, ConnectingScreenFollowsTheStatusAndCopiesTheRoomCode) {
  // Four gates let the test release the attempt status by status; each wait returns false once the
  // app clears keep_going, which ends the attempt.
  auto step = std::make_shared<std::array<Gate, 4>>();
  establishment.set_behaviour([step](Cell<bool> keep_going, Sender<NatStatus>& status) -> Result<ConnectionResult> {
    status.send(nat::ConnectingToServer{});
    if (!(*step)[0].wait(keep_going)) return make_error("Cancelled");
    status.send(nat::WaitingForPeer{"ab12cd"});
    if (!(*step)[1].wait(keep_going)) return make_error("Cancelled");
    status.send(nat::EstablishingDirect{});
    if (!(*step)[2].wait(keep_going)) return make_error("Cancelled");
    status.send(nat::Connected{true});
    (*step)[3].wait(keep_going);
    return make_error("Cancelled");
  });
  start_app();
  click("Connect");
  ASSERT_TRUE(frames_until([&] { return shows("Connecting to server..."); }));
  (*step)[0].open();
  ASSERT_TRUE(frames_until([&] { return shows("Waiting for peer..."); }));
  const auto code = ui.find("ab12cd");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->font, ui.fonts().monospace);
  EXPECT_TRUE(shows("Room code:"));
  // The copy button sits right of the code and carries its help.
  const ImVec2 button(code->max.x + 14, code->centre().y);
  ui.move_to(*app, button);
  frame();
  EXPECT_TRUE(shows("Copy room code to clipboard"));
  ui.click_at(*app, button);
  EXPECT_STREQ(ImGui::GetClipboardText(), "ab12cd");
  (*step)[1].open();
  ASSERT_TRUE(frames_until([&] { return shows("Establishing direct connection..."); }));
  (*step)[2].open();
  ASSERT_TRUE(frames_until([&] { return shows("Connecting..."); }));
  EXPECT_EQ(ui.frame(*app).repaint_after, 100ms);
  click("Cancel");
  // Cancel returns to Idle within the clicked frame, while the attempt is still blocked on its
  // last gate.
  EXPECT_EQ(app->phase, ConnectionPhase::Idle);
}

TEST_F(Connection, CancelReturnsAtOnceAndTheAbandonedOutcomeIsNeverShown) {
  // Runs once with the abandoned attempt failing and once with it succeeding; neither outcome may
  // reach the app.
  for (bool abandoned_succeeds : {false, true}) {
    auto release = std::make_shared<Gate>();
    auto loopback = std::make_shared<LoopbackResult>(loopback_result("zz", true));
    establishment.set_behaviour([release, loopback, abandoned_succeeds](
                                    Cell<bool>, Sender<NatStatus>& status) -> Result<ConnectionResult> {
      status.send(nat::WaitingForPeer{"old"});
      // A fresh cell that stays true, so this attempt ignores the cancel until release opens.
      release->wait(make_cell<bool>(true));  // ignores the cancel for a while
      if (abandoned_succeeds) return std::move(loopback->result);
      return make_error("Timed out waiting for server response");
    });
    start_app();
    click("Connect");
    ASSERT_TRUE(frames_until([&] { return shows("Waiting for peer..."); }));
    click("Cancel");
    EXPECT_EQ(app->phase, ConnectionPhase::Idle);
    EXPECT_TRUE(shows("Connect"));
    EXPECT_FALSE(app->error_message);
    release->open();
    // Waits until the abandoned attempt has returned, so the frames below would see its outcome if
    // the app still took it.
    ASSERT_TRUE(establishment.all_finished());
    frames(5);
    EXPECT_EQ(app->phase, ConnectionPhase::Idle);
    EXPECT_FALSE(app->error_message);
    EXPECT_FALSE(shows("Timed out waiting for server response"));
  }
}

TEST_F(Connection, NewAttemptNeverShowsTheStatusOfAnAbandonedOne) {
  auto late = std::make_shared<Gate>();
  auto sent_late = std::make_shared<Gate>();
  establishment.set_behaviour([late, sent_late](Cell<bool>, Sender<NatStatus>& status) -> Result<ConnectionResult> {
    // Blocks on an always-true cell, so the status is sent only after this attempt was cancelled
    // and a second one started.
    late->wait(make_cell<bool>(true));
    status.send(nat::WaitingForPeer{"stale"});  // after its attempt was cancelled
    sent_late->open();
    return make_error("Cancelled");
  });
  start_app();
  click("Connect");
  click("Cancel");
  // Ensures the first attempt has already taken this behaviour before it is replaced.
  establishment.wait_for_calls(1);  // the first attempt runs its own behaviour
  auto second = std::make_shared<Gate>();
  establishment.set_behaviour([second](Cell<bool> keep_going, Sender<NatStatus>& status) -> Result<ConnectionResult> {
    status.send(nat::ConnectingToServer{});
    second->wait(keep_going);
    return make_error("Cancelled");
  });
  click("Connect");
  late->open();
  // Waits until the stale status was sent, so the frames below would show it if it reached the new
  // attempt's screen.
  sent_late->wait(make_cell<bool>(true));
  ASSERT_TRUE(frames_until([&] { return shows("Connecting to server..."); }));
  frames(20);
  EXPECT_FALSE(shows("stale"));
  EXPECT_TRUE(shows("Connecting to server..."));
  click("Cancel");
}

TEST_F(Connection, ErrorOfTheAttemptIsShownUnchangedAndAPanicIsNamed) {
  establishment.set_behaviour([](Cell<bool>, Sender<NatStatus>&) -> Result<ConnectionResult> {
    return make_error("Room not found: xyz");
  });
  start_app();
  click("Join");
  type("xyz");
  click("Connect");
  // The attempt fails at once; the app returns to Idle and the next frame shows the message as
  // given.
  ASSERT_TRUE(frames_until([&] { return app->phase == ConnectionPhase::Idle; }));
  frame();
  EXPECT_TRUE(shows("Room not found: xyz"));

  establishment.set_behaviour([](Cell<bool>, Sender<NatStatus>&) -> Result<ConnectionResult> {
    // Throws instead of returning; the finish count still rises, and the app must report a panic.
    throw std::runtime_error("boom");
  });
  click("Connect");
  EXPECT_FALSE(shows("Room not found: xyz"));  // cleared by the new Connect
  ASSERT_TRUE(frames_until([&] { return app->phase == ConnectionPhase::Idle; }));
  frame();
  EXPECT_TRUE(shows("Connection thread panicked"));
}

TEST_F(Connection, AttemptFinishedWhileSettingsAreOpenIsTakenAfterTheyClose) {
  auto finish = std::make_shared<Gate>();
  establishment.set_behaviour([finish](Cell<bool> keep_going, Sender<NatStatus>&) -> Result<ConnectionResult> {
    finish->wait(keep_going);
    return make_error("Peer did not arrive");
  });
  start_app();
  click("Connect");
  // Opens the settings screen.
  click("\u2699");
  ASSERT_TRUE(shows("Settings"));
  finish->open();
  ASSERT_TRUE(establishment.all_finished());
  frames(10);
  EXPECT_EQ(app->phase, ConnectionPhase::Connecting);  // nothing happens meanwhile
  EXPECT_FALSE(app->error_message);
  click("Done");
  // The frame of the click closed the settings; the next one polls the attempt.
  EXPECT_EQ(app->phase, ConnectionPhase::Idle);
  frame();
  EXPECT_TRUE(shows("Peer did not arrive"));
}

TEST_F(Connection, ResultWithoutDevicesAfterARescanIsDiscarded) {
  auto finish = std::make_shared<Gate>();
  auto loopback = std::make_shared<LoopbackResult>(loopback_result("r1", true));
  establishment.set_behaviour([finish, loopback](Cell<bool> keep_going, Sender<NatStatus>&) -> Result<ConnectionResult> {
    finish->wait(keep_going);
    return std::move(loopback->result);
  });
  start_app();
  click("Connect");
  click("\u2699");
  // The host now offers no output, so the rescan empties the output list before the result
  // arrives.
  host.replace({virtual_input("Mic")});
  ui.click_in_row(*app, "Rescan", "Output Device:");
  EXPECT_TRUE(app->output_devices.empty());
  click("Done");
  finish->open();
  // The result arrives after the settings closed, with no output device left.
  ASSERT_TRUE(frames_until([&] { return app->phase == ConnectionPhase::Idle; }));
  frame();
  // The successful result is dropped for lack of devices and no Session is created.
  EXPECT_TRUE(shows("No audio devices found"));
  EXPECT_FALSE(app->session);
}

TEST_F(Connection, RelayedResultStartsARelayedSessionAndClosesTheSignalingConnection) {
  auto listener = TcpListenerForTest::open();
  auto loopback = std::make_shared<LoopbackResult>(loopback_result("relay1", false));
  // Opens a real signaling connection whose server end the test keeps, to watch it close.
  auto signaling = TcpStream::connect(listener.address(), 1s);
  ASSERT_TRUE(signaling);
  TcpStream server_side = listener.accept();
  loopback->result.signaling = std::move(*signaling);
  establishment.set_behaviour([loopback](Cell<bool>, Sender<NatStatus>&) -> Result<ConnectionResult> {
    return std::move(loopback->result);
  });
  start_app();
  click("Connect");
  ASSERT_TRUE(frames_until([&] { return app->phase == ConnectionPhase::InSession; }));
  frame();
  ASSERT_TRUE(app->session);
  EXPECT_TRUE(app->session->relayed());
  EXPECT_TRUE(app->session->is_host());
  EXPECT_EQ(app->room_code, "relay1");
  EXPECT_FALSE(app->direct);
  EXPECT_TRUE(shows("Connected (Relayed)"));
  // The server sees the signaling connection end.
  (void)server_side.set_read_timeout(2s);
  uint8_t byte = 0;
  // A read of zero bytes is end of stream: the app closed its end.
  auto read = server_side.read_some(std::span(&byte, 1));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, 0u);
  // Every datagram of a relayed session carries the relay marker.
  uint8_t datagram[2048];
  // The peer end receives the session's first datagram within its 100 ms read timeout.
  auto got = loopback->peer.recv(datagram);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(datagram[0], 0x10);
}

}  // namespace
}  // namespace quorbel::testing
