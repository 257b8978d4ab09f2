/*
 * Tests the helpers that open web addresses and folders and that ask the user for a folder. They
 * are checked against real shell scripts placed in a temporary folder that becomes the whole PATH.
 * Each script writes its arguments to "<program>.args" under that folder, and the tests read the
 * file back, waiting for programs that were started detached. The checks cover which addresses are
 * accepted, and that an accepted address or folder reaches the program as exactly one argument
 * with nothing run by a shell. They also cover where the folder picker starts, what it returns,
 * and how it falls back from zenity to kdialog to no answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "platform/folder_picker.h"
#include "platform/opener.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;

// A folder of stand-in desktop programs that becomes the whole PATH: each
// script records the arguments it got, one per line, and acts as told.
class FakeDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. Removing the folder first clears
    // anything left behind by an earlier run that crashed.
    root_ = fs::temp_directory_path() / ("quorbel-desktop-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // With PATH set to the bin folder alone, a program that was not installed cannot be found. The
    // missing-opener and picker fallback tests rely on this.
    setenv("PATH", (root_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(root_);
  }

  void install(const std::string& program, const std::string& body) {
    const fs::path script = root_ / "bin" / program;
    // The script writes the arguments to a .tmp file and then moves it into place. A reader
    // polling for the .args file therefore sees either no file or a complete one. Only then does
    // the script run the given body.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << (root_ / (program + ".args")).string() << ".tmp'\n/bin/mv '"
                          << (root_ / (program + ".args")).string() << ".tmp' '"
                          << (root_ / (program + ".args")).string() << "'\n"
                          << body << "\n";
    // Without the execute bit the script could not be started as a program.
    fs::permissions(script, fs::perms::owner_all);
  }

  // The arguments a program was started with; waits for a detached one.
  std::optional<std::vector<std::string>> arguments_of(const std::string& program) {
    const fs::path file = root_ / (program + ".args");
    // At most 500 polls of 10 ms, so about 5 s, before deciding the program was never started.
    for (int i = 0; i < 500 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(file)) return std::nullopt;
    std::vector<std::string> args;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  fs::path root_;
  std::string old_path_;
};

TEST(WebAddress, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* address;
    bool openable;
  };
  // An address is accepted only with an http or https scheme, in any letter case, and a non-empty
  // host. Whitespace, newlines, other schemes, option-like text and the empty string are all
  // refused.
  const Case cases[] = {
      {"https://quorbel.example.org", true}, {"HTTP://example.org/a?b=c", true},
      {"http://", false},                    {"https:///etc/passwd", false},
      {"file:///etc/passwd", false},         {"-h", false},
      {"javascript:alert(1)", false},        {"https://a b", false},
      {"https://a\nb", false},               {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_openable_web_address(c.address), c.openable) << c.address;
}

TEST_F(FakeDesktop, WebAddressReachesTheOpenerAsOneArgument) {
  install("xdg-open", "exit 0");
  // The $( ), ; and & would do something if a shell read them. The missing "x" file afterwards
  // shows that no shell did.
  const std::string address = "https://example.org/$(touch%20x);a=1&b=2";
  ASSERT_TRUE(open_web_address(address).ok());
  EXPECT_EQ(arguments_of("xdg-open"), std::vector<std::string>{address});
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(FakeDesktop, RefusedWebAddressStartsNothing) {
  install("xdg-open", "exit 0");
  EXPECT_FALSE(open_web_address("--help").ok());
  EXPECT_FALSE(open_web_address("file:///etc").ok());
  // Gives a wrongly started detached opener time to write its arguments file before checking that
  // none exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(root_ / "xdg-open.args"));
}

TEST_F(FakeDesktop, FolderIsPassedAbsoluteSoItCannotBeAnOption) {
  install("xdg-open", "exit 0");
  const fs::path old_dir = fs::current_path();
  // The folder name is relative, so the working directory is moved under root_ for it to resolve
  // there. It is restored before any ASSERT can return early.
  fs::current_path(root_);
  fs::create_directories(root_ / "-rf; echo hi $(id)");
  // The name begins with '-'. The expected argument is the absolute path, which begins with '/'
  // and so cannot be read as an option.
  const auto opened = open_folder("-rf; echo hi $(id)");
  fs::current_path(old_dir);
  ASSERT_TRUE(opened.ok()) << opened.error_text();
  EXPECT_EQ(arguments_of("xdg-open"),
            std::vector<std::string>{(root_ / "-rf; echo hi $(id)").string()});
}

TEST_F(FakeDesktop, MissingFolderOrOpenerIsAnError) {
  EXPECT_FALSE(open_folder(root_ / "not-there").ok());
  fs::create_directories(root_ / "music");
  EXPECT_FALSE(open_folder(root_ / "music").ok());  // no opener installed
}

TEST_F(FakeDesktop, PickerReturnsTheChosenFolderAndStartsInTheNearestExistingOne) {
  install("zenity", "echo '/home/me/My Music/takes'");
  fs::create_directories(root_ / "music");
  // Only "music" exists, so the picker must start in it. It is passed as "--filename=" with a
  // trailing slash next to "--directory", and the script's echoed line comes back as the chosen
  // path.
  EXPECT_EQ(pick_folder(root_ / "music" / "quorbel" / "deeper"), fs::path("/home/me/My Music/takes"));
  const auto args = arguments_of("zenity");
  ASSERT_TRUE(args);
  EXPECT_NE(std::find(args->begin(), args->end(), "--directory"), args->end());
  EXPECT_NE(std::find(args->begin(), args->end(), "--filename=" + (root_ / "music/").string()),
            args->end());
}

TEST_F(FakeDesktop, CancelledPickerChangesNothing) {
  // zenity exiting with status 1 counts as cancelled, and the result is nullopt.
  install("zenity", "exit 1");
  EXPECT_EQ(pick_folder(root_), std::nullopt);
}

TEST_F(FakeDesktop, PickerFallsBackToKdialogThenToNothing) {
  // Neither program is installed at first, so there is no answer. Once kdialog alone is installed,
  // it is used and gets the start folder as its last argument.
  EXPECT_EQ(pick_folder(root_), std::nullopt);
  install("kdialog", "echo /srv/takes");
  EXPECT_EQ(pick_folder(root_), fs::path("/srv/takes"));
  const auto args = arguments_of("kdialog");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->back(), root_.string());
}

}  // namespace
}  // namespace quorbel
