/*
 * Wires the signaling service, two UDP ports, a 100 ms tick and SIGINT/SIGTERM handling around one
 * ServerCore on a single-threaded asio loop. Loop events call the core under core_mutex_ and then
 * send its outbox at once. The relay port's thread holds the same mutex for a whole batch, from
 * batch_begin to batch_done, then posts its outbox to the loop for sending. bind must succeed
 * before run, which blocks until a signal stops the loop.
 */
#include "server.h"

#include <array>
#include <csignal>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core.h"
#include "log.h"
#include "signaling.h"
#include "udp_port.h"

namespace quorbel::server {

namespace asio = boost::asio;

namespace {
// Deadlines (probe window, relay expiry) are checked this often.
constexpr std::chrono::milliseconds kTickInterval{100};
// Sockets beyond the connection limit that may still be greeted and refused.
constexpr std::size_t kRefusalSockets = 256;
}  // namespace

// Everything runs on the event loop thread except the relay port, which has a
// thread of its own; the core is shared under one mutex, taken once per batch.
class Server::Impl : public SignalingEvents, public DatagramEvents {
 public:
  explicit Impl(const ServerOptions& options)
      : options_(options),
        core_(options.core),
        signaling_(io_, *this,
                   SignalingLimits{options.frame_timeout, options.core.max_connections + kRefusalSockets}),
        relay_port_(io_, UdpPort::Relay, *this),
        alt_port_(io_, UdpPort::Alt, *this),
        tick_(io_),
        signals_(io_, SIGINT, SIGTERM) {}

  Result<void> bind() {
    const SocketAddr& listen = options_.listen;
    if (auto r = signaling_.listen(listen); !r) return r.error().prefixed("Failed to listen on TCP " + listen.to_string() + ": ");
    const SocketAddr relay = listen.with_port(static_cast<uint16_t>(listen.port() + 1));
    // The UDP ports follow the TCP port; the option parser keeps PORT+2 within 65535.
    if (auto r = relay_port_.bind(relay); !r) return r.error().prefixed("Failed to bind UDP " + relay.to_string() + ": ");
    const SocketAddr alt = listen.with_port(static_cast<uint16_t>(listen.port() + 2));
    if (auto r = alt_port_.bind(alt); !r) return r.error().prefixed("Failed to bind UDP " + alt.to_string() + ": ");
    return {};
  }

  void run() {
    // The relay port runs on its own thread, so its batches compete for core_mutex_ with loop
    // events; the alt port's batches run on the loop itself.
    relay_port_.start_on_thread();
    alt_port_.start_on_loop();
    schedule_tick();
    signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      log_line(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
      // Cancelling the tick delivers an error code to its wait, which then does not reschedule;
      // io_.stop makes run return.
      signaling_.stop();
      relay_port_.stop();
      alt_port_.stop();
      tick_.cancel();
      io_.stop();
    });
    const SocketAddr& listen = options_.listen;
    log_line("listening on " + listen.to_string() + " (TCP), UDP ports " + std::to_string(listen.port() + 1) +
             " and " + std::to_string(listen.port() + 2) + (options_.core.force_relay ? ", relay forced" : ""));
    io_.run();
  }

  // ---- SignalingEvents ----
  void connection_opened(ConnId conn, const SocketAddr& peer) override {
    with_core([&] { core_.on_connect(conn, peer, Clock::now(), outbox_); });
  }

  void frame_received(ConnId conn, std::span<const uint8_t> body) override {
    auto msg = proto::decode_client_msg(body);
    with_core([&] {
      if (msg) core_.on_message(conn, *msg, Clock::now(), outbox_);
      else core_.on_invalid_message(conn, msg.error_text(), outbox_);
    });
  }

  void connection_closed(ConnId conn, std::string_view reason) override {
    with_core([&] { core_.on_disconnect(conn, reason, outbox_); });
  }

  // ---- DatagramEvents ----
  void batch_begin(UdpPort port) override {
    // Locked here and released only in batch_done, so every datagram_received call in the batch
    // runs under the lock.
    core_mutex_.lock();
    // One clock reading per batch is precise enough for rates and expiry.
    batches_[static_cast<std::size_t>(port)].now = Clock::now();
  }

  const SocketAddr* datagram_received(UdpPort port, const SocketAddr& from, std::span<const uint8_t> bytes) override {
    Batch& batch = batches_[static_cast<std::size_t>(port)];
    return core_.on_datagram(port, from, bytes, batch.now, batch.out);
  }

  void batch_done(UdpPort port) override {
    Batch& batch = batches_[static_cast<std::size_t>(port)];
    if (batch.out.empty()) {
      core_mutex_.unlock();
      return;
    }
    // The outbox is moved out and cleared while still locked, so the next batch starts empty; it
    // is sent only after unlocking.
    Outbox out = std::move(batch.out);
    batch.out.clear();
    core_mutex_.unlock();
    // Connections belong to the event loop.
    asio::post(io_, [this, out = std::move(out)]() mutable { dispatch(out); });
  }

 private:
  struct Batch {
    TimePoint now{};
    Outbox out;
  };

  // A core call from the event loop, then its results sent out.
  template <typename F>
  void with_core(F&& call) {
    {
      std::lock_guard lock(core_mutex_);
      call();
    }
    // Dispatch runs outside the lock. outbox_ is touched only on the loop thread, so it needs no
    // lock of its own.
    dispatch(outbox_);
  }

  void schedule_tick() {
    tick_.expires_after(kTickInterval);
    tick_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      with_core([&] { core_.on_tick(Clock::now(), outbox_); });
      // Rescheduled after each tick finishes, so ticks are at least 100 ms apart rather than on a
      // fixed rate.
      schedule_tick();
    });
  }

  void dispatch(Outbox& out) {
    // Messages go out before closes, so a close still flushes a reply from the same event. The
    // outbox is cleared afterwards for reuse.
    for (auto& message : out.messages) signaling_.send(message.conn, proto::encode_frame(message.msg));
    for (ConnId conn : out.closes) signaling_.close_after_flush(conn);
    for (const auto& line : out.log) log_line(line);
    out.clear();
  }

  ServerOptions options_;
  // Declared before the services and the timer, which are constructed with it; the concurrency
  // hint of 1 matches the single loop thread.
  asio::io_context io_{1};
  std::mutex core_mutex_;
  ServerCore core_;
  Outbox outbox_;  // the event loop's
  SignalingService signaling_;
  UdpBatchPort relay_port_;
  UdpBatchPort alt_port_;
  asio::steady_timer tick_;
  asio::signal_set signals_;
  std::array<Batch, 2> batches_;  // by UdpPort, used under core_mutex_
};

Result<std::unique_ptr<Server>> Server::bind(const ServerOptions& options) {
  auto impl = std::make_unique<Impl>(options);
  // A failed bind destroys the Impl and its sockets before the error is returned.
  if (auto r = impl->bind(); !r) return r.error();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the deleter of unique_ptr requires.
Server::~Server() = default;

void Server::run() { impl_->run(); }

}  // namespace quorbel::server
