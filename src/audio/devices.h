// Device lists as the user interface shows them, and finding a stored device by name.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device_layer.h"

namespace quorbel {

// The device's name as the layer reports it, or "Unknown".
std::string device_name(const Device& device);

// Devices in the host's order with their names, same order in both lists.
struct DeviceList {
  std::vector<Device> devices;
  std::vector<std::string> names;
};

// Devices with at least one supported input (output) configuration; empty when
// the host cannot list its devices.
DeviceList list_input_devices(const AudioHost& host = default_host());
DeviceList list_output_devices(const AudioHost& host = default_host());

// Index of the first name byte-for-byte equal to the stored one; 0 when the
// stored name is absent or not found.
std::size_t select_device_by_name(std::span<const std::string> names,
                                  std::optional<std::string_view> stored_name);

// After a rescan: the index of the previously selected name in the new list.
std::size_t reselect_device(std::span<const std::string> old_names, std::size_t old_index,
                            std::span<const std::string> new_names);

}  // namespace quorbel
