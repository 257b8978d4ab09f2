// Command line of quorbel-server.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/socket.h"
#include "core.h"

namespace quorbel::server {

struct ServerOptions {
  // TCP on this port; UDP on the next two.
  SocketAddr listen = SocketAddr::ipv4(0, 7800);
  CoreConfig core;
  // Time allowed for the first message after connecting, and for finishing any frame.
  milliseconds frame_timeout{30000};
  bool show_help = false;
};

// Arguments without the program name. Errors name the option at fault.
Result<ServerOptions> parse_options(std::span<const std::string_view> args);

std::string usage_text();

}  // namespace quorbel::server
