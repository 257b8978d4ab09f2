/*
 * Turns the peer's arguments into PeerOptions or a help request. parse_command_line walks the
 * arguments once. Words without a leading -- are collected for the mode and room code. Each option
 * name is looked up in kOptions, refused if repeated, given its value from after '=' or from the
 * next argument, and handed to store, which parses numbers and fills the field. The mode is read
 * after the loop, and check_combinations runs last because its host-only rule needs is_host. Each
 * failure returns at once as one line of text.
 */
#include "peer/options.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace quorbel::peer {
namespace {

// Flag takes no value, Text is kept as given, and Seconds and Milliseconds are parsed as numbers
// by store.
enum class Kind { Text, Seconds, Milliseconds, Flag };

struct OptionSpec {
  std::string_view name;
  Kind kind;
};

// store matches names on its own and treats any name it does not list as a seconds value, so a new
// entry here needs its own branch there.
constexpr OptionSpec kOptions[] = {
    {"--server", Kind::Text},         {"--input-file", Kind::Text},
    {"--input-device", Kind::Text},   {"--output-file", Kind::Text},
    {"--output-device", Kind::Text},  {"--seconds", Kind::Seconds},
    {"--jitter-ms", Kind::Milliseconds}, {"--monitor", Kind::Flag},
    {"--record-dir", Kind::Text},     {"--sync-tone-at", Kind::Seconds},
    {"--stats-json", Kind::Text},
};

const OptionSpec* find_option(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

Error invalid_value(std::string_view option, std::string_view value) {
  return make_error("Invalid value for " + std::string(option) + ": " + std::string(value));
}

// A finite number of seconds, zero or more.
Result<double> parse_seconds(std::string_view option, std::string_view text) {
  double value = 0;
  // from_chars must use up the whole text, so "1.5" and "1e2" pass while "1.5s", "" and "+1" fail.
  // "inf" and "nan" parse but are refused by isfinite, and "-0.5" fails the sign check.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0)
    return invalid_value(option, text);
  return value;
}

Result<uint32_t> parse_milliseconds(std::string_view option, std::string_view text) {
  uint32_t value = 0;
  // Unsigned parsing refuses a minus sign, and a value beyond 4294967295 comes back as
  // result_out_of_range. Both become the invalid-value error, as does trailing text such as
  // "200ms".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return invalid_value(option, text);
  return value;
}

Result<void> store(PeerOptions& options, std::string_view name, std::string_view value) {
  // Text options keep the value verbatim, even an empty one from "--input-file=".
  auto text = [&](std::optional<std::string>& field) { field = std::string(value); };
  if (name == "--server") options.server_addr = std::string(value);
  else if (name == "--input-file") text(options.input_file);
  else if (name == "--input-device") text(options.input_device);
  else if (name == "--output-file") text(options.output_file);
  else if (name == "--output-device") text(options.output_device);
  else if (name == "--record-dir") text(options.record_dir);
  else if (name == "--stats-json") text(options.stats_json);
  else if (name == "--monitor") options.monitor = true;
  else if (name == "--jitter-ms") {
    auto ms = parse_milliseconds(name, value);
    if (!ms) return ms.error();
    options.jitter_ms = *ms;
  } else {
    // Only --seconds and --sync-tone-at reach here, both of the Seconds kind.
    auto seconds = parse_seconds(name, value);
    if (!seconds) return seconds.error();
    (name == "--seconds" ? options.seconds : options.sync_tone_at_s) = *seconds;
  }
  return {};
}

Result<void> check_combinations(const PeerOptions& options) {
  // This runs only after every option and the mode are known, so the order the options were given
  // in does not matter.
  if (options.input_file && options.input_device)
    return make_error("--input-file and --input-device exclude each other");
  if (options.output_file && options.output_device)
    return make_error("--output-file and --output-device exclude each other");
  if (options.sync_tone_at_s && !options.is_host)
    return make_error("--sync-tone-at is for the host only");
  return {};
}

}  // namespace

Result<ParsedCommandLine> parse_command_line(std::span<const std::string_view> args,
                                             std::string default_server) {
  PeerOptions options;
  // The default goes in first so that --server, stored later, replaces it.
  options.server_addr = std::move(default_server);
  std::vector<std::string_view> positional;
  std::vector<std::string_view> seen;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Help wins only if it is reached before an error: "--help --bogus" prints help, but "--bogus
    // --help" fails on the unknown option.
    if (arg == "--help" || arg == "-h") return ParsedCommandLine(HelpRequested{});
    // Anything not starting with -- is positional, including single-dash words other than -h.
    // These then fail as an unknown mode or an unexpected argument.
    if (!arg.starts_with("--")) {
      positional.push_back(arg);
      continue;
    }
    // Both "--name value" and "--name=value".
    const std::size_t equals = arg.find('=');
    // Without '=', equals is npos and the name is the whole argument.
    const std::string_view name = arg.substr(0, equals);
    const OptionSpec* spec = find_option(name);
    if (!spec) return make_error("Unknown option: " + std::string(name));
    // The repeat check is by name, so "--seconds 1 --seconds=2" fails as well.
    for (std::string_view earlier : seen) {
      if (earlier == name) return make_error("Option given twice: " + std::string(name));
    }
    seen.push_back(name);
    std::string_view value;
    if (spec->kind == Kind::Flag) {
      if (equals != std::string_view::npos)
        return make_error(std::string(name) + " takes no value");
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value whatever it looks like, so "--server --monitor"
      // sets the server to "--monitor" and leaves monitor unset.
      value = args[++i];
    } else {
      return make_error("Missing value for " + std::string(name));
    }
    if (auto stored = store(options, name, value); !stored) return stored.error();
  }

