/*
 * Tests the send and receive threads that `start_network_threads` runs on one UDP socket.
 * `NetworkRig` connects that socket over loopback to a bare peer socket that the test drives. The
 * test pushes PCM frames into one sample ring, reads decoded audio from the other, and watches the
 * shared `NetworkControls` cells and `NetworkCounters`. A thread is known to be gone once the
 * `running` cell's use count falls back to the test's own copy. `sync()` orders steps by sending a
 * hello with a fresh text and waiting for it to show up as the remote version.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "audio_test_support.h"
#include "codec/audio_format.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "network/network_threads.h"
#include "network/sequence.h"

namespace quorbel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::wait_until;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t kSamplesPerFrame = kFrameSamples;

Bytes signal_bytes(Signal signal, bool relayed) { return build_signal_datagram(signal, relayed); }

Bytes hello_bytes(std::string_view text, bool relayed) {
  // The builder's result is dereferenced without a check, so callers pass only short texts.
  return *build_hello_datagram(text, relayed);
}

// One frame of a quiet 440 Hz tone, so that encoding does real work.
std::vector<float> tone_frame() {
  std::vector<float> frame(kSamplesPerFrame);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // `i / 2` is integer division, so each pair of samples holds one value: i = 0 and i = 1 both
    // give sin(0) = 0, and the phase steps by 440 Hz at 48000 per pair.
    frame[i] = 0.2f * std::sin(static_cast<float>(i / 2) * 2.0f * 3.14159265f * 440.0f / 48000.0f);
  }
  return frame;
}

std::vector<uint8_t> encoded_tone_frame() {
  auto encoder = Encoder::create();
  // One encoded packet that the receive-path tests send again and again under different sequence
  // numbers.
  return *encoder->encode(tone_frame());
}

// The header of a datagram after the relay marker if any: the code for the
// hello and signals (-8..-1), the sequence number for audio.
int64_t header_of(const Bytes& bytes, bool relayed) {
  // A relayed datagram carries one marker byte in front, so the header starts one byte later.
  const std::size_t at = relayed ? 1 : 0;
  // Big-endian 32 bits: FF FF FF F8 gives 0xFFFFFFF8, which is -8 as an int32 (the hello code the
  // start test expects).
  const uint32_t header = static_cast<uint32_t>(bytes[at]) << 24 |
                          static_cast<uint32_t>(bytes[at + 1]) << 16 |
                          static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
  const auto signed_header = static_cast<int32_t>(header);
  // Only values from kHelloCode up to -1 stay negative. Anything else is read unsigned, so audio
  // numbers are never negative: 00 00 00 09 gives 9, and 0xFFFFFFF7 (-9 as an int32) gives
  // 4294967287.
  return signed_header >= kHelloCode && signed_header < 0 ? signed_header : int64_t{header};
}

// Every call makes new cells, so a fresh `running` has a use count of 1 until threads take copies;
// `connected` starts false and the round trip starts unmeasured.
NetworkControls fresh_controls(uint32_t jitter_buffer_ms = 200) {
  return NetworkControls{
      .connected = make_cell(false),
      .running = make_cell(true),
      .sync_tone = make_cell(false),
      .remote_recording = make_cell(false),
      .ping_sent_us = make_cell<uint64_t>(0),
      .rtt_us = make_cell(kRttUnmeasuredUs),
      .jitter_buffer_ms = make_cell(jitter_buffer_ms),
      .remote_version = make_slot<std::optional<std::string>>(),
  };
}

// Same widening as `header_of`, so a signal can be compared with a parsed header directly.
constexpr int64_t code(Signal signal) { return static_cast<int32_t>(signal); }

// Network threads on a socket connected to a bare UDP socket that plays the
// peer. The test holds the far ends of both rings and every cell.
class NetworkRig {
 public:
  // EXPECT rather than ASSERT because gtest's fatal assertions cannot return from a constructor.
  explicit NetworkRig(bool relayed = false, NetworkOptions options = shortened(),
                      uint32_t jitter_buffer_ms = 200)
      : controls(fresh_controls(jitter_buffer_ms)), relayed_(relayed) {
    // Port 0 lets the system pick free ports; each socket is then connected to the other's actual
    // address.
    auto local = UdpSocket::bind(SocketAddr::loopback(0));
    auto peer = UdpSocket::bind(SocketAddr::loopback(0));
    EXPECT_TRUE(local && peer);
    EXPECT_TRUE(local->connect(*peer->local_addr()));
    EXPECT_TRUE(peer->connect(*local->local_addr()));
    // The 20 ms timeout keeps `receive` polling its deadline instead of blocking for good.
    EXPECT_TRUE(peer->set_read_timeout(20ms));
    peer_ = std::move(*peer);
    // The threads get `send_out` and `remote_in`; the test keeps the producer it feeds and the
    // consumer it reads.
    auto [send_in, send_out] = make_sample_ring();
    auto [remote_in, remote_out] = make_sample_ring();
    send_feed = send_in;
    remote_feed = remote_out;
    // Taken before the threads start, so every time measured from it is at least as long as the
    // time since the threads began.
    started_at = MonotonicClock::now();
    auto started = start_network_threads(std::move(*local), send_out, remote_in, controls,
                                         relayed, counters, options);
    EXPECT_TRUE(started) << started.error_text();
  }

  // `stop()` can run twice; the second call stores false again and finds the count already at 1.
  ~NetworkRig() { stop(); }

  static NetworkOptions shortened() {
    NetworkOptions options;
    // A short read timeout lets the receive thread notice a cleared `running` within about 20 ms.
    options.timings.read_timeout = 20ms;
    return options;
  }

  // Clears `running` and waits until both threads have let go of it.
  void stop() {
    controls.running->store(false);
    // Each thread holds its own copy of `running` (two copies means only one thread is left, as
    // one test checks), so a count of 1 means both have exited.
    EXPECT_TRUE(wait_until([&] { return controls.running.use_count() == 1; }, 2000ms))
        << "a network thread is still running";
  }

  // ASSERT in a void helper only returns from this helper; the test goes on.
  void send(const Bytes& bytes) { ASSERT_TRUE(peer_.send(bytes)); }

  void send_audio(uint32_t seq, const std::vector<uint8_t>& packet) {
    // Adds the relay marker when the rig is relayed; `send` of raw bytes never adds it.
    send(*build_audio_datagram(seq, packet, relayed_));
  }

  // The next datagram from the threads, if one comes within `timeout`.
  std::optional<Bytes> receive(milliseconds timeout = 2000ms) {
    const auto deadline = MonotonicClock::now() + timeout;
    Bytes buffer(kMaxDatagramBytes);
    // Each `recv` gives up after the peer's 20 ms timeout, so the loop checks the deadline often
    // and can overrun it by about one timeout.
    while (MonotonicClock::now() < deadline) {
      if (auto got = peer_.recv(buffer)) {
        // The buffer starts at the largest datagram size and is cut to the bytes received.
        buffer.resize(*got);
        return buffer;
      }
    }
    return std::nullopt;
  }

  // Datagrams up to `until` after the start, with the time each came in.
  std::vector<std::pair<milliseconds, Bytes>> receive_until(milliseconds until) {
    std::vector<std::pair<milliseconds, Bytes>> got;
    // The limit counts from `started_at`, not from this call, and each time stamp is when the test
    // saw the datagram.
    while (MonotonicClock::now() < started_at + until) {
      if (auto bytes = receive(10ms)) {
        got.emplace_back(
            std::chrono::duration_cast<milliseconds>(MonotonicClock::now() - started_at), *bytes);
      }
    }
    return got;
  }

  // Returns once the receive thread has handled everything sent before: the
  // datagrams of one socket arrive in order, and the hello is the last.
  void sync() {
    // A new text on each call stops a marker from an earlier sync from satisfying the wait.
    const std::string marker = "sync " + std::to_string(++syncs_);
    send(hello_bytes(marker, relayed_));
    ASSERT_TRUE(wait_until([&] { return controls.remote_version->get() == marker; }));
  }

  void push_frames(std::size_t count) {
    const auto frame = tone_frame();
    // The ring must take the whole frame; a partial push fails the test.
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(send_feed.push(frame), frame.size());
  }

  // Public so that tests read and store the cells and counters directly.
  NetworkControls controls;
  NetworkCounters counters;
  RingProducer send_feed;
  RingConsumer remote_feed;
  MonotonicClock::time_point started_at;

 private:
  // Decides whether datagrams built by the rig carry the relay marker.
  bool relayed_;
  UdpSocket peer_;
  // Numbers the sync markers, so the first `sync()` sets the remote version to "sync 1".
  int syncs_ = 0;
};

// ---- Start ----

TEST(NetworkStart, MarksConnectedAndSendsOneHelloWithTheVersion) {
  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "direct");
    NetworkRig rig(relayed);
    EXPECT_TRUE(rig.controls.connected->load());
    auto hello = rig.receive();
    ASSERT_TRUE(hello);
    // The hello header FF FF FF F8 (the hello code) followed by the version text.
    Bytes expected = {0xFF, 0xFF, 0xFF, 0xF8, '1', '.', '0', '.', '0'};
    if (relayed) expected.insert(expected.begin(), kRelayMarker);
    EXPECT_EQ(*hello, expected);
    EXPECT_FALSE(rig.receive(200ms)) << "the hello is not repeated";
    // No Pong was sent back, so no round trip can have been measured.
    EXPECT_EQ(rig.controls.rtt_us->load(), kRttUnmeasuredUs);
  }
}

TEST(NetworkStart, CloneFailureStartsNoThread) {
  NetworkControls controls = fresh_controls();
  auto [send_in, send_out] = make_sample_ring();
  auto [remote_in, remote_out] = make_sample_ring();
  // A default-constructed socket has no descriptor, so cloning fails with EBADF.
  auto started = start_network_threads(UdpSocket(), send_out, remote_in, controls, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error_text(), "Failed to clone socket: Bad file descriptor");
  // A count of 1 shows that no thread took a copy of `running`.
  EXPECT_EQ(controls.running.use_count(), 1);
}

// ---- Send path ----

// Sequence numbers of the audio datagrams among `datagrams`, in order.
std::vector<int64_t> audio_numbers(const std::vector<std::pair<milliseconds, Bytes>>& datagrams,
                                   bool relayed) {
  std::vector<int64_t> numbers;
  for (const auto& [at, bytes] : datagrams) {
    // Signals and the hello parse as negative, so only audio passes `>= 0`.
    if (int64_t header = header_of(bytes, relayed); header >= 0) numbers.push_back(header);
  }
  return numbers;
}

TEST(SendPath, FramesAreNumberedFromZeroAndDecodable) {
  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "direct");
    NetworkRig rig(relayed);
    rig.push_frames(3);
    const auto datagrams = rig.receive_until(500ms);
    // Three frames pushed give exactly the numbers 0, 1 and 2.
    EXPECT_EQ(audio_numbers(datagrams, relayed), (std::vector<int64_t>{0, 1, 2}));
    auto decoder = Decoder::create();
    for (const auto& [at, bytes] : datagrams) {
      if (relayed) {
        EXPECT_EQ(bytes[0], kRelayMarker);
      }
      if (header_of(bytes, relayed) < 0) continue;
      // The Opus packet follows the 4-byte header, plus the marker byte when relayed.
      auto pcm = decoder->decode(std::span(bytes).subspan(relayed ? 5 : 4));
      ASSERT_TRUE(pcm);
      EXPECT_EQ(pcm->size(), kSamplesPerFrame);
    }
    EXPECT_EQ(rig.counters.frames_sent->load(), 3u);
  }
}

// Encodes with libopus but fails the calls whose index is in `failing`.
class FailingEncoder : public AudioEncoder {
 public:
  // Indices are zero-based call numbers: {1, 2} fails the second and third encodes.
  explicit FailingEncoder(std::vector<int> failing) : failing_(std::move(failing)) {}

  Result<std::vector<uint8_t>> encode(std::span<const float> pcm) override {
    // Failed calls still advance `calls_`, so each index names one call whether or not it failed.
    const int index = calls_++;
    if (std::find(failing_.begin(), failing_.end(), index) != failing_.end()) {
      return make_error("injected failure " + std::to_string(index));
    }
    return opus_->encode(pcm);
  }

 private:
  Result<Encoder> opus_ = Encoder::create();
  std::vector<int> failing_;
  int calls_ = 0;
};

// Five frames with calls 1 and 2 failing leave three packets (from calls 0, 3 and 4), and they are
// numbered 0, 1, 2 because a failure does not use up a number.
TEST(SendPath, AFailedEncodeLeavesNoGapInTheNumbers) {
  NetworkOptions options = NetworkRig::shortened();
  options.make_encoder = []() -> Result<std::unique_ptr<AudioEncoder>> {
    return std::unique_ptr<AudioEncoder>(std::make_unique<FailingEncoder>(std::vector{1, 2}));
  };
  ::testing::internal::CaptureStderr();
  NetworkRig rig(false, options);
  rig.push_frames(5);
  const auto datagrams = rig.receive_until(500ms);
  // Stopping before reading stderr means no thread writes after the capture ends.
  rig.stop();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(audio_numbers(datagrams, false), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(errors, "Encode error: injected failure 1\nEncode error: injected failure 2\n");
}

TEST(SendPath, WithoutAnEncoderTheSendThreadEndsAndTheReceiveThreadGoesOn) {
  NetworkOptions options = NetworkRig::shortened();
  options.make_encoder = []() -> Result<std::unique_ptr<AudioEncoder>> {
    return make_error("no encoder here");
  };
  ::testing::internal::CaptureStderr();
  NetworkRig rig(false, options);
  // The hello was already sent, so it arrives even though creating the encoder failed.
  ASSERT_TRUE(rig.receive()) << "the hello goes out before the send thread starts";
  // Only the receive thread holds `running` now.
  EXPECT_TRUE(wait_until([&] { return rig.controls.running.use_count() == 2; }));
  rig.send(signal_bytes(Signal::Ping, false));
  auto pong = rig.receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(header_of(*pong, false), code(Signal::Pong));
  rig.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to create encoder: no encoder here\n");
}

TEST(SendPath, WithoutAudioOnlyKeepalivesFollowTheHello) {
  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "direct");
    NetworkOptions options = NetworkRig::shortened();
    // With no audio pushed, the 50 ms ping interval never fires; only keepalives leave after 300
    // ms of send silence.
    options.timings.keepalive_interval = 300ms;
    options.timings.ping_interval = 50ms;
    NetworkRig rig(relayed, options);
    const auto datagrams = rig.receive_until(1050ms);
    // Within 1050 ms this allows the hello plus keepalives at 300, 600 and 900 ms: at least 3
    // datagrams, at most 4.
    ASSERT_GE(datagrams.size(), 3u);
    EXPECT_EQ(header_of(datagrams[0].second, relayed), kHelloCode);
    for (std::size_t i = 1; i < datagrams.size(); ++i) {
      SCOPED_TRACE(i);
      // The Keepalive code FF FF FF FF (-1) followed by one zero byte.
      Bytes keepalive = {0xFF, 0xFF, 0xFF, 0xFF, 0x00};
      if (relayed) keepalive.insert(keepalive.begin(), kRelayMarker);
      EXPECT_EQ(datagrams[i].second, keepalive);
      // Each one strictly after a full interval of silence on the send side.
      EXPECT_GE(datagrams[i].first, 300ms * static_cast<int>(i));
    }
    EXPECT_LE(datagrams.size(), 4u);
    // No Ping was ever sent, so the send time stays 0.
    EXPECT_EQ(rig.controls.ping_sent_us->load(), 0u);
  }
}

TEST(SendPath, PingsRideOnTheFrameCycleAndPongsMeasureTheRoundTrip) {
  NetworkOptions options = NetworkRig::shortened();
  options.timings.ping_interval = 100ms;
  NetworkRig rig(false, options);
  std::atomic<bool> feeding = true;
  std::thread feeder([&] {
    // One frame per 20 ms, as a capture device would deliver.
    const auto frame = tone_frame();
    // `next` advances by a fixed 20 ms, so a late wake does not shift later pushes. The first
    // target is already past, so the first two pushes come back to back.
    for (auto next = MonotonicClock::now(); feeding.load(); next += 20ms) {
      rig.send_feed.push(frame);
      std::this_thread::sleep_until(next);
    }
  });
  int pings = 0;
  std::optional<milliseconds> first_ping_at;
  int64_t last_seq = -1;
  while (MonotonicClock::now() < rig.started_at + 700ms) {
    auto bytes = rig.receive(50ms);
    if (!bytes) continue;
    const int64_t header = header_of(*bytes, false);
    if (header >= 0) {
      // Audio numbers must stay consecutive while Pings are mixed in.
      EXPECT_EQ(header, last_seq + 1);
      last_seq = header;
    } else if (header == code(Signal::Ping)) {
      if (!first_ping_at) {
        first_ping_at =
            std::chrono::duration_cast<milliseconds>(MonotonicClock::now() - rig.started_at);
      }
      ++pings;
      const uint64_t sent_us = rig.controls.ping_sent_us->load();
      // The stored send time counts from about thread start and must be past the 100 ms interval.
      // The next check shows its origin is no earlier than `started_at`.
      EXPECT_GT(sent_us, 100'000u);
      EXPECT_LE(sent_us, elapsed_us(rig.started_at, MonotonicClock::now()));
      rig.send(signal_bytes(Signal::Pong, false));
    }
  }
  feeding.store(false);
  feeder.join();
  ASSERT_TRUE(first_ping_at);
  EXPECT_GE(*first_ping_at, 100ms);
  // About 700 ms at one Ping per 100 ms, with the first no earlier than 100 ms, gives about six;
  // the bounds leave room for scheduling.
  EXPECT_GE(pings, 3);
  EXPECT_LE(pings, 7);
  // Roughly 35 frames at 20 ms each fit in 700 ms.
  EXPECT_GT(last_seq, 20);
  // The Pong went back at once; the figure includes scheduling on a busy machine.
  const uint32_t rtt = rig.controls.rtt_us->load();
  EXPECT_LT(rtt, 100'000u);
}

TEST(SendPath, ClearingRunningEndsBothThreadsWhileTheFeedIsEmpty) {
  NetworkRig rig;
  ASSERT_TRUE(rig.receive());
  const auto cleared = MonotonicClock::now();
  rig.stop();
  // The receive thread takes up to one read timeout (20 ms here).
  EXPECT_LT(MonotonicClock::now() - cleared, 500ms);
}

// ---- Receive path ----

TEST(ReceivePath, RoundTripIsFlooredCappedAndAbsentBeforeTheFirstPing) {
  struct Case {
    uint64_t now_us, ping_sent_us;
    std::optional<uint32_t> expected;
  };
  // A send time of 0 means no Ping yet; a negative difference floors at 0. Differences are capped
  // at the uint32 maximum: 5e9 - 1 is capped, 4294967296 - 1 is exactly the maximum, and
  // 4294967295 - 1 gives 4294967294.
  const Case cases[] = {
      {5'000'000, 0, std::nullopt},
      {2'000'123, 2'000'000, 123},
      {2'000'000, 2'000'000, 0},
      {1'999'000, 2'000'000, 0},  // a Pong for an older Ping crossed the newer one
      {5'000'000'000, 1, 4294967295u},
      {4'294'967'296, 1, 4294967295u},
      {4'294'967'295, 1, 4294967294u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_trip_us(c.now_us, c.ping_sent_us), c.expected)
        << c.now_us << " - " << c.ping_sent_us;
  }
}

TEST(ReceivePath, SignalsAndHelloMoveTheControls) {
  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "direct");
    NetworkRig rig(relayed);
    auto& c = rig.controls;
    auto send = [&](Signal signal) { rig.send(signal_bytes(signal, relayed)); };

    send(Signal::SyncTone);
    send(Signal::RecordingStarted);
    // Both signals were sent before the marker hello and arrive in order, so both are handled by
    // the time it is.
    rig.sync();
    EXPECT_TRUE(c.sync_tone->load());
    EXPECT_TRUE(c.remote_recording->load());
    EXPECT_EQ(c.remote_version->get(), "sync 1");

    send(Signal::Bye);
    ASSERT_TRUE(wait_until([&] { return !c.connected->load(); }));
    EXPECT_TRUE(c.remote_recording->load()) << "Bye leaves the recording state alone";
    // Any datagram that passes classification, even a Keepalive, sets `connected` again.
    send(Signal::Keepalive);
    EXPECT_TRUE(wait_until([&] { return c.connected->load(); })) << "a later datagram reconnects";

    send(Signal::RecordingStopped);
    send(Signal::Bye);
    Bytes bad_hello = hello_bytes("x", relayed);
    // Replacing the last text byte makes the hello text invalid UTF-8 while the header stays the
    // hello code.
    bad_hello.back() = 0xFF;  // not UTF-8
    rig.send(bad_hello);
    send(Signal::Bye);
    send(Signal::Pong);  // no Ping sent yet: no measurement
    rig.sync();
    // The Byes before it cleared `connected`; the marker hello, sent last, set it again.
    EXPECT_TRUE(c.connected->load()) << "the hello that came last marks the peer heard";
    EXPECT_FALSE(c.remote_recording->load());
    // The Pong came while the Ping send time was still 0, so no round trip was recorded.
    EXPECT_EQ(c.rtt_us->load(), kRttUnmeasuredUs);

    // Between two valid hellos, the invalid one left the text alone.
    rig.send(bad_hello);
    send(Signal::Bye);
    ASSERT_TRUE(wait_until([&] { return !c.connected->load(); }));
    EXPECT_EQ(c.remote_version->get(), "sync 2");
    rig.send(bad_hello);
    // The invalid hello still counts as hearing the peer, but it does not replace the stored text.
    EXPECT_TRUE(wait_until([&] { return c.connected->load(); }));
    EXPECT_EQ(c.remote_version->get(), "sync 2");
  }
}

TEST(ReceivePath, PingIsAnsweredWithPongWithTheRelayMarkerWhenRelayed) {
  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "direct");
    NetworkRig rig(relayed);
    ASSERT_TRUE(rig.receive());  // the hello
    rig.send(signal_bytes(Signal::Ping, relayed));
    auto pong = rig.receive();
    ASSERT_TRUE(pong);
    // The Pong carries the relay marker exactly when the rig is relayed.
    EXPECT_EQ(*pong, signal_bytes(Signal::Pong, relayed));
  }
}

TEST(ReceivePath, OnlyDatagramsThatPassClassificationCountAsHearingThePeer) {
  NetworkOptions options = NetworkRig::shortened();
  // Under these timings `connected` should drop after 250 ms without any datagram that passes
  // classification; `connected` starts true.
  options.timings.silence_timeout = 250ms;
  struct Case {
    const char* what;
    bool relayed;
    Bytes datagram;
    bool stays_connected;
  };
  const Case cases[] = {
      {"punch byte", false, {0x01}, false},
      {"header alone", false, {0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"relayed without marker", true, {0x00, 0x00, 0x00, 0x07, 0xAB, 0xCD}, false},
      {"audio with a one-byte packet", false, {0x00, 0x00, 0x00, 0x09, 0xAB}, true},
      {"Keepalive", false, signal_bytes(Signal::Keepalive, false), true},
      {"relayed Keepalive", true, signal_bytes(Signal::Keepalive, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkRig rig(c.relayed, options);
    std::optional<milliseconds> disconnected_at;
    // Send once per 50 ms slot for 500 ms, checking `connected` after each slot.
    for (auto next = rig.started_at; next < rig.started_at + 500ms; next += 50ms) {
      rig.send(c.datagram);
      std::this_thread::sleep_until(next + 50ms);
      if (!disconnected_at && !rig.controls.connected->load()) {
        disconnected_at =
            std::chrono::duration_cast<milliseconds>(MonotonicClock::now() - rig.started_at);
      }
    }
    if (c.stays_connected) {
      EXPECT_FALSE(disconnected_at);
    } else {
      ASSERT_TRUE(disconnected_at);
      EXPECT_GE(*disconnected_at, 250ms) << "silence counts from the thread's start";
    }
    const bool audio = std::string_view(c.what).starts_with("audio");
    // Only the audio case counts a received frame, even though its one-byte packet cannot hold a
    // full frame.
    EXPECT_EQ(rig.counters.audio_frames_received->load() > 0, audio);
  }
}

TEST(ReceivePath, DepthZeroDecodesOnArrivalAndDropsOlderFrames) {
  // A depth under one 20 ms slot means depth zero: each frame is decoded as it arrives.
  NetworkRig rig(false, NetworkRig::shortened(), 19);  // below one 20 ms slot
  const auto packet = encoded_tone_frame();
  rig.send_audio(kMaxSequence - 1, packet);
  rig.sync();
  EXPECT_EQ(rig.remote_feed.available(), kSamplesPerFrame) << "decoded on arrival";
  rig.send_audio(kMaxSequence, packet);
  // Trace: kMax-1, kMax, 0, 0 again and 2 are decoded (5 played); the second kMax and the 1 are
  // older than the last decoded number and dropped (2 late); 7 arrived.
  rig.send_audio(0, packet);             // newer across the wrap
  rig.send_audio(kMaxSequence, packet);  // older: dropped
  rig.send_audio(0, packet);             // equal: decoded again
  rig.send_audio(2, packet);
  rig.send_audio(1, packet);  // older: dropped
  rig.sync();
  EXPECT_EQ(rig.remote_feed.available(), 5 * kSamplesPerFrame);
  EXPECT_EQ(rig.counters.frames_played->load(), 5u);
  EXPECT_EQ(rig.counters.late_frames_dropped->load(), 2u);
  EXPECT_EQ(rig.counters.audio_frames_received->load(), 7u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.counters.frames_concealed->load(), 0u) << "no play-out steps while bypassed";
}

TEST(ReceivePath, JitterBufferPlaysThenConcealsAndCountsDuplicatesAndLateFrames) {
  // 60 ms of depth holds three 20 ms frames before playout starts.
  NetworkRig rig(false, NetworkRig::shortened(), 60);  // three frames
  const auto packet = encoded_tone_frame();
  rig.send_audio(0, packet);
  rig.send_audio(1, packet);
  // The same number twice counts as a duplicate, not a late frame.
  rig.send_audio(1, packet);
  rig.sync();
  EXPECT_EQ(rig.remote_feed.available(), 0u) << "two frames held, three needed";
  EXPECT_EQ(rig.counters.duplicate_frames_dropped->load(), 1u);
  rig.send_audio(2, packet);
  // Three frames, then five losses in a row (depth + 2) stop playout.
  ASSERT_TRUE(wait_until([&] { return rig.counters.frames_concealed->load() == 5; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.counters.frames_played->load(), 3u);
  EXPECT_EQ(rig.counters.frames_concealed->load(), 5u);
  EXPECT_EQ(rig.remote_feed.available(), 8 * kSamplesPerFrame);
  // Frame 1's slot was already played, so it arrives late.
  rig.send_audio(1, packet);
  rig.sync();
  EXPECT_EQ(rig.counters.late_frames_dropped->load(), 1u);
}

TEST(ReceivePath, EachSlotIsPlayedWhenDueWithoutWaitingForTheReadTimeout) {
  // The program's read timeout: waking only when it expires hands slots out in
  // bursts of five.
  NetworkRig rig(false, NetworkOptions{}, 60);
  const auto packet = encoded_tone_frame();
  constexpr uint32_t kFrames = 8;
  constexpr uint64_t kConcealed = 5;  // depth 3 stops after depth + 2 losses
  for (uint32_t seq = 0; seq < kFrames; ++seq) rig.send_audio(seq, packet);

  // Each slot adds one frame to the feed; played on time, the 20 ms between
  // slots leave the polling here plenty of time to see most of them apart.
  std::size_t increases = 0;
  std::size_t last_fill = 0;
  const auto deadline = MonotonicClock::now() + 3000ms;
  while (rig.counters.frames_concealed->load() < kConcealed && MonotonicClock::now() < deadline) {
    // The test never drains the feed, so its fill only grows; each change marks at least one slot
    // handed out.
    if (const std::size_t fill = rig.remote_feed.available(); fill != last_fill) {
      ++increases;
      last_fill = fill;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rig.counters.frames_played->load(), kFrames);
  EXPECT_EQ(rig.counters.frames_concealed->load(), kConcealed);
  // 8 played plus 5 concealed are 13 slots; the test requires at least 13 / 2 + 1 = 7 separate
  // rises.
  EXPECT_GE(increases, (kFrames + kConcealed) / 2 + 1)
      << "slots came out in bursts: play-out waited for the read timeout";
}

TEST(ReceivePath, DepthChangeTo0SwitchesAtOnceAndKeepsWhatIsHeld) {
  // 200 ms of depth is ten frames, so the three sent are held and none is played.
  NetworkRig rig(false, NetworkRig::shortened(), 200);
  const auto packet = encoded_tone_frame();
  for (uint32_t seq : {0u, 1u, 2u}) rig.send_audio(seq, packet);
  rig.sync();
  EXPECT_EQ(rig.remote_feed.available(), 0u);

  rig.controls.jitter_buffer_ms->store(0);
  // The pass that handles the second marker began after the first was handled,
  // so after the store.
  rig.sync();
  rig.sync();
  // At depth zero, frame 3 is decoded at once, and frame 2 is now older than it and dropped.
  rig.send_audio(3, packet);
  rig.sync();
  EXPECT_EQ(rig.remote_feed.available(), kSamplesPerFrame);
  rig.send_audio(2, packet);  // older than 3
  rig.sync();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.counters.frames_played->load(), 1u) << "held frames are not played";
  EXPECT_EQ(rig.counters.late_frames_dropped->load(), 1u);

  // Back to a depth the held frames fill: they were kept all along.
  rig.controls.jitter_buffer_ms->store(40);
  ASSERT_TRUE(wait_until([&] { return rig.counters.frames_played->load() == 4; }));
}

TEST(ReceivePath, ReceiveErrorsArePrintedAndTheLoopGoesOn) {
  NetworkOptions options = NetworkRig::shortened();
  // Frequent keepalives keep sending to the closed port, so errors keep coming back.
  options.timings.keepalive_interval = 30ms;
  auto lonely = UdpSocket::bind(SocketAddr::loopback(0));
  auto gone = UdpSocket::bind(SocketAddr::loopback(0));
  ASSERT_TRUE(lonely && gone);
  ASSERT_TRUE(lonely->connect(*gone->local_addr()));
  // On a connected UDP socket, the ICMP port-unreachable reply shows up on a later read as
  // ECONNREFUSED.
  gone->close();  // keepalives to it come back as "port unreachable"

  NetworkControls controls = fresh_controls();
  auto [send_in, send_out] = make_sample_ring();
  auto [remote_in, remote_out] = make_sample_ring();
  ::testing::internal::CaptureStderr();
  // `{}` gives default counters, which the test does not check.
  ASSERT_TRUE(start_network_threads(std::move(*lonely), send_out, remote_in, controls, false, {},
                                    options));
  std::this_thread::sleep_for(300ms);
  controls.running->store(false);
  ASSERT_TRUE(wait_until([&] { return controls.running.use_count() == 1; }));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Network recv error: Connection refused\n"), std::string::npos) << errors;
  // One line per refused read, each followed by more reads: the loop went on.
  EXPECT_GE(std::count(errors.begin(), errors.end(), '\n'), 2);
}

}  // namespace
}  // namespace quorbel
