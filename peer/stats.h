// The statistics file a peer leaves behind: what its session counted, and the
// monotonic-clock times that let two peers on one machine be lined up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace quorbel::peer {

struct PeerStats {
  std::string room_code;
  bool direct = false;
  double session_seconds = 0;

  uint64_t frames_sent = 0;
  uint64_t audio_frames_received = 0;
  uint64_t frames_played = 0;
  uint64_t frames_concealed = 0;
  uint64_t late_frames_dropped = 0;
  uint64_t duplicate_frames_dropped = 0;
  // Samples lost because a ring was full: the capture feed, the remote feed.
  uint64_t capture_samples_dropped = 0;
  uint64_t remote_samples_dropped = 0;
  std::optional<uint32_t> rtt_us;  // absent: never measured

  // Monotonic nanoseconds (steady_clock); absent when it never happened.
  std::optional<uint64_t> session_started_ns;
  std::optional<uint64_t> first_captured_ns;
  std::optional<uint64_t> first_played_ns;
  std::optional<uint64_t> sync_tone_ns;
  std::optional<uint64_t> recording_started_ns;
  std::optional<std::string> recording_path;

  // File devices only.
  std::optional<uint64_t> input_file_underrun_samples;
  std::optional<uint64_t> output_file_first_block_ns;
  std::optional<uint64_t> output_file_samples_dropped;
};

// Pretty JSON, keys as the fields are named, absent values as null.
std::string stats_json_text(const PeerStats& stats);

// Error: "Failed to write statistics file: ...".
Result<void> write_stats_json(const std::string& path, const PeerStats& stats);

}  // namespace quorbel::peer
