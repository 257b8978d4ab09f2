/*
 * Runs Sessions end to end over loopback UDP with virtual audio devices. Each Side feeds seeded
 * noise or silence into its input and keeps all of its output. start builds a Session on one
 * socket of a connected pair, sometimes with a Forwarder between the two acting as relay or tap.
 * Audio tests find one side's input in the peer's playback by cross-correlation and check the
 * delay. Other tests check signals on the wire, teardown and recording files, the state right
 * after start, and that a failed start leaves no threads or capture running. Sessions are dropped
 * through end_session so their threads are known to be gone.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "audio/virtual_device.h"
#include "audio_test_support.h"
#include "network/network_threads.h"
#include "session/session.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::wait_until;
using Bytes = std::vector<uint8_t>;

// Used as frames per second when turning positions into times and back.
constexpr std::size_t kRateHz = 48000;

// The time base of Probe's first-block fields, so input and output start times can be subtracted.
int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             MonotonicClock::now().time_since_epoch())
      .count();
}

// Low-passed noise: Opus keeps its waveform, and its correlation has one clear peak.
std::vector<float> noise_signal(uint32_t seed, std::size_t frames) {
  // The same seed always gives the same signal, which find_in_playback searches.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> white(-1.0f, 1.0f);
  std::vector<float> signal(frames);
  float low = 0.0f;
  // One-pole low-pass: each sample is 0.9 of the previous one plus 0.1 of white noise, which keeps
  // values within -1 to 1.
  for (float& s : signal) s = low = 0.9f * low + 0.1f * white(random);
  return signal;
}

// One side's virtual devices. The input plays `signal` (mono, on both
// channels) from its first block on, or silence; the output keeps everything
// it plays. Each notes the monotonic time of its first block, so positions in
// the two can be lined up in time.
struct Side {
  // Written on device threads and read by the test, hence atomics; zero means no block has come
  // yet.
  struct Probe {
    std::atomic<int64_t> input_first_ns{0};
    std::atomic<int64_t> output_first_ns{0};
    std::atomic<uint64_t> input_blocks{0};
  };

  // A seed gives 30 s of noise; nullopt leaves signal empty, so the input plays silence.
  explicit Side(std::optional<uint32_t> seed)
      : signal(seed ? noise_signal(*seed, 30 * kRateHz) : std::vector<float>()),
        probe(std::make_shared<Probe>()) {
    // The ring holds 30 s of stereo, two samples per frame.
    auto [played_in, played_out] = make_sample_ring(30 * kRateHz * 2);
    played = played_out;

    VirtualDeviceOptions in;
    in.input_configs = {virtual_config(SampleType::F32)};
    // The source holds its own shared copy of the signal and a frame counter, next. Blocks are
    // interleaved stereo, so i steps by two and both channels get the same sample; past the end of
    // the signal, it plays zeros.
    in.source = [signal = std::make_shared<const std::vector<float>>(signal), probe = probe,
                 next = std::size_t{0}](std::span<float> block) mutable {
      // The first-block time is set only while the field is still zero.
      if (probe->input_first_ns.load() == 0) probe->input_first_ns.store(monotonic_ns());
      probe->input_blocks.fetch_add(1);
      for (std::size_t i = 0; i < block.size(); i += 2, ++next) {
        block[i] = block[i + 1] = next < signal->size() ? (*signal)[next] : 0.0f;
      }
    };
    input = make_virtual_device(in);

    VirtualDeviceOptions out;
    out.output_configs = {virtual_config(SampleType::F32)};
    // Every output block is copied into the ring; drain_played moves it out on the test thread.
    out.sink = [played_in = played_in, probe = probe](std::span<const float> block) mutable {
      if (probe->output_first_ns.load() == 0) probe->output_first_ns.store(monotonic_ns());
      played_in.push(block);
    };
    output = make_virtual_device(out);
  }

  // Everything played so far, left channel.
  const std::vector<float>& drain_played() {
    // Pops every waiting sample and appends the left (even-index) ones to played_left, which grows
    // across calls. Callers compare its size with a count of frames.
    std::vector<float> block(4096);
    while (std::size_t got = played.pop(block)) {
      for (std::size_t i = 0; i < got; i += 2) played_left.push_back(block[i]);
    }
    return played_left;
  }

  std::vector<float> signal;
  std::shared_ptr<Probe> probe;
  Device input, output;
  RingConsumer played;
  std::vector<float> played_left;
};

struct SessionSettings {
  bool relayed = false;
  bool is_host = false;
  bool passthrough_enabled = false;
  uint32_t jitter_buffer_ms = 60;
  float remote_volume = 1.0f;
  float passthrough_volume = 1.0f;
};

// Pings every 100 ms, so rtt_us gets a measurement within the tests' waits.
NetworkOptions fast_pings() {
  NetworkOptions options;
  options.timings.ping_interval = 100ms;
  return options;
}

Result<std::unique_ptr<Session>> start(const Side& side, UdpSocket socket,
                                       const SessionSettings& s,
                                       const NetworkOptions& options = fast_pings()) {
  // Passes the Side's devices and the settings in start_network's parameter order; the socket is
  // moved in.
  return Session::start_network(side.input, side.output, std::move(socket), s.relayed,
                                s.is_host, s.passthrough_enabled, s.jitter_buffer_ms,
                                s.remote_volume, s.passthrough_volume, options);
}

// Drops the Session and waits until its tee, send and receive threads are gone.
void end_session(std::unique_ptr<Session>& session) {
  // running is copied before the reset. use_count falling back to 1 means this copy is the only
  // holder left, so every thread that held the cell has let it go.
  const Cell<bool> running = session->state().running;
  session.reset();
  EXPECT_TRUE(wait_until([&] { return running.use_count() == 1; }, 2s))
      << "a thread of the Session is still running";
}

UdpSocket bound_socket() {
  auto socket = UdpSocket::bind(SocketAddr::loopback(0));
  EXPECT_TRUE(socket) << socket.error_text();
  return std::move(*socket);
}

// Each socket is connected to the other's bound loopback address, so they talk with no server; a
// Forwarder may later reconnect both to itself.
std::pair<UdpSocket, UdpSocket> connected_pair() {
  UdpSocket a = bound_socket(), b = bound_socket();
  EXPECT_TRUE(a.connect(*b.local_addr()));
  EXPECT_TRUE(b.connect(*a.local_addr()));
  return {std::move(a), std::move(b)};
}

// Stands between two registered sockets and forwards every datagram from one
// to the other unchanged, keeping a copy: a relay, or a tap on a direct path.
class Forwarder {
 public:
  // Connects both sockets to the forwarder.
  Forwarder(UdpSocket& a, UdpSocket& b) : a_(*a.local_addr()), b_(*b.local_addr()) {
    // The 10 ms read timeout lets run check stopping_ at least every 10 ms, so the destructor's
    // join ends quickly.
    socket_ = bound_socket();
    EXPECT_TRUE(socket_.set_read_timeout(10ms));
    EXPECT_TRUE(a.connect(*socket_.local_addr()));
    EXPECT_TRUE(b.connect(*socket_.local_addr()));
    // The thread starts last, after the addresses and socket_ are set.
    thread_ = std::thread([this] { run(); });
  }

  ~Forwarder() {
    stopping_.store(true);
    thread_.join();
  }

  std::vector<Bytes> from_a() const {
    std::lock_guard lock(mutex_);
    return from_a_;
  }
  std::vector<Bytes> from_b() const {
    std::lock_guard lock(mutex_);
    return from_b_;
  }

  // b sees this datagram come from the forwarder, the address it is connected to, so it looks like
  // traffic from a.
  void send_to_b(const Bytes& bytes) { ASSERT_TRUE(socket_.send_to(bytes, b_)); }

 private:
  void run() {
    // The buffer is larger than kMaxDatagramBytes, so an oversize datagram would still be kept
    // whole in the copies.
    Bytes buffer(kMaxDatagramBytes + 100);
    while (!stopping_.load()) {
      auto got = socket_.recv_from(buffer);
      if (!got) continue;
      const Bytes bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size));
      const bool from_a = got->from == a_;
      // Datagrams from any address other than a_ or b_ are dropped, neither forwarded nor
      // recorded.
      if (!from_a && !(got->from == b_)) continue;
      (void)socket_.send_to(bytes, from_a ? b_ : a_);
      std::lock_guard lock(mutex_);
      (from_a ? from_a_ : from_b_).push_back(bytes);
    }
  }

  const SocketAddr a_, b_;
  UdpSocket socket_;
  mutable std::mutex mutex_;
  std::vector<Bytes> from_a_, from_b_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Reads a big-endian 32-bit code at the start of the datagram, or after the one-byte relay marker
// when relayed. Example: 00 00 01 02 gives 258. The datagram must hold at least 4 bytes, or 5 when
// relayed.
int32_t header_code(const Bytes& bytes, bool relayed) {
  const std::size_t at = relayed ? 1 : 0;
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[at]) << 24 |
                              static_cast<uint32_t>(bytes[at + 1]) << 16 |
                              static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3]);
}

// The signals a Session sends on request or at teardown, in order; audio,
// hello, pings, pongs and keepalives left out.
std::vector<Signal> session_signals(const std::vector<Bytes>& datagrams, bool relayed) {
  std::vector<Signal> signals;
  for (const Bytes& bytes : datagrams) {
    // Any code other than the four listed signals is skipped.
    const int32_t code = header_code(bytes, relayed);
    for (Signal s : {Signal::SyncTone, Signal::RecordingStarted, Signal::RecordingStopped,
                     Signal::Bye}) {
      if (code == static_cast<int32_t>(s)) signals.push_back(s);
    }
  }
  return signals;
}

struct Match {
  double correlation = 0.0;
  double delay_ms = 0.0;
};

// Finds the stretch of `from`'s input that `to` played at 1 s into its output,
// by normalised cross-correlation over 50 ms, and the time between the two.
Match find_in_playback(const Side& from, const Side& to) {
  // The window is 2400 samples (50 ms), compared at sample 48000 of the output, 1 s in.
  constexpr std::size_t kWindow = kRateHz / 20;
  constexpr std::size_t kPlayedAt = kRateHz;
  const auto& played = to.played_left;
  EXPECT_GE(played.size(), kPlayedAt + kWindow);
  if (played.size() < kPlayedAt + kWindow) return {};
  const int64_t offset_ns = to.probe->output_first_ns.load() - from.probe->input_first_ns.load();
  // The input position that would have played at kPlayedAt with no delay at all.
  const int64_t no_delay = static_cast<int64_t>(kPlayedAt) + offset_ns * 48 / 1'000'000;
  // The search reaches 0.6 s (28800 samples) back from no_delay. It never starts before sample 0
  // or runs past the last full window of the signal.
  const int64_t earliest = std::max<int64_t>(0, no_delay - static_cast<int64_t>(kRateHz * 6 / 10));
  const int64_t latest = std::min<int64_t>(no_delay, static_cast<int64_t>(from.signal.size() - kWindow));

  const auto energy_of = [](const float* samples) {
    double energy = 0.0;
    for (std::size_t i = 0; i < kWindow; ++i) energy += static_cast<double>(samples[i]) * samples[i];
    return energy;
  };
  const float* output = played.data() + kPlayedAt;
  const double played_energy = energy_of(output);
  Match best;
  for (int64_t s = earliest; s <= latest; ++s) {
    const float* input = from.signal.data() + s;
    double dot = 0.0;
    for (std::size_t i = 0; i < kWindow; ++i) dot += static_cast<double>(input[i]) * output[i];
    // Normalised correlation runs from -1 to 1; the 1e-30 keeps silent windows from dividing by
    // zero.
    const double correlation = dot / std::sqrt(energy_of(input) * played_energy + 1e-30);
    if (correlation > best.correlation) {
      best.correlation = correlation;
      // The delay is how far before no_delay the best match lies: s = no_delay - 4800 gives 100
      // ms.
      best.delay_ms = static_cast<double>(no_delay - s) * 1000.0 / kRateHz;
    }
  }
  return best;
}

// Waits until `side` has played `seconds` of audio.
void wait_for_played(Side& side, double seconds) {
  // Each check drains the ring, so played_left keeps growing until it holds enough frames or 10 s
  // pass.
  EXPECT_TRUE(wait_until(
      [&] { return side.drain_played().size() >= static_cast<std::size_t>(seconds * kRateHz); },
      10s));
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer slows every thread several times over, so the real-time virtual
// devices miss deadlines and the played audio has gaps; races are what that build checks.
constexpr double kMinCorrelation = 0.4;
#else
constexpr double kMinCorrelation = 0.8;
#endif

// Counts this process's threads as the entries of /proc/self/task, which exists on Linux.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"),
                                                fs::directory_iterator()));
}

// ---- Audio both ways ----

void expect_audio_both_ways(bool through_relay) {
  // Seeds 1 and 2 give the two sides different noise, so a match can only come from the peer's
  // signal.
  Side a(1), b(2);
  auto [socket_a, socket_b] = connected_pair();
  std::optional<Forwarder> relay;
  // With a relay, the Forwarder sits between the sockets, and both sessions are told relayed so
  // they add the marker.
  if (through_relay) relay.emplace(socket_a, socket_b);
  SessionSettings settings{.relayed = through_relay, .jitter_buffer_ms = 60};

  // a is the host with default settings; b uses settings. Both play with a 60 ms jitter buffer.
  auto session_a = start(a, std::move(socket_a), {.relayed = through_relay, .is_host = true});
  auto session_b = start(b, std::move(socket_b), settings);
  ASSERT_TRUE(session_a) << session_a.error_text();
  ASSERT_TRUE(session_b) << session_b.error_text();
  Session& sa = **session_a;
  Session& sb = **session_b;

  // 1.2 s of playback covers kPlayedAt plus the 50 ms window.
  wait_for_played(a, 1.2);
  wait_for_played(b, 1.2);
  for (auto [from, to, what] : {std::tuple{&a, &b, "A to B"}, std::tuple{&b, &a, "B to A"}}) {
    SCOPED_TRACE(what);
    const Match match = find_in_playback(*from, *to);
    EXPECT_GT(match.correlation, kMinCorrelation);
    // At least the jitter depth; the rest is the frame, the codec and the device blocks.
    EXPECT_GE(match.delay_ms, 60.0);
    // The upper bound, 260 ms, lies within the 600 ms the search can report.
    EXPECT_LE(match.delay_ms, 60.0 + 200.0);
  }

  for (Session* s : {&sa, &sb}) {
    const SessionState& state = s->state();
    EXPECT_TRUE(state.connected->load());
    EXPECT_EQ(state.remote_version->get(), "1.0.0");
    EXPECT_GT(state.remote_level->load(), 0.01f);
    EXPECT_GT(state.input_level->load(), 0.01f);
    const SessionStats& stats = s->stats();
    // At least 40 frames must be sent, received and played on each side within the 1.2 s played.
    EXPECT_GE(stats.network.frames_sent->load(), 40u);
    EXPECT_GE(stats.network.audio_frames_received->load(), 40u);
    EXPECT_GE(stats.network.frames_played->load(), 40u);
    EXPECT_GT(stats.capture.first_block_ns->load(), 0u);
  }
  // With 100 ms pings, both sides should soon replace kRttUnmeasuredUs with a measurement.
  EXPECT_TRUE(wait_until([&] {
    return sa.state().rtt_us->load() != kRttUnmeasuredUs &&
           sb.state().rtt_us->load() != kRttUnmeasuredUs;
  }));
  EXPECT_LT(sa.state().rtt_us->load(), 200'000u);
  EXPECT_LT(sb.state().rtt_us->load(), 200'000u);
  // B played A's audio after A captured it.
  EXPECT_GT(sb.stats().playback.first_remote_block_ns->load(),
            sa.stats().capture.first_block_ns->load());

  end_session(*session_a);
  end_session(*session_b);
  if (relay) {
    // With a relay, each direction carried more than 50 datagrams, and every one starts with
    // kRelayMarker.
    for (const auto& datagrams : {relay->from_a(), relay->from_b()}) {
      ASSERT_GT(datagrams.size(), 50u);
      for (const Bytes& bytes : datagrams) ASSERT_EQ(bytes[0], kRelayMarker);
    }
  }
}

TEST(SessionAudio, EachSidePlaysThePeersInputOverADirectPath) { expect_audio_both_ways(false); }

TEST(SessionAudio, EachSidePlaysThePeersInputThroughARelay) { expect_audio_both_ways(true); }

// ---- Signals and teardown ----

TEST(SessionSignals, SyncToneFromThePeerIsMixedIntoTheOwnInput) {
  Side a(std::nullopt), b(std::nullopt);
  auto [socket_a, socket_b] = connected_pair();
  auto session_a = start(a, std::move(socket_a), {.is_host = true});
  // B hears only its own input, which is silent but for the tone.
  auto session_b = start(b, std::move(socket_b),
                         {.passthrough_enabled = true, .remote_volume = 0.0f});
  ASSERT_TRUE(session_a && session_b);

  wait_for_played(b, 0.3);
  auto loudest = [](const std::vector<float>& samples, std::size_t from) {
    float peak = 0.0f;
    for (std::size_t i = from; i < samples.size(); ++i) peak = std::max(peak, std::abs(samples[i]));
    return peak;
  };
  // Before the tone, B's playback is exactly silent.
  EXPECT_EQ(loudest(b.drain_played(), 0), 0.0f);
  const std::size_t before = b.played_left.size();

  // As the GUI does it: its own tone, then the peer's.
  (*session_a)->state().sync_tone->store(true);
  (*session_a)->send_signal(Signal::SyncTone);
  // The tone's peak is 0.3.
  EXPECT_TRUE(wait_until([&] { return loudest(b.drain_played(), before) > 0.25f; }));
  end_session(*session_a);
  end_session(*session_b);
}

// expected is the full, ordered list of signals the tap must see from A.
struct TeardownCase {
  const char* what;
  bool record;
  bool stop_before_drop;
  std::vector<Signal> expected;
};

class SessionTeardown : public ::testing::TestWithParam<TeardownCase> {
 protected:
  void TearDown() override { fs::remove_all(dir_); }
  // The directory is named after the process id, so concurrent test processes don't share it.
  const fs::path dir_ = fs::temp_directory_path() / ("session_test_" + std::to_string(getpid()));
};

TEST_P(SessionTeardown, SignalsReachThePeerAndByeDisconnectsIt) {
  const TeardownCase& c = GetParam();
  fs::create_directories(dir_);
  Side a(1), b(std::nullopt);
  auto [socket_a, socket_b] = connected_pair();
  // The tap forwards between the two sockets and keeps copies of A's datagrams.
  Forwarder tap(socket_a, socket_b);
  auto session_a = start(a, std::move(socket_a), {.is_host = true});
  auto session_b = start(b, std::move(socket_b), {});
  ASSERT_TRUE(session_a && session_b);
  Session& sa = **session_a;
  const SessionState& b_state = (*session_b)->state();
  const std::string path = (dir_ / "a.wav").string();

  if (c.record) {
    // Starting a recording makes B report remote_recording. A second start is refused with
    // "Already recording" and creates no file.
    ASSERT_TRUE(sa.start_recording(path));
    EXPECT_TRUE(wait_until([&] { return b_state.remote_recording->load(); }));
    auto again = sa.start_recording((dir_ / "b.wav").string());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error_text(), "Already recording");
    std::this_thread::sleep_for(200ms);  // some audio into the file
  }
  if (c.stop_before_drop) {
    // Stops the recorder explicitly and sends RecordingStopped before the drop.
    sa.recorder().stop();
    sa.send_signal(Signal::RecordingStopped);
    EXPECT_TRUE(wait_until([&] { return !b_state.remote_recording->load(); }));
  }
  // B knows A's version only once A's hello has arrived.
  ASSERT_TRUE(wait_until([&] { return b_state.remote_version->get().has_value(); }));
  EXPECT_TRUE(b_state.connected->load());

  end_session(*session_a);
  // Waits for exactly the expected number of signals, then 100 ms more, so any extra signal shows
  // in the comparison.
  EXPECT_TRUE(wait_until([&] {
    return session_signals(tap.from_a(), false).size() == c.expected.size();
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(session_signals(tap.from_a(), false), c.expected);
  EXPECT_TRUE(wait_until([&] { return !b_state.connected->load(); }));
  if (c.record) {
    // Finished: the RIFF size matches the file.
    std::ifstream file(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 68u + 10'000u);
    // The little-endian RIFF size in bytes 4 to 7 must equal the file size minus 8, so the header
    // was completed when A was dropped.
    const uint32_t riff = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | uint32_t{bytes[7]} << 24;
    EXPECT_EQ(riff, bytes.size() - 8);
    EXPECT_FALSE(fs::exists(dir_ / "b.wav"));
  }

  // A datagram after the Bye: the peer is heard again.
  tap.send_to_b(build_signal_datagram(Signal::Keepalive, false));
  // B reports connected again after any datagram from its peer.
  EXPECT_TRUE(wait_until([&] { return b_state.connected->load(); }));
  end_session(*session_b);
}

using enum Signal;
// In every case A's drop yields three Byes. A recording still running at the drop gets
// RecordingStopped first, so both recording cases expect the same list.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionTeardown,
    ::testing::Values(
        TeardownCase{"idle", false, false, {Bye, Bye, Bye}},
        TeardownCase{"stopped_before", true, true,
                     {RecordingStarted, RecordingStopped, Bye, Bye, Bye}},
        TeardownCase{"recording", true, false, {RecordingStarted, RecordingStopped, Bye, Bye, Bye}}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- Start ----

TEST(SessionStart, FreshSessionShowsTheGivenValuesAndIsConnected) {
  // relayed and is_host change together, so both flags are seen passed through in each state.
  for (bool relayed : {false, true}) {
    Side a(std::nullopt);
    auto [socket_a, peer] = connected_pair();
    auto session = start(a, std::move(socket_a),
                         {.relayed = relayed, .is_host = relayed, .passthrough_enabled = true,
                          .jitter_buffer_ms = 140, .remote_volume = 0.25f,
                          .passthrough_volume = 0.5f});
    ASSERT_TRUE(session) << session.error_text();
    const SessionState& state = (*session)->state();
    EXPECT_TRUE(state.connected->load());
    EXPECT_TRUE(state.running->load());
    EXPECT_FALSE(state.sync_tone->load());
    EXPECT_FALSE(state.remote_recording->load());
    // rtt_us starts at the largest 32-bit value.
    EXPECT_EQ(state.rtt_us->load(), 4294967295u);
    EXPECT_EQ(state.jitter_buffer_ms->load(), 140u);
    EXPECT_EQ(state.remote_volume->load(), 0.25f);
    EXPECT_EQ(state.passthrough_volume->load(), 0.5f);
    EXPECT_TRUE(state.passthrough_enabled->load());
    EXPECT_FALSE(state.remote_version->get());
    EXPECT_FALSE((*session)->recorder().recording()->load());
    EXPECT_EQ((*session)->is_host(), relayed);
    EXPECT_EQ((*session)->relayed(), relayed);

    // Signals carry the marker of the path.
    (*session)->send_signal(Signal::SyncTone);
    Bytes buffer(kMaxDatagramBytes);
    ASSERT_TRUE(peer.set_read_timeout(2s));
    bool seen = false;
    // Other datagrams, such as audio, may arrive first and are skipped; if the 2 s timeout passes,
    // recv fails and the ASSERT ends the test.
    while (!seen) {
      auto got = peer.recv(buffer);
      ASSERT_TRUE(got);
      seen = Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)) ==
             build_signal_datagram(Signal::SyncTone, relayed);
    }
    end_session(*session);
  }
}

TEST(SessionStart, AFailedStepLeavesNothingRunning) {
  struct Case {
    const char* what;
    VirtualDeviceOptions input, output;
    bool closed_socket;
    const char* error;
  };
  const auto device = [](VirtualDeviceOptions options) {
    options.input_configs = {virtual_config(SampleType::F32)};
    options.output_configs = {virtual_config(SampleType::F32)};
    return options;
  };
  // busy fails when started and missing fails when built, so each case stops at a different step
  // of start.
  VirtualDeviceOptions busy = device({});
  busy.start_error = "device busy";
  VirtualDeviceOptions missing = device({});
  missing.build_error = "no such device";
  const Case cases[] = {
      {"capture", missing, device({}), false, "Failed to build input stream: no such device"},
      {"playback", device({}), busy, false, "Failed to start output stream: device busy"},
      {"socket clone", device({}), device({}), true, "Failed to clone socket: Bad file descriptor"},
  };
  // A sanitizer runtime starts a helper thread with the process's first thread:
  // let that happen before counting.
  std::thread([] {}).join();
  // Each Case is a copy, so setting its source leaves cases unchanged.
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t threads_before = thread_count();
    auto input_blocks = std::make_shared<std::atomic<uint64_t>>(0);
    // Counts input blocks, so the test can check that capture stopped.
    c.input.source = [input_blocks](std::span<float> block) {
      input_blocks->fetch_add(1);
      std::fill(block.begin(), block.end(), 0.0f);
    };
    auto [socket, peer] = connected_pair();
    if (c.closed_socket) socket.close();
    // Not relayed, host, no passthrough, a 200 ms jitter buffer, unit volumes and default
    // NetworkOptions.
    auto session = Session::start_network(make_virtual_device(c.input),
                                          make_virtual_device(c.output), std::move(socket), false,
                                          true, false, 200, 1.0f, 1.0f);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error_text(), c.error);
    // The tee, once started, ends on `running`; no network thread was started.
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }, 2s))
        << thread_count() << " threads, " << threads_before << " before";
    // No new input blocks within 30 ms means capture is not running after the failure.
    const uint64_t blocks = input_blocks->load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(input_blocks->load(), blocks) << "capture stopped";
  }
}

}  // namespace
}  // namespace quorbel
