// TCP side of the server: accepts connections, cuts their bytes into frames,
// writes queued frames, and enforces the per-connection time limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/result.h"
#include "common/socket.h"

namespace quorbel::server {

using ConnId = uint64_t;

// What the signaling side reports; all calls come from the event loop thread.
class SignalingEvents {
 public:
  virtual ~SignalingEvents() = default;
  virtual void connection_opened(ConnId conn, const SocketAddr& peer) = 0;
  virtual void frame_received(ConnId conn, std::span<const uint8_t> body) = 0;
  // Never called from inside send() or close_after_flush().
  virtual void connection_closed(ConnId conn, std::string_view reason) = 0;
};

struct SignalingLimits {
  // Time for the first complete message, and for any frame once begun.
  std::chrono::milliseconds frame_timeout{30000};
  // Sockets held open at most; beyond it new connections are dropped unanswered.
  std::size_t max_sockets = 4096;
};

class SignalingService {
 public:
  SignalingService(boost::asio::io_context& io, SignalingEvents& events, SignalingLimits limits);
  ~SignalingService();
  SignalingService(const SignalingService&) = delete;
  SignalingService& operator=(const SignalingService&) = delete;

  Result<void> listen(const SocketAddr& addr);
  void send(ConnId conn, std::vector<uint8_t> frame);
  // Stops reading; closes once the queued frames are written (or a short grace time passed).
  void close_after_flush(ConnId conn);
  void stop();
  std::size_t open_sockets() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbel::server
