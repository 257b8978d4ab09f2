// quorbel-server: signaling and relay for two quorbel programs meeting in a room.
#include <sys/resource.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "log.h"
#include "options.h"
#include "server.h"

namespace {

// Every connection is a descriptor; the usual soft limit of 1024 is far too low.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorbel::server;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) {
    std::fprintf(stderr, "quorbel-server: %s\nTry --help.\n", options.error_text().c_str());
    return 2;
  }
  if (options->show_help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  raise_descriptor_limit();
  auto server = Server::bind(*options);
  if (!server) {
    log_line(server.error_text());
    return 1;
  }
  (*server)->run();
  log_line("stopped");
  return 0;
}
