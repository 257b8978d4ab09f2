// Fuzzes what the server does with bytes received on its TCP connections:
// framing, message parsing and the room state machine behind them.
#include "fuzz_world.h"

using namespace quorbel::server::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(std::span(data, size));
  FuzzWorld world;
  while (!input.empty()) {
    const uint8_t op = input.byte();
    switch (op % 6) {
      case 0: world.connect(input.byte()); break;
      case 1: {
        const uint8_t conn = input.byte();
        world.feed(conn, input.bytes(input.byte()));
        break;
      }
      case 2: world.disconnect(input.byte()); break;
      case 3: world.advance(input.byte() % 64); break;
      // Probes from the connections' own addresses let rooms move on.
      case 4: {
        const uint8_t source = input.byte();
        const uint8_t role = input.byte() % 2;
        const std::string code = "aaaaa" + std::string(1, static_cast<char>('a' + input.byte() % 4));
        world.probe(op & 0x80, source, role, code);
        break;
      }
      // A body with a matching header, so message parsing is reached often.
      case 5: {
        const uint8_t conn = input.byte();
        const auto body = input.bytes(input.byte());
        std::vector<uint8_t> frame = {0, 0, 0, static_cast<uint8_t>(body.size())};
        frame.insert(frame.end(), body.begin(), body.end());
        world.feed(conn, frame);
        break;
      }
    }
  }
  return 0;
}
