// Fuzzes what the server does with datagrams on its two UDP ports, against
// rooms waiting, relayed with registered endpoints, and everything between.
#include "fuzz_world.h"

using namespace quorbel::server::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(std::span(data, size));
  FuzzWorld world;
  world.populate();
  while (!input.empty()) {
    const uint8_t flags = input.byte();
    if ((flags & 0x0F) == 0x0F) {
      world.advance(input.byte() % 64);
      continue;
    }
    if ((flags & 0x0F) == 0x0E) {
      world.send(input.byte(), quorbel::proto::HolePunchResult{(flags & 0x10) != 0});
      continue;
    }
    const bool alt_port = flags & 0x80;
    const uint8_t source = input.byte();
    world.datagram(alt_port, source, input.bytes(input.byte()));
  }
  return 0;
}
