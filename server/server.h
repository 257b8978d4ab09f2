// The whole server on one event loop: signaling, the two UDP ports, the
// deadline tick, and SIGINT/SIGTERM for a clean stop.
#pragma once

#include <memory>

#include "common/result.h"
#include "options.h"

namespace quorbel::server {

class Server {
 public:
  // Binds TCP PORT and UDP PORT+1 and PORT+2; the error names what failed.
  static Result<std::unique_ptr<Server>> bind(const ServerOptions& options);
  ~Server();

  // Serves until SIGINT or SIGTERM.
  void run();

 private:
  class Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbel::server
