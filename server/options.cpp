/*
 * Parses the command line into ServerOptions using one static table of OptionSpec entries, each
 * pairing an option name and value label with a callback that checks and stores the value.
 * parse_options walks the arguments and matches each name against the table. It takes the value
 * from "=" or from the next argument and stops at the first error. usage_text prints from the same
 * table, so adding an entry gives both parsing and help text.
 */
#include "options.h"

#include <charconv>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace quorbel::server {
namespace {

// Accepts only plain decimal digits that fill the whole text. from_chars rejects a sign or leading
// space and reports overflow past uint64_t, and the end check refuses trailing characters. So
// "12x" fails, while "12" with range [1, 16] gives 12.
std::optional<uint64_t> parse_count(std::string_view text, uint64_t min, uint64_t max) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

struct OptionSpec {
  std::string_view name;
  std::string_view value_name;  // empty: a flag
  std::string_view help;
  // Stores the value; false when it is not acceptable.
  std::function<bool(ServerOptions&, std::string_view)> apply;
};

// Options whose value is a whole number in [min, max], stored through `store`.
OptionSpec count_option(std::string_view name, std::string_view help, uint64_t min, uint64_t max,
                        std::function<void(ServerOptions&, uint64_t)> store) {
  // The lambda copies min, max and store by value because the returned spec outlives this call.
  return {name, "N", help, [min, max, store](ServerOptions& options, std::string_view text) {
            auto value = parse_count(text, min, max);
            if (value) store(options, *value);
            return value.has_value();
          }};
}

OptionSpec ms_option(std::string_view name, std::string_view help,
                     std::function<milliseconds&(ServerOptions&)> field) {
  return {name, "MS", help, [field](ServerOptions& options, std::string_view text) {
            // Accepts milliseconds from 1 up to 86,400,000, which is one day.
            auto value = parse_count(text, 1, 24ull * 3600 * 1000);
            if (value) field(options) = milliseconds(*value);
            return value.has_value();
          }};
}

const std::vector<OptionSpec>& option_table() {
  // 1 << 24 is 16,777,216, which also fits the unsigned fields the lambdas below cast into.
  constexpr uint64_t kBig = 1u << 24;
  static const std::vector<OptionSpec> table = {
      {"--listen", "IP:PORT", "TCP address; UDP uses PORT+1 and PORT+2 (default 0.0.0.0:7800)",
       [](ServerOptions& o, std::string_view text) {
         auto addr = SocketAddr::parse(text);
         // Refuses port 0 and ports above 65533, because the UDP ports at PORT+1 and PORT+2 must
         // also fit in 16 bits; 65533 gives 65534 and 65535.
         if (!addr || addr->port() == 0 || addr->port() > 65533) return false;
         o.listen = *addr;
         return true;
       }},
      {"--latest-version", "TEXT", "version sent to every connection (default 1.0.0)",
       [](ServerOptions& o, std::string_view text) {
         o.core.latest_version = std::string(text);
         return true;
       }},
      {"--force-relay", "", "send every room to the relay instead of hole punching",
       [](ServerOptions& o, std::string_view) {
         o.core.force_relay = true;
         return true;
       }},
      count_option("--max-connections", "open TCP connections in total (default 4096)", 1, kBig,
                   [](ServerOptions& o, uint64_t v) { o.core.max_connections = v; }),
      count_option("--max-connections-per-ip", "open TCP connections per IP address (default 32)", 1, kBig,
                   [](ServerOptions& o, uint64_t v) { o.core.ip_limits.connections_per_ip = v; }),
      count_option("--max-rooms", "live rooms in total (default 20000)", 1, kBig,
                   [](ServerOptions& o, uint64_t v) { o.core.max_rooms = v; }),
      count_option("--room-creations-per-ip", "rooms created per IP address per minute (default 20)", 1, kBig,
                   [](ServerOptions& o, uint64_t v) {
                     o.core.ip_limits.room_creations_per_minute = static_cast<unsigned>(v);
                   }),
      count_option("--failed-joins-per-ip", "failed joins per IP address per minute (default 10)", 1, kBig,
                   [](ServerOptions& o, uint64_t v) {
                     o.core.ip_limits.failed_joins_per_minute = static_cast<unsigned>(v);
                   }),
      count_option("--relay-rate", "datagrams per second each relay endpoint may send (default 200)", 1, kBig,
                   [](ServerOptions& o, uint64_t v) { o.core.relay_rate_per_s = static_cast<unsigned>(v); }),
      ms_option("--probe-window-ms", "time after a join for the probes before the relay is used (default 10000)",
                [](ServerOptions& o) -> milliseconds& { return o.core.probe_window; }),
      ms_option("--relay-expiry-ms", "a relay pair ends after this long without datagrams (default 60000)",
                [](ServerOptions& o) -> milliseconds& { return o.core.relay_expiry; }),
      ms_option("--frame-timeout-ms",
                "close a connection without a first message, or with an unfinished frame, after this long "
                "(default 30000)",
                [](ServerOptions& o) -> milliseconds& { return o.frame_timeout; }),
  };
  return table;
}

}  // namespace

Result<ServerOptions> parse_options(std::span<const std::string_view> args) {
  ServerOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Only records the help request; parsing goes on, so a bad option after --help still returns
    // an error.
    if (arg == "--help" || arg == "-h") {
      options.show_help = true;
      continue;
    }
    std::optional<std::string_view> inline_value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const OptionSpec* spec = nullptr;
    // The table names are distinct, so at most one entry matches. The argument was already cut at
    // its first "=", so "--max-rooms=5" matches "--max-rooms".
    for (const auto& candidate : option_table())
      if (candidate.name == arg) spec = &candidate;
    if (!spec) return make_error("unknown option " + std::string(args[i]));
    std::string_view value;
    // A flag refuses an inline value such as "--force-relay=x" and never consumes the next
    // argument. An option with a value takes the inline text, even when it is empty, and otherwise
    // takes the next argument.
    if (spec->value_name.empty()) {
      if (inline_value) return make_error(std::string(arg) + " takes no value");
    } else if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return make_error("missing value for " + std::string(arg));
    }
    // A value the spec rejects produces an error naming both option and text, e.g. "invalid value
    // for --max-rooms: 0".
    if (!spec->apply(options, value))
      return make_error("invalid value for " + std::string(arg) + ": " + std::string(value));
  }
  // Every option not given keeps its default from ServerOptions.
  return options;
}

std::string usage_text() {
  std::string text =
      "Usage: quorbel-server [options]\n"
      "Signaling and relay server: TCP on PORT, UDP on PORT+1 (probes and relay) and PORT+2 (probes).\n"
      "Runs in the foreground, logs to standard error, stops on SIGINT or SIGTERM.\n\nOptions:\n";
  for (const auto& spec : option_table()) {
    std::string left = "  " + std::string(spec.name);
    if (!spec.value_name.empty()) left += " " + std::string(spec.value_name);
    // Pads the name column to 30 characters. A longer name plus value label moves the help text to
    // the next line, indented by 30 spaces.
    if (left.size() < 30) left.resize(30, ' ');
    else left += "\n" + std::string(30, ' ');
    text += left + std::string(spec.help) + "\n";
  }
  text += "  -h, --help                  show this text\n";
  return text;
}

}  // namespace quorbel::server
