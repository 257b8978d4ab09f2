// One UDP port of the server, read and written in batches (recvmmsg and
// sendmmsg) so the relay keeps up at high packet rates with few system calls.
#pragma once

#include <memory>
#include <span>

#include <boost/asio/io_context.hpp>

#include "common/result.h"
#include "common/socket.h"
#include "core.h"

namespace quorbel::server {

// Calls for one batch come as batch_begin, datagram_received for each
// datagram, batch_done; on the thread that reads the port.
class DatagramEvents {
 public:
  virtual ~DatagramEvents() = default;
  virtual void batch_begin(UdpPort port) = 0;
  // Where to forward the datagram unchanged (from this port), or nullptr.
  virtual const SocketAddr* datagram_received(UdpPort port, const SocketAddr& from,
                                              std::span<const uint8_t> bytes) = 0;
  // The batch's forwards are sent after this returns.
  virtual void batch_done(UdpPort port) = 0;
};

class UdpBatchPort {
 public:
  UdpBatchPort(boost::asio::io_context& io, UdpPort port, DatagramEvents& events);
  ~UdpBatchPort();
  UdpBatchPort(const UdpBatchPort&) = delete;
  UdpBatchPort& operator=(const UdpBatchPort&) = delete;

  Result<void> bind(const SocketAddr& addr);
  // Reads whenever the event loop sees the socket readable: for a port with little traffic.
  void start_on_loop();
  // Reads on a thread of its own, blocked in recvmmsg between batches: two
  // system calls per batch however the packets arrive. For the relay port.
  void start_on_thread();
  // Stops reading; joins the port's thread, if any.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbel::server
