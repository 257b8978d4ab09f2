/*
 * Checks how the settings record finds its files, reads them and writes them back. Each fixture
 * test gets a throwaway home folder, and HOME and XDG_CONFIG_HOME are swapped in place of the real
 * ones. The tests cover several areas: config and music paths worked out from the environment, the
 * user-dirs file and the passwd entry; loading, which either takes the whole JSON file or falls
 * back to the defaults record; and saving, which writes a fixed layout into the existing file.
 * Path functions are called after each environment change, because the loops expect every call to
 * see the current variables.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "platform/folders.h"
#include "settings/settings.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;

// The file is read as raw bytes so that line endings and non-ASCII text come back unchanged. A
// file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Missing parent folders are created first, so tests can write into config paths that do not exist
// yet. An existing file is truncated, and a failure to create the folders throws.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Bit patterns, so that 0.0 and -0.0 or neighbouring floats are told apart.
void expect_same_record(const Settings& actual, const Settings& expected) {
  // operator== covers every field, including strings, optionals and jitter_buffer_ms. The bit
  // checks below add only the four float fields.
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(actual.remote_volume),
            std::bit_cast<std::uint32_t>(expected.remote_volume));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(actual.passthrough_volume),
            std::bit_cast<std::uint32_t>(expected.passthrough_volume));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(actual.window_width),
            std::bit_cast<std::uint32_t>(expected.window_width));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(actual.window_height),
            std::bit_cast<std::uint32_t>(expected.window_height));
}

// Each test gets a fresh home folder in a temporary tree; HOME and XDG_CONFIG_HOME are
// pointed there and restored afterwards, so nothing of the real user's files is touched.
class SettingsStore : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the pattern buffer in place, so pattern holds the created
  // folder's path afterwards. If it fails, the ASSERT ends the test before any environment
  // variable is changed.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorbel-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    fs::create_directories(home_);
    // Both variables are saved before being overwritten, so TearDown can put back exactly what was
    // there, including their absence.
    saved_home_ = getenv_copy("HOME");
    saved_config_home_ = getenv_copy("XDG_CONFIG_HOME");
    setenv("HOME", home_.c_str(), 1);
    // With XDG_CONFIG_HOME removed, every path defaults to home_/.config unless a test sets the
    // variable itself.
    unsetenv("XDG_CONFIG_HOME");
  }

  // This runs even when a test changed or removed the variables midway. The error_code overload
  // keeps a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_config_home_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // This is where the file lives only while XDG_CONFIG_HOME is unset.
  fs::path config_file() const { return home_ / ".config" / "quorbel" / "settings.json"; }

  // A record with every field away from its default.
  static Settings unusual_record() {
    // The field values cover several edge cases. input_device is present but empty, which differs
    // from an absent device. window_height is 2^24. jitter_buffer_ms is the largest 32-bit
    // unsigned value. passthrough_volume is not exactly representable as a float.
    Settings s;
    s.recordings_folder = "/srv/Aufnahmen \"live\" \\ é ☃";
    s.server_addr = "[2001:db8::1]:7800";
    s.input_device = "";
    s.output_device = "Lautsprecher (USB) \xe2\x80\x93 2";
    s.dark_mode = false;
    s.remote_volume = 0.1f;
    s.passthrough_enabled = true;
    s.passthrough_volume = 1.0f / 3.0f;
    s.window_width = 1234.5f;
    s.window_height = 16777216.0f;
    s.jitter_buffer_ms = 4294967295u;
    return s;
  }

  fs::path root_;
  fs::path home_;

 private:
  // The value is copied because the pointer from getenv may be invalidated by the setenv calls
  // that follow.
  static std::optional<std::string> getenv_copy(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  // nullopt stands for a variable that was absent, so it is unset rather than set to an empty
  // string.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_config_home_;
};

// ---------------------------------------------------------------------------------------------
// Platform folders

TEST_F(SettingsStore, ConfigPathHonoursOnlyAnAbsoluteXdgConfigHome) {
  // Only an absolute path moves the config folder. An empty or relative value falls back to
  // home_/.config, just as if the variable were unset.
  const fs::path absolute = root_ / "elsewhere";
  const struct {
    std::optional<std::string> xdg_config_home;
    fs::path expected;
  } cases[] = {
      {std::nullopt, home_ / ".config/quorbel/settings.json"},
      {absolute.string(), absolute / "quorbel/settings.json"},
      {"", home_ / ".config/quorbel/settings.json"},
      {"relative/config", home_ / ".config/quorbel/settings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg_config_home.value_or("(unset)"));
    if (c.xdg_config_home) setenv("XDG_CONFIG_HOME", c.xdg_config_home->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    // The result changes from one iteration to the next, which shows that config_path reads the
    // environment on each call.
    EXPECT_EQ(Settings::config_path(), c.expected);
  }
}

// The cases cover the parsing rules. The value must be quoted, and $HOME is replaced only as a
// whole word, so "$HOMEWORK" is refused. Lines starting with # are skipped, spaces around the name
// and the = are allowed, and the name must match exactly. The last matching line wins, and escaped
// quotes are unescaped.
TEST_F(SettingsStore, MusicFolderComesFromUserDirsFile) {
  const struct {
    const char* name;
    std::string file;
    std::optional<fs::path> music;  // none: the defaults use the home folder instead
  } cases[] = {
      {"home relative", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n", home_ / "Musik"},
      {"absolute among others",
       "# XDG_MUSIC_DIR=\"$HOME/commented\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "  XDG_MUSIC_DIR = \"/srv/music\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n",
       fs::path("/srv/music")},
      {"last line wins", "XDG_MUSIC_DIR=\"$HOME/First\"\nXDG_MUSIC_DIR=\"$HOME/Second\"\n",
       home_ / "Second"},
      {"escaped quotes", "XDG_MUSIC_DIR=\"$HOME/My \\\"Tunes\\\"\"\n", home_ / "My \"Tunes\""},
      {"home itself", "XDG_MUSIC_DIR=\"$HOME\"\n", home_},
      {"unquoted", "XDG_MUSIC_DIR=$HOME/Music\n", std::nullopt},
      {"relative", "XDG_MUSIC_DIR=\"Music\"\n", std::nullopt},
      {"other variable", "XDG_MUSIC_DIRS=\"$HOME/x\"\nXDG_DOWNLOAD_DIR=\"$HOME/y\"\n", std::nullopt},
      {"not $HOME", "XDG_MUSIC_DIR=\"$HOMEWORK/x\"\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same user-dirs file, so no case sees an earlier one's text.
    write_text(home_ / ".config/user-dirs.dirs", c.file);
    EXPECT_EQ(music_folder(), c.music);
    // The default recordings folder is "quorbel" inside the music folder, or inside home_ when no
    // music folder was found.
    EXPECT_EQ(Settings::defaults().recordings_folder, c.music.value_or(home_) / "quorbel");
  }
}

// Only the user-dirs file under XDG_CONFIG_HOME counts; the one under home_/.config is ignored.
TEST_F(SettingsStore, UserDirsFileIsReadFromXdgConfigHome) {
  const fs::path config = root_ / "config";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  write_text(home_ / ".config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Wrong\"\n");
  write_text(config / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Right\"\n");
  EXPECT_EQ(Settings::defaults().recordings_folder, home_ / "Right/quorbel");
}

// With HOME unset, the home folder comes from the passwd entry of the current user.
TEST_F(SettingsStore, WithoutHomeVariableTheAccountHomeIsUsed) {
  unsetenv("HOME");
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(home_folder(), fs::path(account->pw_dir));
  EXPECT_EQ(Settings::config_path(), fs::path(account->pw_dir) / ".config/quorbel/settings.json");
}

// Without any home folder both paths become relative to the working directory. Only root can
// become an account that has no passwd entry, so this runs in a forked child.
TEST(SettingsWithoutHome, PathsFallBackToWorkingDirectory) {
  // The test is skipped rather than failed when not running as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an account without a home";
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // The uid counts upward from 43210 until it reaches one with no passwd entry.
    uid_t uid = 43210;
    while (getpwuid(uid) != nullptr) ++uid;
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    // setgid must come before setuid, because after dropping to an unprivileged uid the process
    // could no longer change its group. Exit code 2 means the switch failed, and exit code 3 means
    // the report was cut short.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    // The three results are joined with "|" so the parent can compare them in one string.
    const std::string report = Settings::config_path().string() + "|" +
                               Settings::defaults().recordings_folder.string() + "|" +
                               (home_folder() ? "home" : "no home");
    const bool written = write(pipe_fds[1], report.data(), report.size()) ==
                         static_cast<ssize_t>(report.size());
    // _exit ends the child without running atexit handlers or flushing stdio buffers it shares
    // with the parent.
    _exit(written ? 0 : 3);
  }
  // The parent closes its copy of the write end, so read returns 0 once the child has exited.
  close(pipe_fds[1]);
  std::string report;
  char buffer[256];
  // Reading repeats until end of file or an error, since the report may arrive in several pieces.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Without a home folder, both paths are relative and start with ".".
  EXPECT_EQ(report, "./quorbel/settings.json|./quorbel|no home");
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST_F(SettingsStore, MissingFileGivesDefaultsUnderMusicFolderAndWritesNothing) {
  // The music folder named here does not exist; loading must create neither it nor the config
  // folder.
  write_text(home_ / ".config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  const Settings loaded = Settings::load();

  Settings expected;
  expected.recordings_folder = home_ / "Music/quorbel";
  expect_same_record(loaded, expected);
  EXPECT_EQ(loaded.server_addr, default_server_addr());
  EXPECT_TRUE(default_server_addr().ends_with(":7800"));
  EXPECT_FALSE(fs::exists(home_ / ".config/quorbel"));
  EXPECT_FALSE(fs::exists(home_ / "Music"));
}

// Each text is the whole settings file. A case either loads as the per-key defaults with
// recordings_folder "/rec" plus the listed changes, or falls back to the defaults record.
struct LoadCase {
  const char* name;
  std::string text;
  std::function<void(Settings&)> changes;  // empty: the whole file is refused
};

// members must start with a comma, or be empty, because it is placed after the folder member.
std::string with_folder(std::string_view members) {
  return std::string(R"({"recordings_folder": "/rec")") + std::string(members) + "}";
}

// Accepted rows show that recordings_folder is required and every other key is optional. Unknown
// keys may hold any well-formed value, but no key may repeat, even when written with an escape. A
// jitter value must be a plain non-negative integer literal that fits 32 bits, whereas float
// fields also take integers and exponents. Any malformed byte or text refuses the whole file.
const LoadCase kLoadCases[] = {
    // Accepted files.
    {"only the folder", R"({"recordings_folder": "/rec"})", [](Settings&) {}},
    {"every key",
     R"({"recordings_folder": "/rec", "server_addr": "10.0.0.1:9000", "input_device": "Mic",
         "output_device": "Speakers", "dark_mode": false, "remote_volume": 0.5,
         "passthrough_enabled": true, "passthrough_volume": 0.25, "window_width": 640.0,
         "window_height": 480.5, "jitter_buffer_ms": 40})",
     [](Settings& s) {
       // All ten other keys are set, so a field left unread would make this case fail.
       s.server_addr = "10.0.0.1:9000";
       s.input_device = "Mic";
       s.output_device = "Speakers";
       s.dark_mode = false;
       s.remote_volume = 0.5f;
       s.passthrough_enabled = true;
       s.passthrough_volume = 0.25f;
       s.window_width = 640.0f;
       s.window_height = 480.5f;
       s.jitter_buffer_ms = 40;
     }},
    {"keys in any order", R"({"jitter_buffer_ms": 7, "recordings_folder": "/rec"})",
     [](Settings& s) { s.jitter_buffer_ms = 7; }},
    {"unknown key with array", with_folder(R"(, "extra": [1, {"a": [true, null]}, "x"])"),
     [](Settings&) {}},
    {"repeated key inside an unknown value", with_folder(R"(, "extra": {"a": 1, "a": 2})"),
     [](Settings&) {}},
    {"keys are case sensitive", with_folder(R"(, "Dark_Mode": false, "DARK_MODE": 1)"),
     [](Settings&) {}},
    {"integer window size", with_folder(R"(, "window_width": 800, "window_height": -3)"),
     [](Settings& s) {
       s.window_width = 800.0f;
       // A negative window size is accepted, since only the JSON type is checked.
       s.window_height = -3.0f;
     }},
    {"exponent and nearest float", with_folder(R"(, "remote_volume": 1e-1, "window_width": 123456789)"),
     [](Settings& s) {
       s.remote_volume = 0.1f;
       // 123456789 is not representable as a float, because the gap between floats at this size is
       // 8. 123456789 / 8 = 15432098.625, which rounds to 15432099, and 15432099 × 8 = 123456792.
       s.window_width = 123456792.0f;
     }},
    {"float underflow gives zero", with_folder(R"(, "remote_volume": 1e-50, "passthrough_volume": -1e-400)"),
     [](Settings& s) {
       // 1e-50 lies below the smallest float subnormal, so it becomes 0.
       s.remote_volume = 0.0f;
       // -1e-400 underflows even a double, yet keeps its sign and reads as -0.0.
       s.passthrough_volume = -0.0f;
     }},
    {"null device is absent, empty name is not",
     with_folder(R"(, "input_device": "", "output_device": null)"),
     [](Settings& s) {
       s.input_device = "";
       // JSON null becomes an absent device, which is different from the empty name above.
       s.output_device.reset();
     }},
    {"escapes and non-ASCII", with_folder(R"(, "input_device": "Ü \"q\" \u00e9\n\ud83c\udfb8")"),
     [](Settings& s) { s.input_device = "Ü \"q\" é\n\xf0\x9f\x8e\xb8"; }},
    {"jitter limits", with_folder(R"(, "jitter_buffer_ms": 4294967295)"),
     [](Settings& s) { s.jitter_buffer_ms = 4294967295u; }},
    {"jitter zero", with_folder(R"(, "jitter_buffer_ms": 0)"),
     [](Settings& s) { s.jitter_buffer_ms = 0; }},
    {"surrounding whitespace", " \n\t" + with_folder("") + "\r\n \t", [](Settings&) {}},

    // Refused files.
    {"every key but the folder",
     R"({"server_addr": "10.0.0.1:9000", "dark_mode": false, "jitter_buffer_ms": 40})", {}},
    {"jitter fraction", with_folder(R"(, "jitter_buffer_ms": 150.5)"), {}},
    {"jitter whole fraction", with_folder(R"(, "jitter_buffer_ms": 150.0)"), {}},
    {"jitter exponent", with_folder(R"(, "jitter_buffer_ms": 1e2)"), {}},
    {"jitter negative", with_folder(R"(, "jitter_buffer_ms": -1)"), {}},
    {"jitter minus zero", with_folder(R"(, "jitter_buffer_ms": -0)"), {}},
    {"jitter string", with_folder(R"(, "jitter_buffer_ms": "200")"), {}},
    {"jitter too large", with_folder(R"(, "jitter_buffer_ms": 4294967296)"), {}},
    {"jitter beyond 64 bits", with_folder(R"(, "jitter_buffer_ms": 18446744073709551616)"), {}},
    {"jitter null", with_folder(R"(, "jitter_buffer_ms": null)"), {}},
    {"float beyond float range", with_folder(R"(, "window_width": 1e39)"), {}},
    {"float beyond double range", with_folder(R"(, "window_width": 1e400)"), {}},
    {"trailing text", with_folder("") + " x", {}},
    {"second object", with_folder("") + "{}", {}},
    {"trailing comma", with_folder("") + ",", {}},
    {"duplicate known key", with_folder(R"(, "dark_mode": true, "dark_mode": true)"), {}},
    {"duplicate folder", with_folder(R"(, "recordings_folder": "/rec")"), {}},
    {"duplicate unknown key", with_folder(R"(, "extra": 1, "extra": 1)"), {}},
    {"duplicate through escape", with_folder(R"(, "dark_mode": true, "\u0064ark_mode": true)"), {}},
    {"folder not a string", R"({"recordings_folder": 5})", {}},
    {"folder null", R"({"recordings_folder": null})", {}},
    {"folder array", R"({"recordings_folder": ["/rec"]})", {}},
    {"server null", with_folder(R"(, "server_addr": null)"), {}},
    {"server number", with_folder(R"(, "server_addr": 7800)"), {}},
    {"device number", with_folder(R"(, "input_device": 5)"), {}},
    {"device false", with_folder(R"(, "output_device": false)"), {}},
    {"device object", with_folder(R"(, "output_device": {})"), {}},
    {"flag as number", with_folder(R"(, "dark_mode": 1)"), {}},
    {"flag as string", with_folder(R"(, "passthrough_enabled": "true")"), {}},
    {"flag null", with_folder(R"(, "dark_mode": null)"), {}},
    {"float as string", with_folder(R"(, "remote_volume": "1.0")"), {}},
    {"float as flag", with_folder(R"(, "remote_volume": true)"), {}},
    {"float null", with_folder(R"(, "window_height": null)"), {}},
    {"float in array", with_folder(R"(, "window_width": [800])"), {}},
    {"NaN literal", with_folder(R"(, "window_width": NaN)"), {}},
    {"top-level array", R"([{"recordings_folder": "/rec"}])", {}},
    {"top-level string", R"("/rec")", {}},
    {"empty file", "", {}},
    {"only whitespace", " \n", {}},
    {"cut short", R"({"recordings_folder": "/rec")", {}},
    {"comment", R"({/* note */ "recordings_folder": "/rec"})", {}},
    {"byte order mark", "\xEF\xBB\xBF" + with_folder(""), {}},
    {"invalid UTF-8 in a value", R"({"recordings_folder": "/r)" "\xff" R"(ec"})", {}},
    {"invalid UTF-8 in an unknown value", with_folder(R"(, "extra": ")" "\xc3\x28" R"(")"), {}},
    {"overlong encoding", R"({"recordings_folder": "/)" "\xc0\xaf" R"("})", {}},
    {"encoded surrogate", R"({"recordings_folder": "/)" "\xed\xa0\x80" R"("})", {}},
    {"lone escaped surrogate", R"({"recordings_folder": "/\ud800"})", {}},
};

