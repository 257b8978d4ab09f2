/*
 * Tests the length-prefixed JSON message protocol: 4-byte big-endian length headers, the exact
 * encoding of client and server message variants, decoding with error text that names the fault
 * and its position, the body size limit, and behaviour over real TCP sockets. BufferStream
 * implements ByteStream over memory, so a test can inspect what write_msg emitted and count how
 * many bytes read_msg took. Round-trip tests write into one BufferStream and give its written
 * bytes to a second one as input. frame_with_len builds frames by hand, including headers that
 * disagree with their body.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/socket.h"
#include "quorbel_protocol.h"

namespace quorbel {
namespace {

using namespace proto;

// A byte stream over a buffer that remembers how much was consumed.
class BufferStream : public ByteStream {
 public:
  // Input defaults to empty and writes go to a separate buffer, so a stream used only for writing
  // needs no input.
  explicit BufferStream(std::vector<uint8_t> input = {}) : input_(std::move(input)) {}
  Result<void> read_exact(std::span<uint8_t> out) override {
    // consumed_ never exceeds input_.size(), so this subtraction cannot wrap. A short read marks
    // all input consumed and fails with Closed. For example, asking for 4 bytes with 2 left
    // consumes both and returns the error.
    if (input_.size() - consumed_ < out.size()) {
      consumed_ = input_.size();
      return make_error("failed to fill whole buffer", ErrorKind::Closed);
    }
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(consumed_), out.size(), out.begin());
    consumed_ += out.size();
    return {};
  }
  // Appends to written_ and cannot fail, so write errors are never exercised through this stream.
  Result<void> write_all(std::span<const uint8_t> bytes) override {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::size_t consumed() const { return consumed_; }
  const std::vector<uint8_t>& written() const { return written_; }

 private:
  std::vector<uint8_t> input_;
  std::size_t consumed_ = 0;
  std::vector<uint8_t> written_;
};

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The header is taken from len, not from body.size(), so tests can declare a body that is missing.
// Bytes are stored high first: len 65536 gives 00 01 00 00.
std::vector<uint8_t> frame_with_len(uint32_t len, std::string_view body) {
  std::vector<uint8_t> out(4 + body.size());
  out[0] = static_cast<uint8_t>(len >> 24);
  out[1] = static_cast<uint8_t>(len >> 16);
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// A well-formed frame whose header equals the body length.
std::vector<uint8_t> frame_of(std::string_view json) {
  return frame_with_len(static_cast<uint32_t>(json.size()), json);
}

Result<ServerMsg> decode_server(std::string_view json) { return decode_server_msg(bytes_of(json)); }
Result<ClientMsg> decode_client(std::string_view json) { return decode_client_msg(bytes_of(json)); }

// Reads two hex digits every three characters, skipping the separating space. A trailing lone
// digit is ignored because i + 1 must stay inside the text. For example, "00 0C" gives {0x00,
// 0x0C}.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 3)
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Pins the exact wire bytes of client messages, then checks that the server-side reader rebuilds
// an equal value from those same bytes.
TEST(ProtocolFrames, ClientExamplesAreWrittenByteForByte) {
  struct Case {
    ClientMsg msg;
    const char* expected_hex;
  };
  const Case cases[] = {
      {CreateRoom{}, "00 00 00 0C 22 43 72 65 61 74 65 52 6F 6F 6D 22"},
      {JoinRoom{"abc"},
       "00 00 00 1B 7B 22 4A 6F 69 6E 52 6F 6F 6D 22 3A 7B 22 63 6F 64 65 22 3A 22 61 62 63 22 7D 7D"},
      {HolePunchResult{true},
       "00 00 00 24 7B 22 48 6F 6C 65 50 75 6E 63 68 52 65 73 75 6C 74 22 3A 7B 22 73 75 63 63 65 73 73 22 "
       "3A 74 72 75 65 7D 7D"},
  };
  for (const auto& c : cases) {
    BufferStream stream;
    ASSERT_TRUE(write_msg(stream, c.msg).ok());
    // The encoded JSON is printed only on failure, to show what was actually produced.
    EXPECT_EQ(stream.written(), hex(c.expected_hex)) << encode(c.msg);
    // The server side reads them back.
    BufferStream reader(stream.written());
    auto back = read_client_msg(reader);
    ASSERT_TRUE(back.ok()) << back.error_text();
    EXPECT_EQ(*back, c.msg);
  }
}

// Server variants go through full framing, covering both an IPv4 address and a bracketed IPv6
// address. Client variants go through encode and decode only.
TEST(ProtocolFrames, EveryVariantRoundTripsInBothDirections) {
  const std::vector<ServerMsg> server_msgs = {
      LatestVersion{"1.0.0"},
      RoomCreated{"k3m9qp"},
      PeerJoined{},
      StartHolePunch{*SocketAddr::parse("203.0.113.7:40001")},
      StartHolePunch{*SocketAddr::parse("[2001:db8::5]:9")},
      SymmetricNat{},
      UseRelay{},
      proto::Error{"room not found"},
  };
  for (const auto& msg : server_msgs) {
    BufferStream stream;
    ASSERT_TRUE(write_msg(stream, msg).ok());
    BufferStream reader(stream.written());
    auto back = read_msg(reader);
    ASSERT_TRUE(back.ok()) << back.error_text();
    EXPECT_EQ(*back, msg) << encode(msg);
    // Shows that read_msg stops at the end of its frame and reads nothing past it.
    EXPECT_EQ(reader.consumed(), stream.written().size());
  }
  const std::vector<ClientMsg> client_msgs = {CreateRoom{}, JoinRoom{"x"}, HolePunchResult{false},
                                              HolePunchResult{true}};
  for (const auto& msg : client_msgs) {
    auto back = decode_client_msg(bytes_of(encode(msg)));
    ASSERT_TRUE(back.ok()) << back.error_text();
    EXPECT_EQ(*back, msg);
  }
}

// Output has no whitespace. A unit variant becomes a bare string, and an address becomes text with
// IPv6 in brackets.
TEST(ProtocolFrames, ServerMessagesAreCompact) {
  EXPECT_EQ(encode(ServerMsg{PeerJoined{}}), "\"PeerJoined\"");
  EXPECT_EQ(encode(ServerMsg{StartHolePunch{*SocketAddr::parse("[::1]:7801")}}),
            R"({"StartHolePunch":{"peer_public":"[::1]:7801"}})");
  EXPECT_EQ(encode(ServerMsg{proto::Error{"full"}}), R"({"Error":{"message":"full"}})");
}

TEST(ProtocolFrames, StringsEscapeQuoteBackslashAndControlsButKeepUtf8) {
  EXPECT_EQ(encode(ClientMsg{JoinRoom{"a\"b"}}), R"({"JoinRoom":{"code":"a\"b"}})");
  EXPECT_EQ(encode(ClientMsg{JoinRoom{"a\\b\n\x01"}}), R"({"JoinRoom":{"code":"a\\b\n\u0001"}})");
  EXPECT_EQ(encode(ClientMsg{JoinRoom{"caf\xC3\xA9 \xE2\x99\xAA"}}),
            "{\"JoinRoom\":{\"code\":\"caf\xC3\xA9 \xE2\x99\xAA\"}}");
  // And they read back to the same text.
  for (const std::string code : {"a\"b", "a\\b\n\x01", "caf\xC3\xA9 \xE2\x99\xAA"}) {
    auto back = decode_client(encode(ClientMsg{JoinRoom{code}}));
    ASSERT_TRUE(back.ok()) << back.error_text();
    EXPECT_EQ(std::get<JoinRoom>(*back).code, code);
  }
}

// A body exactly kMaxMessageLen long is accepted. One byte more is refused with InvalidData after
// reading only the header, so the UseRelay frame behind it stays unread.
TEST(ProtocolRead, LengthLimitIsInclusiveAndOversizeBodyIsNotRead) {
  // 65536 bytes: a valid message padded with whitespace, which may follow the value.
  std::string json = "\"PeerJoined\"";
  // Padding with spaces brings the body to exactly the limit while the JSON stays valid.
  json.resize(kMaxMessageLen, ' ');
  BufferStream at_limit(frame_of(json));
  auto read = read_msg(at_limit);
  ASSERT_TRUE(read.ok()) << read.error_text();
  EXPECT_EQ(*read, ServerMsg{PeerJoined{}});

  std::vector<uint8_t> over = frame_with_len(kMaxMessageLen + 1, "");
  const auto follow = frame_of("\"UseRelay\"");
  over.insert(over.end(), follow.begin(), follow.end());
  BufferStream stream(over);
  auto refused = read_msg(stream);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "message too large");
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
  // Only the 4 header bytes were taken from the stream.
  EXPECT_EQ(stream.consumed(), 4u);
}

// frame_body_len checks a header held in memory, with no stream involved. 00 01 00 00 is 65536 and
// passes, 65537 is refused, and the largest 32-bit value gets the same "message too large" text.
TEST(ProtocolRead, FrameHeaderCheckForEventDrivenReaders) {
  const uint8_t at_limit[4] = {0x00, 0x01, 0x00, 0x00};
  const uint8_t over[4] = {0x00, 0x01, 0x00, 0x01};
  const uint8_t huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(*frame_body_len(at_limit), 65536u);
  EXPECT_EQ(frame_body_len(over).error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(frame_body_len(huge).error_text(), "message too large");
}

// A zero-length body passes framing and then fails in the JSON parser at column 0.
TEST(ProtocolRead, EmptyFrameFailsToParse) {
  BufferStream stream(frame_with_len(0, ""));
  auto r = read_msg(stream);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(r.error_text(), "EOF while parsing a value at line 1 column 0");
}

// Stream errors come back with their kind and text unchanged. Two of four header bytes fail, and
// so does a header promising 10 body bytes with only 5 present.
TEST(ProtocolRead, StreamFailuresComeBackUnchanged) {
  BufferStream short_header(std::vector<uint8_t>{0, 0});
  EXPECT_EQ(read_msg(short_header).error().kind, ErrorKind::Closed);
  BufferStream short_body(frame_with_len(10, "\"Peer"));
  auto r = read_msg(short_body);
  EXPECT_EQ(r.error().kind, ErrorKind::Closed);
  EXPECT_EQ(r.error_text(), "failed to fill whole buffer");
}

TEST(ProtocolRead, AcceptedForms) {
  struct Case {
    const char* json;
    ServerMsg expected;
  };
  const Case cases[] = {
      {R"("PeerJoined")", PeerJoined{}},
      {R"({"PeerJoined":null})", PeerJoined{}},
      {" { \"UseRelay\" : null } \n", UseRelay{}},
      {R"("SymmetricNat")", SymmetricNat{}},
      {R"({"RoomCreated":{"code":"abc","extra":[1,{"x":null}],"more":-2.5e3}})", RoomCreated{"abc"}},
      {R"({"RoomCreated":{"note":"x","code":"abc"}})", RoomCreated{"abc"}},
      {R"({"StartHolePunch":{"peer_public":"[2001:db8::1]:4000"}})",
       StartHolePunch{*SocketAddr::parse("[2001:db8::1]:4000")}},
      {R"({"StartHolePunch":{"peer_public":"198.51.100.2:55000"}})",
       StartHolePunch{*SocketAddr::parse("198.51.100.2:55000")}},
      {R"({"Error":{"message":"caf\u00e9 \ud83c\udfb5 \"q\""}})", proto::Error{"caf\xC3\xA9 \xF0\x9F\x8E\xB5 \"q\""}},
      {R"({"LatestVersion":{"version":"2.0.1"}})", LatestVersion{"2.0.1"}},
  };
  for (const auto& c : cases) {
    auto r = decode_server(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error_text();
    EXPECT_EQ(*r, c.expected) << c.json;
  }
  auto v6 = decode_server(R"({"StartHolePunch":{"peer_public":"[2001:db8::1]:4000"}})");
  // A bracketed address is parsed as IPv6.
  EXPECT_FALSE(std::get<StartHolePunch>(*v6).peer_public.is_ipv4());
}

TEST(ProtocolRead, RefusedFormsNameTheFaultWithPosition) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"("Foo")",
       "unknown variant `Foo`, expected one of `LatestVersion`, `RoomCreated`, `PeerJoined`, "
       "`StartHolePunch`, `SymmetricNat`, `UseRelay`, `Error` at line 1 column 5"},
      {"{\n  \"Bogus\": null}",
       "unknown variant `Bogus`, expected one of `LatestVersion`, `RoomCreated`, `PeerJoined`, "
       "`StartHolePunch`, `SymmetricNat`, `UseRelay`, `Error` at line 2 column 9"},
      {R"({"RoomCreated":{}})", "missing field `code` at line 1 column 17"},
      {R"({"RoomCreated":{"other":1}})", "missing field `code` at line 1 column 26"},
      {R"({"RoomCreated":{"code":"a","code":"b"}})", "duplicate field `code` at line 1 column 33"},
      {R"("RoomCreated")", "invalid type: unit variant, expected struct variant at line 1 column 13"},
      {R"({"PeerJoined":{}})", "invalid type: map, expected unit variant at line 1 column 16"},
      {R"({"RoomCreated":{"code":5}})", "invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"StartHolePunch":{"peer_public":"host:1"}})", "invalid socket address syntax at line 1 column 41"},
      {R"({"StartHolePunch":{"peer_public":7}})",
       "invalid type: integer `7`, expected socket address at line 1 column 34"},
      {R"("PeerJoined" x)", "trailing characters at line 1 column 14"},
      {R"({"PeerJoined":null,"UseRelay":null})", "expected `}` at line 1 column 19"},
      {"5", "invalid type: integer `5`, expected enum ServerMsg at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"RoomCreated":{"code":"abc)", "EOF while parsing a string at line 1 column 27"},
      {R"({"RoomCreated":{"code":"a","x":[1,]}})", "trailing comma at line 1 column 35"},
      {"\"Peer\x01Joined\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 2"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto r = decode_server(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(r.error_text(), c.error) << c.json;
  }
}

// Client decoding uses the same parser rules. A server variant name is refused, and the error
// lists only the client variants.
TEST(ProtocolRead, ClientMessagesFollowTheSameRules) {
  EXPECT_EQ(*decode_client(R"({"CreateRoom":null})"), ClientMsg{CreateRoom{}});
  EXPECT_EQ(*decode_client(R"({"HolePunchResult":{"success":false,"x":1}})"), ClientMsg{HolePunchResult{false}});
  EXPECT_EQ(decode_client(R"({"HolePunchResult":{"success":"yes"}})").error_text(),
            "invalid type: string \"yes\", expected a boolean at line 1 column 35");
  EXPECT_EQ(decode_client(R"("LatestVersion")").error_text(),
            "unknown variant `LatestVersion`, expected one of `CreateRoom`, `JoinRoom`, `HolePunchResult` "
            "at line 1 column 15");
  EXPECT_EQ(decode_client(R"({"JoinRoom":{"code":"a","code":"a"}})").error_text(),
            "duplicate field `code` at line 1 column 30");
}

// 100000 open brackets inside an ignored field must end in an error, not a stack overflow. Only
// the phrase is matched, since the position is not fixed by this test.
TEST(ProtocolRead, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  std::string json = R"({"RoomCreated":{"code":"a","x":)";
  json += std::string(100000, '[');
  auto r = decode_server(json);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error_text().find("recursion limit exceeded"), std::string::npos);
}

// Unit variants print as their bare name. Struct variants print as "field: value", with strings
// quoted and escaped and addresses unquoted.
TEST(ProtocolDebugText, NamesVariantAndField) {
  EXPECT_EQ(debug_text(ServerMsg{RoomCreated{"abc"}}), "RoomCreated { code: \"abc\" }");
  EXPECT_EQ(debug_text(ServerMsg{PeerJoined{}}), "PeerJoined");
  EXPECT_EQ(debug_text(ServerMsg{StartHolePunch{*SocketAddr::parse("1.2.3.4:5")}}),
            "StartHolePunch { peer_public: 1.2.3.4:5 }");
  EXPECT_EQ(debug_text(ServerMsg{proto::Error{"say \"hi\"\n"}}), "Error { message: \"say \\\"hi\\\"\\n\" }");
  EXPECT_EQ(debug_text(ClientMsg{HolePunchResult{true}}), "HolePunchResult { success: true }");
}

// A connected pair of real TCP sockets on 127.0.0.1.
std::pair<TcpStream, TcpStream> tcp_pair() {
  // addr is zeroed, so port 0 lets the kernel pick a free port, and getsockname reads it back.
  // With a backlog of 1, connect can complete before accept runs, so one thread is enough.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  auto client = TcpStream::connect(SocketAddr::loopback(ntohs(addr.sin_port)), milliseconds(2000));
  EXPECT_TRUE(client.ok());
  // The accept follows the connect; the listener is closed once it has handed over that one
  // connection.
  TcpStream server(::accept(listener, nullptr, nullptr));
  ::close(listener);
  return {std::move(*client), std::move(server)};
}

// Sends the largest allowed frame over a real connection. The writer runs in its own thread
// because a 64 KiB write may block until the reader drains the socket. The oversize header is
// refused, and the frame after it still arrives intact.
TEST(ProtocolSocket, LargestFrameCrossesARealConnectionAndOversizeStopsAtTheHeader) {
  auto [client, server] = tcp_pair();
  std::string version(kMaxMessageLen - 32, 'v');
  const ServerMsg big = LatestVersion{version};
  ASSERT_EQ(encode(big).size(), kMaxMessageLen);
  std::thread writer([&server = server, &big] {
    ASSERT_TRUE(write_msg(server, big).ok());
    const auto over = frame_with_len(kMaxMessageLen + 1, "");
    ASSERT_TRUE(server.write_all(over).ok());
    ASSERT_TRUE(write_msg(server, ServerMsg{UseRelay{}}).ok());
  });
  auto first = read_msg(client);
  ASSERT_TRUE(first.ok()) << first.error_text();
  EXPECT_EQ(*first, big);
  EXPECT_EQ(read_msg(client).error_text(), "message too large");
  writer.join();
  // Nothing after the refused header was consumed: the next frame is intact.
  auto next = read_msg(client);
  ASSERT_TRUE(next.ok()) << next.error_text();
  EXPECT_EQ(*next, ServerMsg{UseRelay{}});
}

// The server side never writes, so after 50 ms read_msg fails with the TimedOut kind.
TEST(ProtocolSocket, ReadTimeoutHasTheTimedOutKind) {
  auto [client, server] = tcp_pair();
  ASSERT_TRUE(client.set_read_timeout(milliseconds(50)).ok());
  EXPECT_EQ(read_msg(client).error().kind, ErrorKind::TimedOut);
}

}  // namespace
}  // namespace quorbel
