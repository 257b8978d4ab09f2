/*
 * Unit tests for the common layer: a sample ring handed out as a producer end and a consumer end,
 * shared value cells, parsing of numeric socket addresses, and the error kinds and texts that UDP
 * and TCP sockets report on loopback. Each test builds its own objects, so the tests can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/sample_ring.h"
#include "common/shared.h"
#include "common/socket.h"

namespace quorbel {
namespace {

TEST(SampleRing, FullRingDropsWhatDoesNotFitAndEmptyRingReturnsWhatItHas) {
  // Capacity is 8 samples. Of the 10 pushed, only the first 8 are taken and push returns that
  // count, so 9 and 10 are lost while the older samples stay, as out[7] == 8 shows.
  auto [producer, consumer] = make_sample_ring(8);
  std::vector<float> in{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(producer.push(in), 8u);
  std::vector<float> out(16);
  // pop returns at most what is stored, even though out has room for 16, and a second pop on the
  // emptied ring returns 0.
  EXPECT_EQ(consumer.pop(out), 8u);
  EXPECT_EQ(out[7], 8.0f);
  EXPECT_EQ(consumer.pop(out), 0u);
  // discard reports how many samples it dropped, here the 3 just pushed, and leaves nothing
  // available.
  producer.push(std::span(in).first(3));
  EXPECT_EQ(consumer.discard(), 3u);
  EXPECT_EQ(consumer.available(), 0u);
}

TEST(SampleRing, CarriesEverySampleInOrderAcrossThreads) {
  auto [producer, consumer] = make_sample_ring(1024);
  constexpr int kTotal = 200000;
  std::thread writer([&producer = producer] {
    float next = 0;
    while (next < kTotal) {
      float block[64];
      for (float& s : block) s = next++;
      // push may take only part of a block while the ring is full, so the writer retries with the
      // rest until all 64 samples are in.
      std::size_t sent = 0;
      while (sent < 64) sent += producer.push(std::span<const float>(block + sent, 64 - sent));
    }
  });
  float expected = 0;
  std::vector<float> out(100);
  // Every sample is an integer below 2^24, which a float holds exactly, so exact comparison shows
  // that none is lost, repeated or reordered.
  while (expected < kTotal) {
    const auto n = consumer.pop(out);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], expected++);
  }
  writer.join();
}

TEST(Cells, FloatCellKeepsBitsExactly) {
  auto cell = make_cell<float>(1.0f);
  cell->store(-0.0f);
  // -0.0f compares equal to 0.0f, so only signbit shows whether the sign bit survived the store.
  EXPECT_TRUE(std::signbit(cell->load()));
  // exchange returns the value held before, and the new value is then loaded back.
  EXPECT_EQ(cell->exchange(0.25f), -0.0f);
  EXPECT_EQ(cell->load(), 0.25f);
}

TEST(SocketAddr, ParsesOnlyNumericAddressesWithPort) {
  struct Case {
    const char* text;
    const char* parsed;  // nullptr: refused
  };
  // Only four-part dotted IPv4 and bracketed IPv6 literals are accepted, each followed by a colon
  // and a decimal port up to 65535. Host names, missing or signed ports, short forms like 127.1
  // and unbracketed IPv6 are refused.
  const Case cases[] = {
      {"127.0.0.1:7800", "127.0.0.1:7800"},
      {"[::1]:9000", "[::1]:9000"},
      {"[2001:db8::1]:1", "[2001:db8::1]:1"},
      {"localhost:7800", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.1:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto addr = SocketAddr::parse(c.text);
    if (c.parsed) {
      ASSERT_TRUE(addr.has_value()) << c.text;
      // Accepted text must come back unchanged from to_string.
      EXPECT_EQ(addr->to_string(), c.parsed);
    } else {
      EXPECT_FALSE(addr.has_value()) << c.text;
    }
  }
}

TEST(Sockets, UdpReadTimeoutIsReportedAsTimedOut) {
  // Port 0 lets the system pick a free port.
  auto socket = UdpSocket::bind(SocketAddr::loopback(0));
  ASSERT_TRUE(socket.ok()) << socket.error_text();
  // Nothing is ever sent to this socket, so recv_from must give up after 20 ms with
  // ErrorKind::TimedOut instead of blocking.
  ASSERT_TRUE(socket->set_read_timeout(milliseconds(20)).ok());
  uint8_t buf[16];
  auto got = socket->recv_from(buf);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::TimedOut);
}

TEST(Sockets, TcpConnectRefusedEndsInTheSystemDescription) {
  // Bind a port then close it so nothing listens there.
  auto probe = UdpSocket::bind(SocketAddr::loopback(0));
  // The port number comes from a bound UDP socket and nothing in the test listens for TCP on it,
  // so the connect is expected to fail with the system's text for a refused connection.
  const auto port = probe->local_addr()->port();
  auto stream = TcpStream::connect(SocketAddr::loopback(port), milliseconds(500));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error_text(), "Connection refused");
}

TEST(Sockets, UdpCloneSharesTheSocket) {
  auto a = UdpSocket::bind(SocketAddr::loopback(0));
  auto b = UdpSocket::bind(SocketAddr::loopback(0));
  auto a2 = a->try_clone();
  ASSERT_TRUE(a2.ok());
  const uint8_t hello[] = {1, 2, 3};
  // The datagram leaves through the clone, yet b sees a's address as its source, which shows both
  // handles use one bound socket.
  ASSERT_TRUE(a2->send_to(hello, *b->local_addr()).ok());
  uint8_t buf[8];
  auto got = b->recv_from(buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size, 3u);
  EXPECT_EQ(got->from, *a->local_addr());
}

}  // namespace
}  // namespace quorbel
