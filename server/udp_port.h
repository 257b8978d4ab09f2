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

class DatagramEvents {
 public:
  virtual ~DatagramEvents() = default;
  // Where to forward the datagram unchanged (from this port), or nullptr.
  virtual const SocketAddr* datagram_received(UdpPort port, const SocketAddr& from,
                                              std::span<const uint8_t> bytes) = 0;
  // After each drained batch, once its forwards are sent.
  virtual void batch_done() = 0;
};

class UdpBatchPort {
 public:
  UdpBatchPort(boost::asio::io_context& io, UdpPort port, DatagramEvents& events);
  ~UdpBatchPort();
  UdpBatchPort(const UdpBatchPort&) = delete;
  UdpBatchPort& operator=(const UdpBatchPort&) = delete;

  Result<void> bind(const SocketAddr& addr);
  void start();
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbel::server
