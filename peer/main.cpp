// quorbel-peer: the program's core without a window.
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/build_config.h"
#include "peer/options.h"
#include "peer/run.h"
#include "peer/stop_signals.h"

int main(int argc, char** argv) {
  using namespace quorbel;
  // Before any thread exists, so that all of them leave the signals to the watcher.
  peer::block_stop_signals();

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = peer::parse_command_line(args, kDefaultServer);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error_text().c_str());
    return 1;
  }
  if (std::holds_alternative<peer::HelpRequested>(*parsed)) {
    std::fputs(peer::usage_text(kDefaultServer).c_str(), stdout);
    return 0;
  }
  return peer::run_peer(std::get<peer::PeerOptions>(*parsed));
}