// A refused file gives the defaults record, whose folder comes from the user-dirs file as
// "/music/quorbel". An accepted file instead starts from Settings{}, so keys left out take the
// member defaults and not the defaults() folder.
TEST_F(SettingsStore, LoadAcceptsWellFormedFilesAndRefusesTheRestWhole) {
  write_text(home_ / ".config/user-dirs.dirs", "XDG_MUSIC_DIR=\"/music\"\n");
  Settings fallback;
  fallback.recordings_folder = "/music/quorbel";
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    write_text(config_file(), c.text);
    Settings expected = fallback;
    // A row with changes means the file was accepted.
    if (c.changes) {
      expected = Settings{};
      expected.recordings_folder = "/rec";
      c.changes(expected);
    }
    expect_same_record(Settings::load(), expected);
    // Loading reads the file and never rewrites or normalises it.
    EXPECT_EQ(read_text(config_file()), c.text) << "loading must not touch the file";
  }
}

// Folders where the files should be: reading them fails rather than finding an empty text.
TEST_F(SettingsStore, UnreadableFilesGiveDefaults) {
  // Folders stand where both files should be. Each read fails, so load falls back to defaults
  // whose recordings folder sits under home_.
  fs::create_directories(config_file());
  fs::create_directories(home_ / ".config/user-dirs.dirs");
  Settings expected;
  expected.recordings_folder = home_ / "quorbel";
  EXPECT_EQ(Settings::load(), expected);
}

