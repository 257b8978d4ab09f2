#include "room_code.h"

#include <sys/random.h>

#include <array>
#include <span>
#include <cerrno>
#include <cstdlib>
#include <cstdio>

namespace quorbel::server {
namespace {

void fill_random(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a cryptographic source codes would be guessable; stop instead.
      std::perror("getrandom");
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string random_room_code() {
  // 248 = 8 * 31: bytes at or above it are redrawn so every letter is equally likely.
  constexpr unsigned kUnbiasedLimit = 256 - 256 % kRoomCodeAlphabet.size();
  std::string code;
  std::array<uint8_t, 16> pool{};
  while (code.size() < kRoomCodeLength) {
    fill_random(pool);
    for (uint8_t byte : pool) {
      if (byte >= kUnbiasedLimit) continue;
      code += kRoomCodeAlphabet[byte % kRoomCodeAlphabet.size()];
      if (code.size() == kRoomCodeLength) break;
    }
  }
  return code;
}

std::string room_tag(uint64_t room_id, std::string_view code) {
  return "room " + std::to_string(room_id) + " (" + std::string(code.substr(0, 2)) + "..)";
}

}  // namespace quorbel::server
