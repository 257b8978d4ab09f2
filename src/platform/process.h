// Starting helper programs (opener, folder picker) directly, never through a shell:
// each argument reaches the program as exactly one argv entry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorbel {

// Starts `program` (looked up in PATH) with `args` and does not wait for it; a
// background thread reaps it. Fails only when the program cannot be started.
Result<void> launch_detached(const std::string& program, const std::vector<std::string>& args);

struct ProgramOutput {
  int exit_status = -1;  // -1 when the program did not exit normally
  std::string standard_output;
};

// Starts `program` with `args`, waits for it and returns what it printed on
// standard output. Fails when the program cannot be started (e.g. not installed).
Result<ProgramOutput> run_and_capture(const std::string& program,
                                      const std::vector<std::string>& args);

}  // namespace quorbel
