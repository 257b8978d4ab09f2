/*
 * Serializes a PeerStats record into indented JSON text and writes that text to a file.
 * stats_json_text builds an ordered_json, so keys come out in the order they are assigned here.
 * Optional fields are written as null rather than omitted, so every key is present in every file.
 */
#include "peer/stats.h"

#include <nlohmann/json.hpp>

#include "common/file_text.h"

namespace quorbel::peer {
namespace {

// An engaged optional becomes its value and an empty one becomes JSON null, so absent measurements
// still produce their key.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string stats_json_text(const PeerStats& s) {
  nlohmann::ordered_json j;
  j["room_code"] = s.room_code;
  // The bool is written as the word "direct" or "relayed" rather than true/false.
  j["path"] = s.direct ? "direct" : "relayed";
  j["session_seconds"] = s.session_seconds;
  j["frames_sent"] = s.frames_sent;
  j["audio_frames_received"] = s.audio_frames_received;
  j["frames_played"] = s.frames_played;
  j["frames_concealed"] = s.frames_concealed;
  j["late_frames_dropped"] = s.late_frames_dropped;
  j["duplicate_frames_dropped"] = s.duplicate_frames_dropped;
  j["capture_samples_dropped"] = s.capture_samples_dropped;
  j["remote_samples_dropped"] = s.remote_samples_dropped;
  j["rtt_us"] = or_null(s.rtt_us);
  j["session_started_ns"] = or_null(s.session_started_ns);
  j["first_captured_ns"] = or_null(s.first_captured_ns);
  j["first_played_ns"] = or_null(s.first_played_ns);
  j["sync_tone_ns"] = or_null(s.sync_tone_ns);
  j["recording_started_ns"] = or_null(s.recording_started_ns);
  j["recording_path"] = or_null(s.recording_path);
  j["input_file_underrun_samples"] = or_null(s.input_file_underrun_samples);
  j["output_file_first_block_ns"] = or_null(s.output_file_first_block_ns);
  j["output_file_samples_dropped"] = or_null(s.output_file_samples_dropped);
  // Room codes and paths are not guaranteed UTF-8; replace rather than throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The only failure reported is write_file_text returning false; the error names the path, and
// nothing is written to standard error here.
Result<void> write_stats_json(const std::string& path, const PeerStats& stats) {
  if (!write_file_text(path, stats_json_text(stats)))
    return make_error("Failed to write statistics file: " + path);
  return {};
}

}  // namespace quorbel::peer
