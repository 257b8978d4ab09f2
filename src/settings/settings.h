// The user's persistent preferences and their JSON file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorbel {

// The built-in signaling server, "<IPv4>:7800".
std::string default_server_addr();

// A plain value; members are in file order, initialised to their per-key defaults.
struct Settings {
  std::filesystem::path recordings_folder;
  std::string server_addr = default_server_addr();
  std::optional<std::string> input_device;  // absent: none chosen
  std::optional<std::string> output_device;
  bool dark_mode = true;
  float remote_volume = 1.0f;
  bool passthrough_enabled = false;
  float passthrough_volume = 1.0f;
  float window_width = 500.0f;
  float window_height = 450.0f;
  std::uint32_t jitter_buffer_ms = 200;

  // The stored record, or defaults() when the file is missing, unreadable or invalid.
  static Settings load();
  // Writes the record over the file; failures are ignored.
  void save() const;
  // <application-data folder>/quorbel/settings.json, or ./quorbel/settings.json without one.
  static std::filesystem::path config_path();
  // The per-key defaults with recordings_folder = <music folder, else home, else .>/quorbel.
  static Settings defaults();

  bool operator==(const Settings&) const = default;
};

}  // namespace quorbel
