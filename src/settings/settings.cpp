#include "settings/settings.h"

#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/build_config.h"
#include "common/file_text.h"
#include "common/json_string.h"
#include "platform/folders.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderName = "quorbel";
constexpr std::string_view kFileName = "settings.json";

// JSON keys, in file order; Field indexes this table.
enum class Field {
  RecordingsFolder,
  ServerAddr,
  InputDevice,
  OutputDevice,
  DarkMode,
  RemoteVolume,
  PassthroughEnabled,
  PassthroughVolume,
  WindowWidth,
  WindowHeight,
  JitterBufferMs,
  Unknown,
};
constexpr std::array<std::string_view, 11> kKeys = {
    "recordings_folder",  "server_addr",   "input_device",  "output_device",
    "dark_mode",          "remote_volume", "passthrough_enabled",
    "passthrough_volume", "window_width",  "window_height", "jitter_buffer_ms",
};

Field field_of(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<Field>(i);
  }
  return Field::Unknown;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;  // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;  // overlong
      if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      const unsigned char min = k == 1 ? low : 0x80, max = k == 1 ? high : 0xBF;
      if (byte < min || byte > max) return false;
    }
    i += length;
  }
  return true;
}

// The 32-bit float nearest to a JSON number token. `approx` is the parser's double for the
// same token and only tells overflow from underflow. None when the number is beyond the
// float range, since no finite float is near it and the file could not be written back.
std::optional<float> float_from_token(std::string token, double approx) {
  // The parser puts the locale's decimal point into the token; from_chars wants '.'.
  for (char& c : token) {
    if (std::string_view("0123456789+-eE").find(c) == std::string_view::npos) c = '.';
  }
  float value = 0.0f;
  const char* end = token.data() + token.size();
  auto [stop, error] = std::from_chars(token.data(), end, value);
  if (error == std::errc() && stop == end) return value;
  if (error == std::errc::result_out_of_range && std::fabs(approx) < 1.0) {
    return static_cast<float>(std::copysign(0.0, approx));
  }
  return std::nullopt;
}

// Builds a Settings from parser events. Only members of the top-level object are looked at;
// values of unknown keys, nested or not, are skipped. Returning false stops the parse.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<Settings> finish(bool parsed) const {
    if (!parsed || !seen_.contains(std::string(kKeys[0]))) return std::nullopt;
    return settings_;
  }

  bool null() override {
    return value([&](Field field) {
      if (field != Field::InputDevice && field != Field::OutputDevice) return false;
      device(field).reset();
      return true;
    });
  }

  bool boolean(bool flag) override {
    return value([&](Field field) {
      if (field == Field::DarkMode) settings_.dark_mode = flag;
      else if (field == Field::PassthroughEnabled) settings_.passthrough_enabled = flag;
      else return false;
      return true;
    });
  }

  // Only tokens with a minus sign arrive here, so jitter_buffer_ms refuses them all.
  bool number_integer(number_integer_t number) override {
    return value([&](Field field) {
      float* target = float_field(field);
      if (target == nullptr) return false;
      *target = static_cast<float>(number);
      return true;
    });
  }

  bool number_unsigned(number_unsigned_t number) override {
    return value([&](Field field) {
      if (field == Field::JitterBufferMs) {
        if (number > std::numeric_limits<std::uint32_t>::max()) return false;
        settings_.jitter_buffer_ms = static_cast<std::uint32_t>(number);
        return true;
      }
      float* target = float_field(field);
      if (target == nullptr) return false;
      *target = static_cast<float>(number);
      return true;
    });
  }

  // Tokens with a fraction or exponent, and integers too large for 64 bits.
  bool number_float(number_float_t number, const string_t& token) override {
    return value([&](Field field) {
      float* target = float_field(field);
      if (target == nullptr) return false;
      auto converted = float_from_token(token, number);
      if (!converted) return false;
      *target = *converted;
      return true;
    });
  }

  bool string(string_t& text) override {
    return value([&](Field field) {
      if (field == Field::RecordingsFolder) settings_.recordings_folder = fs::path(text);
      else if (field == Field::ServerAddr) settings_.server_addr = text;
      else if (field == Field::InputDevice || field == Field::OutputDevice) device(field) = text;
      else return false;
      return true;
    });
  }

  bool binary(binary_t&) override { return false; }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    if (!seen_.insert(name).second) return false;
    pending_ = field_of(name);
    return true;
  }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  template <typename Apply>
  bool value(Apply apply) {
    if (depth_ == 0) return false;  // the text is not an object
    if (depth_ > 1 || pending_ == Field::Unknown) return true;
    return apply(pending_);
  }

  bool open(bool is_object) {
    if (depth_ == 0 && !is_object) return false;
    if (depth_ == 1 && pending_ != Field::Unknown) return false;  // no known key holds a container
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  float* float_field(Field field) {
    switch (field) {
      case Field::RemoteVolume: return &settings_.remote_volume;
      case Field::PassthroughVolume: return &settings_.passthrough_volume;
      case Field::WindowWidth: return &settings_.window_width;
      case Field::WindowHeight: return &settings_.window_height;
      default: return nullptr;
    }
  }

  std::optional<std::string>& device(Field field) {
    return field == Field::InputDevice ? settings_.input_device : settings_.output_device;
  }

  Settings settings_;
  std::set<std::string> seen_;
  Field pending_ = Field::Unknown;
  int depth_ = 0;
};

