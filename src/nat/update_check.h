// Asking the default signaling server, once at start, for the newest version.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "common/shared.h"
#include "nat/timings.h"

namespace quorbel {

namespace version_check {
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
struct UpdateAvailable {
  std::string version;  // as the server sent it
  bool operator==(const UpdateAvailable&) const = default;
};
struct Failed {
  bool operator==(const Failed&) const = default;
};
}  // namespace version_check

// Starts as Checking; the check replaces it once.
using VersionCheckStatus = std::variant<version_check::Checking, version_check::UpToDate,
                                        version_check::UpdateAvailable, version_check::Failed>;

// Reads the greeting of the server at `server_addr` and compares its version
// with ours. Blocks up to a connect timeout plus a read timeout.
VersionCheckStatus check_latest_version(std::string_view server_addr,
                                        const SignalingTimings& timings = {});

// Checks against the server built into the program, never the user's setting,
// and stores the outcome into `status`.
void run_update_check(const SharedSlot<VersionCheckStatus>& status,
                      const SignalingTimings& timings = {});

// The same on a detached thread of its own.
void start_update_check(SharedSlot<VersionCheckStatus> status);

}  // namespace quorbel
