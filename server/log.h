// The server's log: one line per event on standard error, UTC time first.
#pragma once

#include <string_view>

namespace quorbel::server {

void log_line(std::string_view text);

}  // namespace quorbel::server