  if (positional.empty()) return make_error("Missing mode: host or join CODE (see --help)");
  const std::string_view mode = positional[0];
  std::size_t used = 1;
  if (mode == "host") {
    options.is_host = true;
  } else if (mode == "join") {
    options.is_host = false;
    // After the code, any further positional fails below. For example, "join ABC XYZ" reports XYZ
    // as unexpected, and "host ABC" reports ABC.
    if (positional.size() < 2) return make_error("join needs a room code");
    options.room_code = std::string(positional[1]);
    used = 2;
  } else {
    return make_error("Unknown mode: " + std::string(mode) + " (host or join CODE)");
  }
  if (positional.size() > used)
    return make_error("Unexpected argument: " + std::string(positional[used]));
  if (auto combined = check_combinations(options); !combined) return combined.error();
  return ParsedCommandLine(std::move(options));
}

std::string usage_text(std::string_view default_server) {
  std::string text =
      "Usage: quorbel-peer host [options]\n"
      "       quorbel-peer join CODE [options]\n"
      "\n"
      "A peer without a window: hosts a room or joins one, then plays the peer's\n"
      "audio and sends its own until it is told to leave.\n"
      "\n"
      "Options:\n"
      "  --server IP:PORT       signaling server (default: ";
  // The default server is spliced into the --server line, so the help text shows the value this
  // build uses.
  text += default_server;
  text +=
      ")\n"
      "  --input-file PATH      send this audio file (any format libsndfile reads,\n"
      "                         resampled to 48 kHz stereo), then silence\n"
      "  --input-device NAME    capture from this sound device\n"
      "                         (default: the first input device)\n"
      "  --output-file PATH     write what is played to this WAV file\n"
      "  --output-device NAME   play on this sound device (default: the first output device)\n"
      "  --seconds N            leave N seconds after the session started\n"
      "                         (default: on SIGINT or SIGTERM)\n"
      "  --jitter-ms N          jitter buffer depth in milliseconds (default 200)\n"
      "  --monitor              mix the own input into the output\n"
      "  --record-dir DIR       record the own input for the whole session into DIR\n"
      "  --sync-tone-at S       host: play the sync tone S seconds into the session\n"
      "  --stats-json PATH      write the session's counters to PATH at the end\n"
      "  --help                 show this text\n"
      "\n"
      "Standard output, one line per event: \"room CODE\", \"path direct\" or\n"
      "\"path relayed\", and \"bye\" at the end. Errors go to standard error with\n"
      "exit status 1.\n";
  return text;
}

}  // namespace quorbel::peer