std::optional<Settings> parse(const std::string& text) {
  // A byte order mark is not JSON whitespace, though the parser would skip it.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  SettingsReader reader;
  const bool parsed = nlohmann::json::sax_parse(text, &reader);
  return reader.finish(parsed);
}

// Shortest text that reads back as the same float, with ".0" on whole numbers so the value
// still reads as a fraction. None for infinities and NaN, which JSON cannot hold.
std::optional<std::string> float_text(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buffer[64];
  auto [end, error] = std::to_chars(std::begin(buffer), std::end(buffer), value);
  std::string text(buffer, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// None when a text is not valid UTF-8: such a file would be refused whole on the next load.
std::optional<std::string> serialize(const Settings& s) {
  const std::string folder = s.recordings_folder.string();
  if (!is_valid_utf8(folder) || !is_valid_utf8(s.server_addr) ||
      !is_valid_utf8(s.input_device.value_or("")) || !is_valid_utf8(s.output_device.value_or(""))) {
    return std::nullopt;
  }
  std::array<std::string, kKeys.size()> values;
  auto set = [&values](Field field, std::string text) {
    values[static_cast<std::size_t>(field)] = std::move(text);
  };
  auto quoted = [](std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
  };
  auto optional_quoted = [&](const std::optional<std::string>& text) {
    return text ? quoted(*text) : std::string("null");
  };
  auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  set(Field::RecordingsFolder, quoted(folder));
  set(Field::ServerAddr, quoted(s.server_addr));
  set(Field::InputDevice, optional_quoted(s.input_device));
  set(Field::OutputDevice, optional_quoted(s.output_device));
  set(Field::DarkMode, flag(s.dark_mode));
  set(Field::PassthroughEnabled, flag(s.passthrough_enabled));
  set(Field::JitterBufferMs, std::to_string(s.jitter_buffer_ms));
  const std::array<std::pair<Field, float>, 4> floats = {{
      {Field::RemoteVolume, s.remote_volume},
      {Field::PassthroughVolume, s.passthrough_volume},
      {Field::WindowWidth, s.window_width},
      {Field::WindowHeight, s.window_height},
  }};
  for (auto [field, number] : floats) {
    auto text = float_text(number);
    if (!text) return std::nullopt;
    set(field, std::move(*text));
  }

  std::string out = "{\n";
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    out += "  ";
    append_json_string(out, kKeys[i]);
    out += ": ";
    out += values[i];
    out += i + 1 < kKeys.size() ? ",\n" : "\n";
  }
  out += '}';
  return out;
}

}  // namespace

std::string default_server_addr() { return kDefaultServer; }

fs::path Settings::config_path() {
  return app_data_folder().value_or(".") / kFolderName / kFileName;
}

Settings Settings::defaults() {
  auto base = music_folder();
  if (!base) base = home_folder();
  Settings settings;
  settings.recordings_folder = base.value_or(".") / kFolderName;
  return settings;
}

Settings Settings::load() {
  auto text = read_file_text(config_path());
  if (!text || !is_valid_utf8(*text)) return defaults();
  auto parsed = parse(*text);
  return parsed ? std::move(*parsed) : defaults();
}

void Settings::save() const {
  const fs::path path = config_path();
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  auto text = serialize(*this);
  if (!text) return;
  write_file_text(path, *text);
}

}  // namespace quorbel
