// The headless peer's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace quorbel::peer {

struct PeerOptions {
  bool is_host = true;
  std::optional<std::string> room_code;  // join only
  std::string server_addr;
  // At most one of each pair; neither means the first device of the sound system.
  std::optional<std::string> input_file;
  std::optional<std::string> input_device;
  std::optional<std::string> output_file;
  std::optional<std::string> output_device;
  std::optional<double> seconds;  // absent: until SIGINT or SIGTERM
  uint32_t jitter_ms = 200;
  bool monitor = false;
  std::optional<std::string> record_dir;
  std::optional<double> sync_tone_at_s;  // host only
  std::optional<std::string> stats_json;
};

struct HelpRequested {};

using ParsedCommandLine = std::variant<PeerOptions, HelpRequested>;

// `args` without the program name. Errors are one line, fit for standard error.
Result<ParsedCommandLine> parse_command_line(std::span<const std::string_view> args,
                                             std::string default_server);

// What --help prints.
std::string usage_text(std::string_view default_server);

}  // namespace quorbel::peer
