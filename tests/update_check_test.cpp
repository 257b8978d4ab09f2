/*
 * Tests check_latest_version against a local ScriptedServer: each parameterised case scripts what
 * the server sends, and the returned status is compared with the expected one while the server
 * confirms the client sent nothing. The remaining tests cover an address with no listener and the
 * detached start_update_check, which must move a shared status slot off Checking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "common/shared.h"
#include "nat/update_check.h"
#include "scripted_server.h"

namespace quorbel {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using testing::Step;

// Short waits keep the silent-server and no-listener cases fast, since those end only on a
// timeout.
SignalingTimings short_waits() {
  SignalingTimings t;
  t.update_connect_timeout = 500ms;
  t.update_read_timeout = 200ms;
  return t;
}

struct GreetingCase {
  const char* name;
  std::vector<Step> script;
  VersionCheckStatus expected;
};

// An empty script means the server accepts but never speaks, so only the read timeout ends that
// check. SameVersion shows the client's own version compares equal to "1.0.0". ErrorFirst shows
// only the first message counts, even when a valid greeting follows it.
std::vector<GreetingCase> greeting_cases() {
  using namespace version_check;
  return {
      {"SameVersion", {Step::send(R"({"LatestVersion":{"version":"1.0.0"}})")}, UpToDate{}},
      {"NewerVersion", {Step::send(R"({"LatestVersion":{"version":"1.0.1"}})")}, UpdateAvailable{"1.0.1"}},
      // Versions are not ordered: any other text is reported.
      {"OlderVersion", {Step::send(R"({"LatestVersion":{"version":"0.9.0"}})")}, UpdateAvailable{"0.9.0"}},
      {"LongerText", {Step::send(R"({"LatestVersion":{"version":"1.0.0 "}})")}, UpdateAvailable{"1.0.0 "}},
      {"ErrorFirst", {Step::send(R"({"Error":{"message":"busy"}})"),
                      Step::send(R"({"LatestVersion":{"version":"1.0.0"}})")}, Failed{}},
      {"OtherMessageFirst", {Step::send(R"("PeerJoined")")}, Failed{}},
      {"UnreadableGreeting", {Step::send(R"({"LatestVersion":{}})")}, Failed{}},
      {"ClosedWithoutGreeting", {Step::close()}, Failed{}},
      {"SilentServer", {}, Failed{}},
  };
}

class GreetingTest : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(GreetingTest, ComparesTheGreetingWithOurVersion) {
  ScriptedServer server(GetParam().script);
  EXPECT_EQ(check_latest_version(server.addr(), short_waits()), GetParam().expected);
  EXPECT_TRUE(server.frames().empty());  // nothing is sent
}

void PrintTo(const GreetingCase& c, std::ostream* os) { *os << c.name; }

// The generator makes each case's name the test suffix, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(UpdateCheck, GreetingTest, ::testing::ValuesIn(greeting_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateCheck, NoServerOrNoAddressFails) {
  std::string addr;
  {
    // The server closes at the end of this block, leaving addr pointing at a port with nothing
    // listening.
    ScriptedServer gone({});
    addr = gone.addr();
  }
  EXPECT_EQ(check_latest_version(addr, short_waits()), VersionCheckStatus(version_check::Failed{}));
  EXPECT_EQ(check_latest_version("localhost:7800", short_waits()), VersionCheckStatus(version_check::Failed{}));
}

// The thread starts from Checking and leaves it once, whatever answers at the
// built-in address on this machine.
TEST(UpdateCheck, DetachedThreadReplacesChecking) {
  auto status = make_slot<VersionCheckStatus>();
  EXPECT_EQ(status->get(), VersionCheckStatus(version_check::Checking{}));
  start_update_check(status);
  // Any result other than Checking passes, including Failed when nothing answers.
  EXPECT_TRUE(testing::eventually(
      [&] { return !std::holds_alternative<version_check::Checking>(status->get()); }, 10s));
}

}  // namespace
}  // namespace quorbel
