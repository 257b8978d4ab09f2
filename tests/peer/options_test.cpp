/*
 * Tests parse_command_line, which turns the peer's arguments into either PeerOptions or
 * HelpRequested, or returns an error whose text is checked word for word; each test passes the
 * same default server address.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "peer/options.h"

namespace quorbel::peer {
namespace {

// The default server address is passed in by the caller, and HostWithDefaults checks that it is
// used.
Result<ParsedCommandLine> parse(std::vector<std::string_view> args) {
  return parse_command_line(args, "192.0.2.1:7800");
}

PeerOptions options_of(std::vector<std::string_view> args) {
  auto parsed = parse(args);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error_text());
  // If the parser returned HelpRequested, std::get throws and the test fails.
  return std::get<PeerOptions>(*parsed);
}

TEST(PeerCommandLine, HostWithDefaults) {
  const PeerOptions o = options_of({"host"});
  EXPECT_TRUE(o.is_host);
  EXPECT_FALSE(o.room_code);
  EXPECT_EQ(o.server_addr, "192.0.2.1:7800");
  EXPECT_EQ(o.jitter_ms, 200u);
  EXPECT_FALSE(o.monitor);
  // Each optional setting stays unset unless its flag is given.
  EXPECT_FALSE(o.seconds || o.input_file || o.input_device || o.output_file || o.output_device ||
               o.record_dir || o.sync_tone_at_s || o.stats_json);
}

TEST(PeerCommandLine, JoinWithEveryOptionInBothSpellings) {
  // Mixes both spellings, "--name value" and "--name=value", and puts --server before the mode to
  // show global options may come first.
  const PeerOptions o = options_of({"--server", "203.0.113.5:9000", "join", "AbC", "--input-file=in.flac",
                                    "--output-device", "Speakers", "--seconds", "2.5", "--jitter-ms=0",
                                    "--monitor", "--record-dir", "rec", "--stats-json", "s.json"});
  EXPECT_FALSE(o.is_host);
  EXPECT_EQ(o.room_code, "AbC");  // lower-cased by the establishment, not here
  EXPECT_EQ(o.server_addr, "203.0.113.5:9000");
  EXPECT_EQ(o.input_file, "in.flac");
  EXPECT_EQ(o.output_device, "Speakers");
  EXPECT_EQ(o.seconds, 2.5);
  EXPECT_EQ(o.jitter_ms, 0u);
  EXPECT_TRUE(o.monitor);
  EXPECT_EQ(o.record_dir, "rec");
  EXPECT_EQ(o.stats_json, "s.json");
}

TEST(PeerCommandLine, HostFiresTheSyncTone) {
  // A plain integer is accepted for a seconds value.
  EXPECT_EQ(options_of({"host", "--sync-tone-at", "3"}).sync_tone_at_s, 3.0);
}

TEST(PeerCommandLine, HelpWinsWherever) {
  // Help is honoured after positional arguments, and even alongside an unknown option that would
  // otherwise be an error.
  for (auto args : {std::vector<std::string_view>{"--help"}, {"join", "x", "--help"}, {"-h", "--bogus"}}) {
    auto parsed = parse(args);
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(*parsed));
  }
  // The usage text must name every option and the default server address it was given.
  const std::string usage = usage_text("192.0.2.1:7800");
  for (const char* option : {"--server", "--input-file", "--input-device", "--output-file", "--output-device",
                             "--seconds", "--jitter-ms", "--monitor", "--record-dir", "--sync-tone-at",
                             "--stats-json", "--help", "192.0.2.1:7800"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

TEST(PeerCommandLine, RefusesWhatItCannotMean) {
  struct Case {
    std::vector<std::string_view> args;
    const char* error;
  };
  // Among the cases: negative, infinite or suffixed seconds are refused; jitter must be a whole
  // number below 4294967296 (2^32) and not empty; repeated options and conflicting file/device
  // pairs are refused; the sync tone is only for the host.
  const Case cases[] = {
      {{}, "Missing mode: host or join CODE (see --help)"},
      {{"--monitor"}, "Missing mode: host or join CODE (see --help)"},
      {{"serve"}, "Unknown mode: serve (host or join CODE)"},
      {{"join"}, "join needs a room code"},
      {{"host", "abc"}, "Unexpected argument: abc"},
      {{"join", "abc", "def"}, "Unexpected argument: def"},
      {{"host", "--seconds"}, "Missing value for --seconds"},
      {{"host", "--speed", "2"}, "Unknown option: --speed"},
      {{"host", "--monitor=yes"}, "--monitor takes no value"},
      {{"host", "--seconds", "-1"}, "Invalid value for --seconds: -1"},
      {{"host", "--seconds", "inf"}, "Invalid value for --seconds: inf"},
      {{"host", "--seconds", "3s"}, "Invalid value for --seconds: 3s"},
      {{"host", "--jitter-ms", "1.5"}, "Invalid value for --jitter-ms: 1.5"},
      {{"host", "--jitter-ms", "4294967296"}, "Invalid value for --jitter-ms: 4294967296"},
      {{"host", "--jitter-ms="}, "Invalid value for --jitter-ms: "},
      {{"host", "--seconds", "1", "--seconds", "2"}, "Option given twice: --seconds"},
      {{"host", "--input-file", "a", "--input-device", "b"}, "--input-file and --input-device exclude each other"},
      {{"host", "--output-file", "a", "--output-device", "b"},
       "--output-file and --output-device exclude each other"},
      {{"join", "abc", "--sync-tone-at", "1"}, "--sync-tone-at is for the host only"},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed.ok()) << c.error;
    // The whole error text is compared, so any change to a message must update these cases.
    EXPECT_EQ(parsed.error_text(), c.error);
  }
}

}  // namespace
}  // namespace quorbel::peer
