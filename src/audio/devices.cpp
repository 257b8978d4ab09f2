/*
 * Builds the device lists the interface shows, keeping only devices that report at least one
 * configuration for the wanted direction. It also maps a stored or previously selected name back
 * to an index in a fresh list.
 */
#include "audio/devices.h"

namespace quorbel {
namespace {

template <typename HasConfigs>
DeviceList list_devices(const AudioHost& host, HasConfigs has_configs) {
  DeviceList list;
  auto devices = host.devices();
  // A host that cannot list its devices yields two empty vectors rather than an error.
  if (!devices) return list;
  for (const Device& device : *devices) {
    if (!has_configs(device)) continue;
    list.devices.push_back(device);
    list.names.push_back(device_name(device));
  }
  return list;
}

}  // namespace

std::string device_name(const Device& device) {
  auto name = device.backend().name();
  return name ? *name : std::string("Unknown");
}

DeviceList list_input_devices(const AudioHost& host) {
  return list_devices(host, [](const Device& device) {
    auto configs = device.backend().supported_input_configs();
    return configs && !configs->empty();
  });
}

DeviceList list_output_devices(const AudioHost& host) {
  return list_devices(host, [](const Device& device) {
    auto configs = device.backend().supported_output_configs();
    return configs && !configs->empty();
  });
}

std::size_t select_device_by_name(std::span<const std::string> names,
                                  std::optional<std::string_view> stored_name) {
  if (!stored_name) return 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *stored_name) return i;
  }
  // Also 0 for an empty list, so callers always get an index back.
  return 0;
}

std::size_t reselect_device(std::span<const std::string> old_names, std::size_t old_index,
                            std::span<const std::string> new_names) {
  if (old_index >= old_names.size()) return 0;
  // E.g. old [A, B] at index 1 and new [C, B] give 1; if B is gone from the new list, the result
  // falls back to 0.
  return select_device_by_name(new_names, old_names[old_index]);
}

}  // namespace quorbel