// ---------------------------------------------------------------------------------------------
// Saving

TEST_F(SettingsStore, SavedRecordReadsBackEqual) {
  // The extreme values include the smallest subnormal, the largest finite float, and a negative
  // zero that only the bit comparison tells apart from 0.0.
  Settings tiny = unusual_record();
  tiny.remote_volume = 1e-45f;  // smallest subnormal
  tiny.passthrough_volume = -0.0f;
  tiny.window_width = 3.4028235e38f;
  tiny.window_height = 1e-7f;
  tiny.input_device.reset();
  // A relative folder with control characters must survive escaping on save and unescaping on
  // load.
  tiny.recordings_folder = "rel/\x01\x1f\x7f\t\b\f\r";
  // Each save overwrites the previous record's file before it is read back.
  for (const Settings& record : {Settings::defaults(), unusual_record(), tiny}) {
    record.save();
    expect_same_record(Settings::load(), record);
  }
}

TEST_F(SettingsStore, SavedTextHasFixedLayoutAndEscaping) {
  Settings record = unusual_record();
  record.recordings_folder = "/m/\"q\"\\x\n\x1f\x7f é";
  record.output_device.reset();
  record.save();
  EXPECT_EQ(read_text(config_file()),
            "{\n"
            "  \"recordings_folder\": \"/m/\\\"q\\\"\\\\x\\n\\u001f\x7f é\",\n"
            "  \"server_addr\": \"[2001:db8::1]:7800\",\n"
            "  \"input_device\": \"\",\n"
            "  \"output_device\": null,\n"
            "  \"dark_mode\": false,\n"
            "  \"remote_volume\": 0.1,\n"
            "  \"passthrough_enabled\": true,\n"
            "  \"passthrough_volume\": 0.33333334,\n"
            "  \"window_width\": 1234.5,\n"
            "  \"window_height\": 16777216.0,\n"
            "  \"jitter_buffer_ms\": 4294967295\n"
            "}");
}

