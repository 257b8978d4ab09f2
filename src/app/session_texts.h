// Texts the session and settings screens build from the Session's values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "network/network_cells.h"

namespace quorbel {

// "Connected (Direct) • 23 ms", "Connected (Relayed)"; the time is rounded to the
// nearest millisecond, an exact half upwards.
std::string connected_status_line(bool direct, uint32_t rtt_us);

// The warning when the peer runs another version; nothing before its version arrived.
std::optional<std::string> version_mismatch_line(const std::optional<std::string>& remote_version);

// "HH:MM:SS", hours not wrapped at a day: 100 hours read 100:00:00.
std::string elapsed_time_text(std::chrono::steady_clock::duration elapsed);

enum class RecordingAgreement { Both, LocalOnly, RemoteOnly, Neither };
RecordingAgreement recording_agreement(bool local, bool remote);
const char* recording_agreement_text(RecordingAgreement agreement);

// The jitter buffer "Auto" picks: 1.5 round trips rounded to 10 ms, 10 to 1000 ms;
// 200 ms without a session or before the first measurement.
uint32_t auto_jitter_buffer_ms(std::optional<uint32_t> session_rtt_us);

// The jitter slider's value text: "Off" below 1 ms, otherwise "<n> ms".
std::string jitter_buffer_text(int buffer_ms);

}  // namespace quorbel
