// Every wait of connection establishment, hole punching, relay set-up and the
// update check. The defaults are the program's values; tests shorten them.
#pragma once

#include <chrono>

namespace quorbel {

struct SignalingTimings {
  using ms = std::chrono::milliseconds;

  // Signaling connection.
  ms server_connect_timeout{5000};
  ms server_read_timeout{2000};  // bounds each blocking read, hence how late a cancel is seen
  ms greeting_wait{5000};
  ms create_room_wait{10000};
  ms peer_wait{300000};           // host, until the joiner arrives
  ms instructions_wait{30000};    // the whole wait loop
  ms instructions_read_slice{500};
  ms probe_repeat_interval{500};
  ms after_failed_punch_wait{10000};

  // UDP.
  ms establishment_read_timeout{200};  // also the longest receive wait while punching
  ms result_read_timeout{100};
  ms punch_duration{10000};
  ms punch_interval{100};
  ms relay_read_timeout{100};

  // Update check.
  ms update_connect_timeout{3000};
  ms update_read_timeout{3000};
};

}  // namespace quorbel