// Each value is written with the fewest digits that still read back to the same float. Whole
// numbers get ".0", and very small or very large values switch to exponent form with at least two
// exponent digits.
TEST_F(SettingsStore, FloatsAreWrittenInShortestFormThatReadsBack) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},          {500.0f, "500.0"},        {450.0f, "450.0"},
      {0.0f, "0.0"},          {-0.0f, "-0.0"},          {0.1f, "0.1"},
      {0.7f, "0.7"},          {1.0f / 3.0f, "0.33333334"}, {123456792.0f, "123456792.0"},
      {1e-7f, "1e-07"},       {1e10f, "1e+10"},         {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},      {-2.5f, "-2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Settings record = Settings::defaults();
    record.window_width = c.value;
    record.save();
    const std::string text = read_text(config_file());
    // The trailing ",\n" stops a shorter text from matching the start of a longer one; for example
    // "1.0" would otherwise also match "1.05".
    EXPECT_NE(text.find(std::string("\"window_width\": ") + c.text + ",\n"), std::string::npos)
        << text;
    expect_same_record(Settings::load(), record);
  }
}

// Keys the record does not know survive loading but are not kept in the record, so saving drops
// them.
TEST_F(SettingsStore, UnknownKeysAreDroppedAtTheNextSave) {
  write_text(config_file(), with_folder(R"(, "extra": [1, 2], "dark_mode": false)"));
  Settings loaded = Settings::load();
  ASSERT_FALSE(loaded.dark_mode);
  loaded.save();
  const std::string text = read_text(config_file());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  expect_same_record(Settings::load(), loaded);
}

