// The headless peer from start to "bye": devices, connection, session, leave.
#pragma once

#include "peer/options.h"

namespace quorbel::peer {

// Returns the process's exit status: 0 after an orderly leave, 1 after an
// error, whose text has gone to standard error. SIGINT and SIGTERM must be
// blocked already (block_stop_signals).
int run_peer(const PeerOptions& options);

}  // namespace quorbel::peer
