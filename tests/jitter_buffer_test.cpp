/*
 * Tests JitterBuffer: insertion by sequence number, the release of frames and losses in 20 ms
 * slots on drain, the stop and rebuffering after a run of losses, changes of the target depth, and
 * eviction when too many packets are held. Most cases are scripts of steps run against one buffer
 * on a fixed clock, and each drain is compared as text. Separate tests check the Insert verdicts
 * and the capacity rules, including runs that wrap past kMaxSequence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jitter/jitter_buffer.h"
#include "network/sequence.h"

namespace quorbel {
namespace {

using std::chrono::milliseconds;

std::vector<uint8_t> packet_of(const std::string& text) { return {text.begin(), text.end()}; }

// Frames as their packet text, losses as "L", separated by blanks.
std::string describe(std::span<Playout> items) {
  std::string out;
  for (const Playout& p : items) {
    if (!out.empty()) out += ' ';
    if (const auto* frame = std::get_if<Playout::Frame>(&p.item)) {
      out.append(frame->packet.begin(), frame->packet.end());
    } else {
      out += 'L';
    }
  }
  return out;
}

// One scripted action or check. `number` and `text` mean different things for each kind, as the
// builders below set them.
struct Step {
  enum Kind { Insert, DrainAt, SetDepth, HeldIs, DueAt, NotDue } kind;
  uint32_t number;   // sequence number, ms since the test's start, depth or count
  std::string text;  // packet text to insert, or what the drain must return
};
// Packet text defaults to the sequence number.
Step In(uint32_t seq, std::string text = "") {
  return {Step::Insert, seq, text.empty() ? std::to_string(seq) : text};
}
// The expected text is compared with what drain returns at that time, so "" asserts that nothing
// is released.
Step At(uint32_t ms, std::string expected) { return {Step::DrainAt, ms, std::move(expected)}; }
Step Depth(uint32_t frames) { return {Step::SetDepth, frames, ""}; }
Step Held(uint32_t count) { return {Step::HeldIs, count, ""}; }
// When the next slot falls due, in ms since the test's start; or that none is.
Step Due(uint32_t ms) { return {Step::DueAt, ms, ""}; }
Step NoneDue() { return {Step::NotDue, 0, ""}; }

struct Scenario {
  const char* name;
  uint32_t depth;
  std::vector<Step> steps;
};

// The highest sequence number; the wrap scenario inserts kLast-1 and kLast, then 0 and 1, which
// must still count as new.
constexpr uint32_t kLast = kMaxSequence;

// Trace of the first scenario. In(0) and In(1) hold two of three, so the drains at 0 and 40 ms
// return nothing and no slot is due. In(2) makes three, so the drain at 40 starts playout, with
// the first slot due at 60. Nothing plays at 59 and frame 0 plays at 60, with the next slot due at
// 80. At 100, the 80 and 100 slots release 1 and 2 together, and the next slot is due at 120.
const Scenario kScenarios[] = {
    {"depth 3 starts once three are held and releases one frame per 20 ms", 3,
     {NoneDue(), In(0), In(1), At(0, ""), NoneDue(), At(40, ""), In(2), At(40, ""), Due(60),
      At(59, ""), Due(60), At(60, "0"), Due(80), At(100, "1 2"), Due(120)}},
    {"reordered arrivals play in sequence order", 3,
     {In(5), In(3), In(4), At(0, ""), At(60, "3 4 5")}},
    {"a duplicate keeps the first packet", 1,
     {In(7, "first"), In(7, "second"), Held(1), At(0, ""), At(20, "first"), Held(0)}},
    {"late packets and replays of played ones are refused", 1,
     // Refused packets would be where a rebuffered playout starts.
     {In(10), At(0, ""), At(20, "10"), In(9), In(10, "again"), Held(0), At(80, "L L L"),
      In(20), At(80, ""), At(100, "20")}},
    {"the clock advances by exactly one slot, not to the time of the call", 1,
     {In(0), In(1), In(2), At(0, ""), Due(20), At(30, "0"), Due(40), At(40, "1"), Due(60),
      At(59, ""), At(60, "2"), Due(80)}},
    {"a 100 ms stall releases five slots at once", 1,
     {In(0), In(1), In(2), In(3), In(4), In(5), In(6), At(0, ""), At(20, "0"),
      At(120, "1 2 3 4 5"), Due(140)}},
    {"gaps are concealed in place", 2,
     {In(0), In(2), In(3), At(0, ""), At(60, "0 L 2"), At(80, "3")}},
    {"depth 3 stops after five losses and rebuffers from the oldest packet held", 3,
     {In(0), In(1), In(2), At(0, ""), At(60, "0 1 2"), Due(80), At(200, "L L L L L"), NoneDue(),
      At(400, ""), In(12), In(13), At(400, ""), In(14), NoneDue(), At(420, ""), Due(440),
      At(440, "12")}},
    {"a frame between losses starts the count again", 1,
     {In(0), In(3), In(6), At(0, ""), At(140, "0 L L 3 L L 6"), At(300, "L L L"), At(400, "")}},
    {"depth 0 stops after three losses", 0,
     {In(0), At(0, ""), At(20, "0"), At(100, "L L L")}},
    {"0 follows the last sequence number and is not late", 2,
     {In(kLast - 1, "a"), In(kLast, "b"), At(0, ""), At(40, "a b"), In(0, "c"), In(1, "d"),
      Held(2), At(80, "c d")}},
    {"raising the depth while playing adds no delay and lengthens the stop", 1,
     {In(0), In(1), In(2), At(0, ""), Depth(5), At(60, "0 1 2"), At(200, "L L L L L L L"),
      In(10), In(11), In(12), In(13), At(200, ""), At(300, ""), In(14), At(300, ""),
      At(320, "10")}},
    {"lowering the depth while buffering starts playout at the next drain", 5,
     {In(0), In(1), At(0, ""), Depth(2), NoneDue(), At(10, ""), Due(30), At(30, "0")}},
    {"lowering the depth while playing shortens the stop", 5,
     {In(0), In(1), In(2), In(3), In(4), At(0, ""), Depth(0), At(100, "0 1 2 3 4"),
      At(180, "L L L")}},
};

class JitterScenario : public testing::TestWithParam<Scenario> {};

// The scripts imply that the run of losses that stops playout is max(3, depth + 2) slots: three at
// depths 0 and 1, five at depth 3, seven after raising the depth to 5. Rebuffering then waits
// until `depth` packets are held again.
TEST_P(JitterScenario, PlaysAsExpected) {
  const Scenario& scenario = GetParam();
  // A fixed point an hour past the clock's epoch, so every step's ms offset maps to an exact time
  // whenever the test runs.
  const auto start = JitterBuffer::Clock::time_point{} + std::chrono::hours(1);
  JitterBuffer buffer(scenario.depth);
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    // Labels any failure with the index of the failing step.
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.kind) {
      case Step::Insert: buffer.insert(step.number, packet_of(step.text)); break;
      case Step::DrainAt:
        EXPECT_EQ(describe(buffer.drain(start + milliseconds(step.number))), step.text)
            << "at " << step.number << " ms";
        break;
      case Step::SetDepth: buffer.set_target_depth(step.number); break;
      case Step::HeldIs: EXPECT_EQ(buffer.held(), step.number); break;
      case Step::DueAt:
        EXPECT_EQ(buffer.next_due(), start + milliseconds(step.number));
        break;
      case Step::NotDue: EXPECT_FALSE(buffer.next_due().has_value()); break;
    }
  }
}

// Scenario names are sentences; every character other than a letter or digit becomes an
// underscore, since gtest parameter names allow only those.
INSTANTIATE_TEST_SUITE_P(Cases, JitterScenario, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// Late covers numbers before the last one played and a replay of the played number itself; 11
// follows it and is kept.
TEST(JitterBufferInsert, TellsWhetherThePacketWasKept) {
  using Insert = JitterBuffer::Insert;
  JitterBuffer buffer(1);
  const auto start = JitterBuffer::Clock::now();
  EXPECT_EQ(buffer.insert(10, packet_of("10")), Insert::Kept);
  EXPECT_EQ(buffer.insert(10, packet_of("again")), Insert::Duplicate);
  EXPECT_TRUE(buffer.drain(start).empty());
  EXPECT_EQ(describe(buffer.drain(start + milliseconds(20))), "10");
  EXPECT_EQ(buffer.insert(9, packet_of("9")), Insert::Late);
  EXPECT_EQ(buffer.insert(10, packet_of("10")), Insert::Late);
  EXPECT_EQ(buffer.insert(11, packet_of("11")), Insert::Kept);
}

// Inserts `count` packets with consecutive sequence numbers from `first`; returns
// the number after the last.
uint32_t insert_run(JitterBuffer& buffer, uint32_t first, int count) {
  uint32_t seq = first;
  for (int i = 0; i < count; ++i, seq = next_sequence(seq)) {
    buffer.insert(seq, packet_of(std::to_string(seq)));
  }
  return seq;
}

// Plays everything held, one slot per 20 ms from `from`, and checks it is the
// consecutive run from `first` with `count` packets.
void expect_plays_run(JitterBuffer& buffer, JitterBuffer::Clock::time_point from, uint32_t first,
                      std::size_t count) {
  // The first slot falls due 20 ms after `from`, so draining at from + 20 ms × count releases
  // exactly count slots, e.g. 188 slots at from + 3760 ms.
  std::span<Playout> items = buffer.drain(from + milliseconds(20) * count);
  ASSERT_EQ(items.size(), count);
  uint32_t seq = first;
  for (std::size_t i = 0; i < count; ++i, seq = next_sequence(seq)) {
    const auto* frame = std::get_if<Playout::Frame>(&items[i].item);
    // An ASSERT in this void helper returns only from the helper, not from the calling test.
    ASSERT_NE(frame, nullptr) << "slot " << i;
    ASSERT_EQ(std::string(frame->packet.begin(), frame->packet.end()), std::to_string(seq));
  }
}

// 250 packets fit; the 251st makes the buffer evict the 63 oldest, leaving 251 − 63 = 188.
TEST(JitterBufferCapacity, The251stPacketEvictsThe63Oldest) {
  // Starting just before the wrap, the oldest by serial arithmetic are not the
  // numerically smallest.
  for (uint32_t first : {0u, kMaxSequence - 99}) {
    SCOPED_TRACE(first);
    JitterBuffer buffer(300);  // never reached: stays buffering
    insert_run(buffer, first, 250);
    EXPECT_EQ(buffer.held(), 250u);
    // The oldest packet expected to survive: `first` advanced 63 times, with next_sequence
    // wrapping past kMaxSequence for the second start.
    uint32_t survivor = first;
    for (int i = 0; i < 63; ++i) survivor = next_sequence(survivor);
    // The sequence number of the 251st packet.
    uint32_t after = first;
    for (int i = 0; i < 250; ++i) after = next_sequence(after);
    insert_run(buffer, after, 1);
    EXPECT_EQ(buffer.held(), 188u);

    // With the depth lowered to 1, the drain at start begins playout from the oldest held packet
    // and releases nothing yet.
    buffer.set_target_depth(1);
    const auto start = JitterBuffer::Clock::now();
    EXPECT_TRUE(buffer.drain(start).empty());
    expect_plays_run(buffer, start, survivor, 188);
  }
}

// When eviction happens during playout, frames 0..62 are gone, and the slots continue at 63
// without playing losses for the evicted numbers.
TEST(JitterBufferCapacity, PlayoutSkipsOverEvictedFrames) {
  JitterBuffer buffer(2);
  insert_run(buffer, 0, 2);
  const auto start = JitterBuffer::Clock::now();
  EXPECT_TRUE(buffer.drain(start).empty());
  ASSERT_TRUE(buffer.playing());
  // Frame 0 is due next when the overflow evicts 0..62.
  insert_run(buffer, 2, 249);
  // 2 + 249 = 251 packets were inserted and 63 were evicted.
  EXPECT_EQ(buffer.held(), 188u);
  expect_plays_run(buffer, start, 63, 188);
}

}  // namespace
}  // namespace quorbel