TEST_F(SettingsStore, SaveCreatesMissingFoldersWithUmaskApplied) {
  const fs::path config = root_ / "a/b/c";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // With umask 027, new folders get 0777 & ~027 = 0750.
  const mode_t old_mask = umask(027);
  unusual_record().save();
  // The umask is restored at once so later tests and files are not affected.
  umask(old_mask);
  ASSERT_TRUE(fs::is_regular_file(config / "quorbel/settings.json"));
  // Every missing level is created, from root_/a down to the quorbel folder.
  for (const fs::path& folder : {root_ / "a", root_ / "a/b", config, config / "quorbel"}) {
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u) << folder;
  }
  expect_same_record(Settings::load(), unusual_record());
}

TEST_F(SettingsStore, SaveReplacesTheWholeFileInPlace) {
  // The old content is longer than the new text, so the ends_with check below also shows that the
  // file is truncated.
  write_text(config_file(), std::string(4096, 'x'));
  // The lambda is called at once; its stat result is not checked.
  const auto inode_before = [&] {
    struct stat info {};
    stat(config_file().c_str(), &info);
    return info.st_ino;
  }();
  Settings::defaults().save();
  const std::string text = read_text(config_file());
  EXPECT_TRUE(text.starts_with("{\n  \"recordings_folder\": "));
  EXPECT_TRUE(text.ends_with("\n  \"jitter_buffer_ms\": 200\n}"));
  struct stat info {};
  ASSERT_EQ(stat(config_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_ino, inode_before) << "the file is rewritten, not replaced by another";
  // A single entry in the folder means no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_file().parent_path()),
                          fs::directory_iterator()),
            1);
}

