/*
 * Runs the TCP signaling side on the shared event loop. The acceptor hands each socket to a
 * Connection, registered under a new id in connections_. The Connection reads into a fixed buffer,
 * lets FrameReader cut the bytes into frames and passes each frame to SignalingEvents. Outgoing
 * frames wait in a per-connection queue with one write in flight at a time. A single timer per
 * connection enforces the message deadlines and the flush grace. Every close goes through
 * finish(), which shuts the socket and posts connection_finished to the loop; that call erases the
 * map entry and reports connection_closed.
 */
#include "signaling.h"

#include <array>
#include <cstring>
#include <optional>
#include <deque>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "frame_reader.h"

namespace quorbel::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A client that does not read its few small messages is not a client.
constexpr std::size_t kMaxQueuedBytes = 256 * 1024;
// How long close_after_flush waits for queued writes before finish() is forced.
constexpr std::chrono::seconds kFlushGrace{5};
// Pause after a failed accept before the next async_accept.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// Copies the raw socket address bytes into the endpoint and sets its length to match, so the
// endpoint's family comes from the bytes themselves.
tcp::endpoint to_endpoint(const SocketAddr& addr) {
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), addr.raw(), addr.raw_len());
  endpoint.resize(addr.raw_len());
  return endpoint;
}

}  // namespace

class SignalingService::Impl {
 public:
  class Connection;

  Impl(asio::io_context& io, SignalingEvents& events, SignalingLimits limits)
      : io_(io), events_(events), limits_(limits), acceptor_(io), retry_timer_(io) {}

  Result<void> listen(const SocketAddr& addr);
  void accept();
  void on_accept(const error_code& ec, tcp::socket socket);
  void connection_finished(ConnId id, std::string reason);
  void stop();

  asio::io_context& io_;
  SignalingEvents& events_;
  SignalingLimits limits_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  // Ids start at 1 and only increase, so an id of a finished connection is not handed out again.
  ConnId next_id_ = 1;
  // Holds one reference to each live connection. The async handlers hold others, so a connection
  // outlives its erasure until its pending callbacks have run.
  std::unordered_map<ConnId, std::shared_ptr<Connection>> connections_;
  bool stopped_ = false;
};

class SignalingService::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& service, ConnId id, tcp::socket socket)
      : service_(service), id_(id), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void start() {
    // The first complete message must come within the frame timeout.
    arm_timer(service_.limits_.frame_timeout, "no complete message in time");
    read();
  }

  // The frame is counted before the limit check, so the frame that crosses the limit is what
  // closes the connection: 255 KiB queued plus a 2 KiB frame gives 257 KiB, which is over 256 KiB,
  // so finish. The writing_ check keeps a single async_write outstanding.
  void send(std::vector<uint8_t> frame) {
    if (closed_ || closing_) return;
    queued_bytes_ += frame.size();
    queue_.push_back(std::move(frame));
    if (queued_bytes_ > kMaxQueuedBytes) return finish("not reading its messages");
    if (!writing_) write_next();
  }

  // When a write is in flight, on_written finishes once the queue is empty and the timer forces it
  // after the grace time. Re-arming the timer replaces any pending frame deadline.
  void close_after_flush() {
    if (closed_ || closing_) return;
    closing_ = true;
    if (!writing_) return finish("closed by server");
    arm_timer(kFlushGrace, "closed by server");
  }

  // closed_ makes repeated calls harmless. The map entry stays until the posted call runs, so the
  // id remains findable but inert until then.
  void finish(std::string reason) {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Later, from the loop: the caller may be in the middle of dispatching.
    asio::post(service_.io_, [&service = service_, id = id_, reason = std::move(reason)]() mutable {
      service.connection_finished(id, std::move(reason));
    });
  }

 private:
  void read() {
    // The handler holds a shared_ptr to the Connection, keeping it alive while a read is pending
    // even if the map entry is gone.
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(const error_code& ec, std::size_t n) {
    // Once closing, further data is dropped and no new read is issued, which is how reading stops.
    if (closed_ || closing_) return;
    if (ec) return finish(ec == asio::error::eof ? "closed by peer" : "read error: " + ec.message());
    reader_.append(std::span(buffer_.data(), n));
    for (;;) {
      auto frame = reader_.next();
      if (!frame) return finish(frame.error_text());  // refused before its body is read
      // An empty frame means the reader needs more bytes.
      if (!*frame) break;
      if (!got_message_) {
        got_message_ = true;
        timer_.cancel();
        frame_timer_armed_ = false;
      }
      service_.events_.frame_received(id_, **frame);
      // The handler may have called send, close_after_flush or finish on this connection; nothing
      // more is dispatched if it did.
      if (closed_ || closing_) return;
    }
    // Before the first message the deadline armed in start() keeps running whatever arrives. With
    // a 30 s timeout, a client that sends nothing is closed after 30 s. After its first message it
    // may idle, but a frame left unfinished when a read ends must complete within 30 s.
    if (got_message_) {
      // A frame once begun must be finished in time; between frames the connection may idle.
      if (reader_.mid_frame() && !frame_timer_armed_) {
        frame_timer_armed_ = true;
        arm_timer(service_.limits_.frame_timeout, "frame left incomplete");
      } else if (!reader_.mid_frame() && frame_timer_armed_) {
        frame_timer_armed_ = false;
        timer_.cancel();
      }
    }
    read();
  }

  // The front frame stays in the queue until its write completes, because the buffer points into
  // it.
  void write_next() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_written(ec); });
  }

  // writing_ is cleared first so that a send() issued later starts a new write.
  void on_written(const error_code& ec) {
    writing_ = false;
    if (closed_) return;
    if (ec) return finish("write error: " + ec.message());
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
    if (!queue_.empty()) return write_next();
    if (closing_) finish("closed by server");
  }

  // expires_after cancels any pending wait, whose handler then sees an error and does nothing.
  // That is what lets one timer serve both deadlines and the flush grace.
  void arm_timer(std::chrono::steady_clock::duration after, const char* reason) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), reason](const error_code& ec) {
      if (!ec) self->finish(reason);
    });
  }

  Impl& service_;
  ConnId id_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::array<uint8_t, 1024> buffer_{};  // messages are small; a rare big one takes more reads
  FrameReader reader_;
  std::deque<std::vector<uint8_t>> queue_;
  std::size_t queued_bytes_ = 0;
  // True while an async_write is outstanding.
  bool writing_ = false;
  // Set by close_after_flush: no more reads or sends, only the queued writes.
  bool closing_ = false;
  bool closed_ = false;
  bool got_message_ = false;
  bool frame_timer_armed_ = false;
};

