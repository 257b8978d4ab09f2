// Room codes: short, unguessable, and never written to a log in full.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quorbel::server {

// No 0/o, 1/l/i: codes are read aloud and typed by hand.
inline constexpr std::string_view kRoomCodeAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::size_t kRoomCodeLength = 6;

// Makes one candidate code; the registry retries on a clash with a live room.
using CodeGenerator = std::function<std::string()>;

// Six characters drawn uniformly from the alphabet with the system's
// cryptographic random source (getrandom).
std::string random_room_code();

// What logs show of a room: its serial number and the code's first two
// characters, enough to match a user's report but useless for joining.
std::string room_tag(uint64_t room_id, std::string_view code);

}  // namespace quorbel::server