// Running as root, permission bits would not stop the write; a regular file where a folder
// must be does, for every user.
TEST_F(SettingsStore, SaveIntoUnusableLocationChangesNothing) {
  const fs::path blocker = root_ / "not-a-folder";
  write_text(blocker, "keep");
  // The quorbel folder would have to go inside a regular file, which fails even for root.
  setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  unusual_record().save();
  EXPECT_EQ(read_text(blocker), "keep");
  // With no user-dirs file in home_, the defaults put recordings under home_/quorbel.
  EXPECT_EQ(Settings::load(), Settings::defaults());

  unsetenv("XDG_CONFIG_HOME");
  // In the second half a folder occupies the file's path; save must leave it in place and empty.
  fs::create_directories(config_file());  // a folder where the file should be
  unusual_record().save();
  EXPECT_TRUE(fs::is_directory(config_file()));
  EXPECT_TRUE(fs::is_empty(config_file()));
}

// Each byte sequence below is not valid UTF-8. Save must then write nothing and leave the previous
// file byte for byte as it was.
TEST_F(SettingsStore, TextThatIsNotUtf8IsNotWritten) {
  const std::string previous = with_folder(R"(, "dark_mode": false)");
  const struct {
    const char* name;
    std::function<void(Settings&)> spoil;
  } cases[] = {
      {"folder", [](Settings& s) { s.recordings_folder = "/rec/\xff"; }},
      {"server", [](Settings& s) { s.server_addr = "\xc0\x80"; }},
      {"device", [](Settings& s) { s.output_device = "Card \xe9"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous file is rewritten before each case, so every case starts from the same known
    // text.
    write_text(config_file(), previous);
    Settings record = unusual_record();
    c.spoil(record);
    record.save();
    EXPECT_EQ(read_text(config_file()), previous);
  }
}

}  // namespace
}  // namespace quorbel