// Each step runs only if the previous one succeeded, and the error text is the first failure's
// message. On success, accepting starts at once.
Result<void> SignalingService::Impl::listen(const SocketAddr& addr) {
  const tcp::endpoint endpoint = to_endpoint(addr);
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_error(ec.message());
  accept();
  return {};
}

void SignalingService::Impl::accept() {
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void SignalingService::Impl::on_accept(const error_code& ec, tcp::socket socket) {
  // operation_aborted arrives when stop() closes the acceptor; accepting is not resumed.
  if (stopped_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or a similar passing shortage: pause instead of spinning.
    retry_timer_.expires_after(kAcceptRetryDelay);
    retry_timer_.async_wait([this](const error_code& wait_ec) {
      if (!wait_ec && !stopped_) accept();
    });
    return;
  }
  error_code peer_ec;
  const tcp::endpoint endpoint = socket.remote_endpoint(peer_ec);
  const auto peer = peer_ec ? std::nullopt : SocketAddr::from_sockaddr(endpoint.data(), endpoint.size());
  // An unreadable peer address or a full table closes the socket without any event. Finished
  // connections count against max_sockets until their posted connection_finished has run.
  if (!peer || connections_.size() >= limits_.max_sockets) {
    error_code ignored;
    socket.close(ignored);
  } else {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const ConnId id = next_id_++;
    auto conn = std::make_shared<Connection>(*this, id, std::move(socket));
    connections_.emplace(id, conn);
    // start() only arms the timer and issues a read, whose callbacks come later from the loop, so
    // connection_opened is reported before any frame_received.
    conn->start();
    events_.connection_opened(id, *peer);
  }
  // Re-arms accepting after both outcomes.
  accept();
}

void SignalingService::Impl::connection_finished(ConnId id, std::string reason) {
  // After stop() the map is already empty, so the posted calls from its finish() produce no
  // connection_closed.
  if (connections_.erase(id) == 0 || stopped_) return;
  events_.connection_closed(id, reason);
}

void SignalingService::Impl::stop() {
  stopped_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
  // The map is moved out before finishing, so connections_ is empty at once. Each connection lives
  // on through its pending handlers' references.
  auto open = std::move(connections_);
  for (auto& [id, conn] : open) conn->finish("server stopping");
}

SignalingService::SignalingService(asio::io_context& io, SignalingEvents& events, SignalingLimits limits)
    : impl_(std::make_unique<Impl>(io, events, limits)) {}

SignalingService::~SignalingService() = default;

Result<void> SignalingService::listen(const SocketAddr& addr) { return impl_->listen(addr); }

// Ids that are unknown or already erased are ignored silently.
void SignalingService::send(ConnId conn, std::vector<uint8_t> frame) {
  auto found = impl_->connections_.find(conn);
  if (found != impl_->connections_.end()) found->second->send(std::move(frame));
}

void SignalingService::close_after_flush(ConnId conn) {
  auto found = impl_->connections_.find(conn);
  if (found != impl_->connections_.end()) found->second->close_after_flush();
}

void SignalingService::stop() { impl_->stop(); }

// Counts map entries, including connections finished but not yet erased.
std::size_t SignalingService::open_sockets() const { return impl_->connections_.size(); }

}  // namespace quorbel::server
