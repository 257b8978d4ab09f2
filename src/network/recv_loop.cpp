#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "codec/decoder.h"
#include "jitter/jitter_buffer.h"
#include "network/network_threads.h"
#include "network/sequence.h"

namespace quorbel {
namespace {

using std::chrono::milliseconds;

// Frames below one 20 ms slot of depth are decoded on arrival.
constexpr uint32_t kSlotMs = 20;

// The receive thread's audio path: jitter buffer or bypass, decoder, remote feed.
class RemoteAudio {
 public:
  RemoteAudio(Decoder decoder, uint32_t jitter_buffer_ms, RingProducer remote_feed,
              NetworkCounters counters)
      : decoder_(std::move(decoder)),
        jitter_(jitter_buffer_ms / kSlotMs),
        remote_feed_(std::move(remote_feed)),
        counters_(std::move(counters)) {}

  // Only the target changes: packets held stay held, neither played nor dropped,
  // until the depth is above 0 again.
  void set_depth_ms(uint32_t jitter_buffer_ms) {
    jitter_.set_target_depth(jitter_buffer_ms / kSlotMs);
  }
  bool bypassed() const { return jitter_.target_depth() == 0; }

  // How long the next receive may wait: until the next slot falls due, so that
  // its frame reaches the feed in time rather than at the next arrival or
  // timeout; a feed that runs dry keeps the gap as added latency. Rounded up,
  // since waking early only costs another pass.
  milliseconds receive_wait(MonotonicClock::time_point now, milliseconds longest) const {
    const auto due = bypassed() ? std::nullopt : jitter_.next_due();
    if (!due) return longest;
    const auto until_due = std::chrono::ceil<milliseconds>(*due - now);
    return std::min(std::max(until_due, milliseconds(1)), longest);
  }

  void on_frame(uint32_t seq, std::span<const uint8_t> payload) {
    counters_.audio_frames_received->fetch_add(1);
    std::vector<uint8_t> packet(payload.begin(), payload.end());
    if (!bypassed()) {
      switch (jitter_.insert(seq, std::move(packet))) {
        case JitterBuffer::Insert::Late: counters_.late_frames_dropped->fetch_add(1); break;
        case JitterBuffer::Insert::Duplicate:
          counters_.duplicate_frames_dropped->fetch_add(1);
          break;
        case JitterBuffer::Insert::Kept: break;
      }
      last_decoded_seq_.reset();
      play_out();
      return;
    }
    // An equal number is decoded again: only older ones are late.
    if (last_decoded_seq_ && sequence_is_older(seq, *last_decoded_seq_)) {
      counters_.late_frames_dropped->fetch_add(1);
      return;
    }
    decode(packet);
    last_decoded_seq_ = seq;
  }

  // Hands out the slots the jitter buffer has due now.
  void play_out() {
    for (Playout& slot : jitter_.drain(MonotonicClock::now())) {
      if (auto* frame = std::get_if<Playout::Frame>(&slot.item)) {
        decode(frame->packet);
      } else if (auto concealed = decoder_.decode_loss()) {
        // A failed concealment costs one frame of audio and is not worth a line.
        push(*concealed);
        counters_.frames_concealed->fetch_add(1);
      }
    }
  }

 private:
  void decode(std::span<const uint8_t> packet) {
    auto pcm = decoder_.decode(packet);
    if (!pcm) {
      std::fprintf(stderr, "Decode error: %s\n", pcm.error_text().c_str());
      return;
    }
    push(*pcm);
    counters_.frames_played->fetch_add(1);
  }

  void push(std::span<const float> samples) {
    // A full feed means the output stalled or fell 2 s behind: the newest samples go.
    const std::size_t taken = remote_feed_.push(samples);
    if (taken < samples.size()) counters_.remote_samples_dropped->fetch_add(samples.size() - taken);
  }

  Decoder decoder_;
  JitterBuffer jitter_;
  RingProducer remote_feed_;
  NetworkCounters counters_;
  // Only while bypassed: the last frame decoded on arrival.
  std::optional<uint32_t> last_decoded_seq_;
};

}  // namespace

void recv_loop(UdpSocket socket, RingProducer remote_feed, NetworkControls controls,
               bool relayed, MonotonicClock::time_point network_start,
               NetworkCounters counters, const NetworkTimings& timings) {
  auto decoder = Decoder::create();
  if (!decoder) {
    std::fprintf(stderr, "Failed to create decoder: %s\n", decoder.error_text().c_str());
    return;
  }
  uint32_t depth_ms = controls.jitter_buffer_ms->load();
  RemoteAudio audio(std::move(*decoder), depth_ms, std::move(remote_feed), std::move(counters));
  std::vector<uint8_t> buffer(kMaxDatagramBytes);
  // start_network_threads set the plain read timeout; kept to skip unchanged settings.
  milliseconds socket_wait = timings.read_timeout;
  auto last_heard = MonotonicClock::now();
  auto mark_heard = [&] {
    last_heard = MonotonicClock::now();
    controls.connected->store(true);
  };

  while (controls.running->load()) {
    if (MonotonicClock::now() - last_heard > timings.silence_timeout) {
      controls.connected->store(false);
    }
    if (const uint32_t setting = controls.jitter_buffer_ms->load(); setting != depth_ms) {
      audio.set_depth_ms(setting);
      depth_ms = setting;
    }
    if (!audio.bypassed()) audio.play_out();
    const milliseconds wait = audio.receive_wait(MonotonicClock::now(), timings.read_timeout);
    if (wait != socket_wait && socket.set_read_timeout(wait)) socket_wait = wait;

    auto received = socket.recv(buffer);
    // A datagram that arrives after the Session said Bye gets no answer: a Pong
    // from a departed side would make the peer think it came back.
    if (!controls.running->load()) break;
    if (!received) {
      if (received.error().kind != ErrorKind::TimedOut) {
        std::fprintf(stderr, "Network recv error: %s\n", received.error_text().c_str());
      }
      continue;
    }

    const auto datagram = classify_datagram(std::span(buffer).first(*received), relayed);
    if (std::holds_alternative<IgnoredDatagram>(datagram)) continue;

    if (const auto* frame = std::get_if<AudioDatagram>(&datagram)) {
      mark_heard();
      audio.on_frame(frame->seq, frame->packet);
    } else if (const auto* hello = std::get_if<HelloDatagram>(&datagram)) {
      mark_heard();
      if (hello->version) controls.remote_version->set(std::string(*hello->version));
    } else {
      const Signal signal = std::get<SignalDatagram>(datagram).signal;
      if (signal == Signal::Bye) {
        // Not a sign of life: the time last heard stays, and only a later datagram reconnects.
        controls.connected->store(false);
        continue;
      }
      mark_heard();
      switch (signal) {
        case Signal::SyncTone: controls.sync_tone->store(true); break;
        case Signal::RecordingStarted: controls.remote_recording->store(true); break;
        case Signal::RecordingStopped: controls.remote_recording->store(false); break;
        case Signal::Ping: send_signal_packet(socket, Signal::Pong, relayed); break;
        case Signal::Pong:
          if (auto rtt = round_trip_us(elapsed_us(network_start, MonotonicClock::now()),
                                       controls.ping_sent_us->load())) {
            controls.rtt_us->store(*rtt);
          }
          break;
        case Signal::Keepalive:
        case Signal::Bye: break;
      }
    }
  }
}

}  // namespace quorbel
