/*
 * Builds the display strings and derived numbers that the session and settings screens show from a
 * session's values: the connection line, the version warning, the elapsed-time clock, the
 * recording-agreement text and the jitter buffer values. Each function takes plain values and
 * returns a result without keeping state, so they can be called in any order on every frame.
 */
#include "app/session_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/build_config.h"

namespace quorbel {

std::string connected_status_line(bool direct, uint32_t rtt_us) {
  std::string line = direct ? "Connected (Direct)" : "Connected (Relayed)";
  // kRttUnmeasuredUs marks a round trip not yet measured, and then the line carries no time.
  if (rtt_us != kRttUnmeasuredUs) {
    // lround rounds halves away from zero, so 23500 µs gives 23.5 and then 24 ms, and 23499 µs
    // gives 23 ms.
    const long rtt_ms = std::lround(static_cast<double>(rtt_us) / 1000.0);
    line += " \u2022 " + std::to_string(rtt_ms) + " ms";
  }
  return line;
}

std::optional<std::string> version_mismatch_line(const std::optional<std::string>& remote_version) {
  // With no remote version yet, or with one equal to kProgramVersion, there is no warning line.
  if (!remote_version || *remote_version == kProgramVersion) return std::nullopt;
  return std::string("\u26A0 Version mismatch: you are on v") + kProgramVersion +
         ", remote is on v" + *remote_version;
}

std::string elapsed_time_text(std::chrono::steady_clock::duration elapsed) {
  // A negative duration is clamped to 0, so the text never shows minus signs.
  const long long total = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  char text[48];
  // For example, 3725 s reads 01:02:05, and 360000 s reads 100:00:00 because the hours field only
  // has a minimum width.
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", total / 3600, total % 3600 / 60,
                total % 60);
  return text;
}

RecordingAgreement recording_agreement(bool local, bool remote) {
  if (local) return remote ? RecordingAgreement::Both : RecordingAgreement::LocalOnly;
  return remote ? RecordingAgreement::RemoteOnly : RecordingAgreement::Neither;
}

const char* recording_agreement_text(RecordingAgreement agreement) {
  switch (agreement) {
    case RecordingAgreement::Both: return "\u2714 Both users are recording";
    case RecordingAgreement::LocalOnly: return "\u26A0 Remote user is not recording";
    case RecordingAgreement::RemoteOnly: return "\u26A0 Remote user is recording, but you are not";
    case RecordingAgreement::Neither: break;
  }
  return "Not recording";
}

uint32_t auto_jitter_buffer_ms(std::optional<uint32_t> session_rtt_us) {
  if (!session_rtt_us || *session_rtt_us == kRttUnmeasuredUs) return 200;
  // The fraction is truncated: 47000 µs gives 47 ms × 1.5 = 70.5, and then 70.
  const auto t = static_cast<int64_t>(static_cast<double>(*session_rtt_us) / 1000.0 * 1.5);
  // This rounds to the nearest 10 with halves going up: 70 becomes 70 and 75 becomes 80. A 2000 µs
  // round trip gives 3, then 0, which the clamp raises to 10.
  const int64_t rounded = (t + 5) / 10 * 10;
  return static_cast<uint32_t>(std::clamp<int64_t>(rounded, 10, 1000));
}

std::string jitter_buffer_text(int buffer_ms) {
  // Zero and negative values both read "Off".
  return buffer_ms < 1 ? "Off" : std::to_string(buffer_ms) + " ms";
}

}  // namespace quorbel
