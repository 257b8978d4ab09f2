/*
 * Implements the fixture's helpers: a polling gate, a scripted establishment whose call log and
 * finish count live in shared state, loopback UDP and TCP endpoints, and the AppTest steps that
 * start the app, run frames and enter a session. Each attempt runs the behaviour current when it
 * starts and is counted finished however it returns, which TearDown checks after the app is
 * dropped.
 */
#include "app_fixture.h"

#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace quorbel::testing {

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    opened_ = true;
  }
  opened_cv_.notify_all();
}

bool Gate::wait(const Cell<bool>& keep_going) const {
  // Bounded, so a test that goes wrong fails instead of hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::unique_lock lock(mutex_);
  while (!opened_) {
    if (!keep_going->load() || std::chrono::steady_clock::now() > give_up) return false;
    // Polls in 1 ms steps because keep_going is a cell that signals nothing, so a cancel is
    // noticed within about a millisecond.
    opened_cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

// The default fails every attempt, so a test that sets no behaviour sees an error rather than a
// hang.
ScriptedEstablishment::ScriptedEstablishment() : state_(std::make_shared<State>()) {
  state_->behaviour = [](Cell<bool>, Sender<NatStatus>&) -> Result<ConnectionResult> {
    return make_error("no behaviour given");
  };
}

EstablishFunction ScriptedEstablishment::function() const {
  // Captures the state by shared pointer, so attempt threads that outlive the fixture still find
  // it.
  return [state = state_](std::string server_addr, bool is_host, std::optional<std::string> room_code,
                          Cell<bool> keep_going, Sender<NatStatus> status) {
    Behaviour behaviour;
    {
      std::lock_guard lock(state->mutex);
      state->calls.push_back(Call{std::move(server_addr), is_host, std::move(room_code)});
      // Copied under the lock and run without it, so a behaviour may block while set_behaviour
      // replaces it for later attempts only.
      behaviour = state->behaviour;
    }
    state->changed.notify_all();
    // Its destructor counts the attempt even when the behaviour throws, as in the panic test.
    struct Finish {
      std::shared_ptr<State> state;
      ~Finish() {
        {
          std::lock_guard lock(state->mutex);
          ++state->finished;
        }
        state->changed.notify_all();
      }
    } finish{state};
    return behaviour(std::move(keep_going), status);
  };
}

void ScriptedEstablishment::set_behaviour(Behaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->behaviour = std::move(behaviour);
}

std::vector<ScriptedEstablishment::Call> ScriptedEstablishment::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<ScriptedEstablishment::Call> ScriptedEstablishment::wait_for_calls(std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  // After 5 s this returns the calls so far, which may be fewer than count.
  state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state_->calls.size() >= count; });
  return state_->calls;
}

bool ScriptedEstablishment::all_finished(std::chrono::milliseconds within) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, within, [&] { return state_->finished == state_->calls.size(); });
}

LoopbackResult loopback_result(const std::string& room_code, bool direct) {
  auto peer = UdpSocket::bind(SocketAddr::loopback(0));
  auto mine = UdpSocket::bind(SocketAddr::loopback(0));
  if (!peer || !mine) throw std::runtime_error("cannot bind loopback sockets");
  const SocketAddr peer_addr = *peer->local_addr();
  const SocketAddr my_addr = *mine->local_addr();
  (void)peer->connect(my_addr);
  (void)mine->connect(peer_addr);
  (void)mine->set_read_timeout(std::chrono::milliseconds(100));
  (void)peer->set_read_timeout(std::chrono::milliseconds(100));
  // The test keeps the peer end; the connected socket goes into the result.
  LoopbackResult loopback{std::move(*peer), ConnectionResult{}};
  loopback.result.room_code = room_code;
  loopback.result.socket = std::move(*mine);
  loopback.result.direct = direct;
  return loopback;
}

TcpListenerForTest TcpListenerForTest::open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const SocketAddr any_port = SocketAddr::loopback(0);
  // Port 0 lets the system pick a free port, which address() reads back.
  if (fd < 0 || ::bind(fd, any_port.raw(), any_port.raw_len()) != 0 || ::listen(fd, 4) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  return TcpListenerForTest(fd);
}

TcpListenerForTest::~TcpListenerForTest() {
  if (fd_ >= 0) ::close(fd_);
}

SocketAddr TcpListenerForTest::address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
  return *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
}

TcpStream TcpListenerForTest::accept() {
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) throw std::runtime_error("accept failed");
  return TcpStream(fd);
}

void AppTest::TearDown() {
  // Dropping the app first cancels its attempts, so the count then shows whether each one honoured
  // its cancel.
  app.reset();
  EXPECT_TRUE(establishment.all_finished()) << "an attempt did not end after its cancel";
}

void AppTest::store_settings(const std::function<void(Settings&)>& change) {
  Settings settings = Settings::load();
  change(settings);
  settings.save();
}

void AppTest::start_app() {
  AppEnvironment env = test_environment(host, clock, calls, ui.fonts());
  env.establish = establishment.function();
  app = std::make_unique<QuorbelApp>(std::move(env));
  frame();
}

bool AppTest::frames_until(const std::function<bool()>& done) {
  // 5000 frames with a 1 ms sleep each bound the wait to at least 5 s.
  for (int i = 0; i < 5000; ++i) {
    frame();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

UdpSocket& AppTest::enter_session(RoomMode mode, const std::string& room_code, bool direct) {
  // Shared so the copyable behaviour can move the result out once, while the peer end stays here
  // for the test.
  auto loopback = std::make_shared<LoopbackResult>(loopback_result(room_code, direct));
  establishment.set_behaviour([loopback](Cell<bool>, Sender<NatStatus>&) -> Result<ConnectionResult> {
    return std::move(loopback->result);
  });
  if (mode == RoomMode::Join) {
    click("Join");
    type(room_code);
  }
  click("Connect");
  if (!frames_until([&] { return app->phase == ConnectionPhase::InSession; })) {
    throw std::runtime_error("the session did not start");
  }
  frame();
  // A deque keeps earlier references valid as more peers are added.
  peers.push_back(std::move(loopback->peer));
  return peers.back();
}

}  // namespace quorbel::testing
