// The stream queue: admission rules and the order in which they refuse,
// groups of pictures in both directions, dropping, clearing and releasing.
// Every record comes from the ledger allocator; a refused record is checked
// to be untouched by the queue and then given back by the test itself.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AvStreamMgr.h"
#include "LedgerAllocator.h"
#include "LogCapture.h"
#include "PreviewMediaClient.h"
#include "ResultCodes.h"
#include "StreamBuilder.h"

namespace Tamrel {
namespace {

using Test::LedgerAllocator;
using Test::LogCapture;
using Test::StreamBuilder;

const StreamId kQueueId = StreamBuilder::MakeId(0x0A0B0C0D, 1);

// The last three kinds stand for input that must be turned away: kNull makes no record at all,
// while kFrameType0 and kBadHeader make real records that the queue has to refuse by reading them.
enum class Kind { kKey, kDependent, kRawVideo, kAudio, kData, kEndOfStream, kNull, kFrameType0, kBadHeader };
enum class Mark { kNone, kIntact, kDamaged };

// The defaults matter to makers that leave fields out: FrameType0 gets 640 x 480 and no mark, and
// Null gets time 0, which Snap and Push never read because no record is built.
struct Sample {
  Kind kind;
  int64_t time = 0;
  int32_t width = 640;
  int32_t height = 480;
  Mark mark = Mark::kNone;
};

// The picture makers share one default size, so the size rule stays quiet in a case unless a step
// names another size.
Sample Key(int64_t t, int32_t w = 640, int32_t h = 480) { return {Kind::kKey, t, w, h}; }
Sample Dep(int64_t t, int32_t w = 640, int32_t h = 480) { return {Kind::kDependent, t, w, h}; }
Sample RawVideo(int64_t t, int32_t w = 640, int32_t h = 480) { return {Kind::kRawVideo, t, w, h}; }
// The 0 x 0 given here does not reach the record, since Builder sets no size for audio or data.
Sample Audio(int64_t t) { return {Kind::kAudio, t, 0, 0}; }
Sample Data(int64_t t) { return {Kind::kData, t, 0, 0}; }
// As the stream manager builds it: raw video of size 0 x 0 unless given one.
Sample EndOfStream(int64_t t, int32_t w = 0, int32_t h = 0) { return {Kind::kEndOfStream, t, w, h}; }
Sample Null() { return {Kind::kNull}; }
Sample FrameType0(int64_t t) { return {Kind::kFrameType0, t}; }
// A key frame whose headerLength is 108, carrying a damaged watermark: it is
// refused as malformed (104), not as damaged.
Sample BadHeader(int64_t t) { return {Kind::kBadHeader, t, 640, 480, Mark::kDamaged}; }
// Works on its own copy, so it can wrap another maker in a table row, as in Marked(Dep(200),
// Mark::kDamaged).
Sample Marked(Sample s, Mark m) {
  s.mark = m;
  return s;
}

// Turns the short description into a record. The common fields come first so that a kind can
// override them, as end of stream does when it replaces the 48 payload bytes with 0. The watermark
// is applied last, after the switch has settled the payload size.
StreamBuilder Builder(const Sample& s) {
  StreamBuilder b;
  // The second argument is the time cut to its low eight bits, so times 256 apart pass the same
  // value: 300 passes 44.
  b.Id(kQueueId).Time(s.time).PayloadSize(48, uint8_t(s.time));
  switch (s.kind) {
    case Kind::kKey: b.Video().Encoded().KeyFrame().Size(s.width, s.height); break;
    case Kind::kDependent: b.Video().Encoded().Dependent().Size(s.width, s.height); break;
    case Kind::kRawVideo: b.Video().Raw().Size(s.width, s.height).PixelFormat(0x100001); break;
    case Kind::kAudio: b.Audio().Encoded(); break;
    case Kind::kData: b.Data(); break;
    case Kind::kEndOfStream: b.Video().Raw().EndOfStream().Size(s.width, s.height).PayloadSize(0); break;
    case Kind::kFrameType0: b.Video().Encoded().FrameType(0).Size(s.width, s.height); break;
    case Kind::kBadHeader: b.Video().Encoded().KeyFrame().Size(s.width, s.height).HeaderLength(108); break;
    case Kind::kNull: break;
  }
  if (s.mark != Mark::kNone) b.Watermark(s.mark == Mark::kDamaged);
  return b;
}

// What a refused push must leave as it was.
struct Snapshot {
  // The key frame wait is not among these fields, and it may change on a refusal: a full queue or
  // a size change sets it. Tests that care about it must ask WaitsForKeyFrame instead.
  uint64_t count;
  Stream* head;
  int64_t lastPushed;
  int64_t lastPopped;
  int ended;
  int keyFrameSeen;
  int startPoint;
  uint64_t generation;
  // The head is compared as a pointer, so a refusal that swapped the head for an equal copy would
  // still be noticed.
  bool operator==(const Snapshot&) const = default;
};

// The values are given by position and must follow the order of the members of Snapshot. Several
// neighbours have the same type, so a swapped pair would compile without complaint. Only peeking
// is used, because a pop would change the very state being recorded.
Snapshot Snap(AvStreamMgr& q) {
  return {q.GetCount(),        q.PeekStream(), q.GetLastPushedTime(), q.GetLastPoppedTime(), q.IsEnded(),
          q.HasKeyFrame(),     q.HasStartPoint(), q.GetGeneration()};
}

std::vector<int64_t> Times(const std::deque<Stream*>& records) {
  std::vector<int64_t> out;
  for (const Stream* s : records) out.push_back(int64_t(s->time));
  return out;
}

// Serves every parameter struct that has a name member. GoogleTest needs the names to be unique
// within a suite and made of letters, digits and underscores, so new table rows must keep to that.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

class AvStreamMgrTest : public ::testing::Test {
 protected:
  // The queue has to go first: its destructor gives the samples still queued back to the ledger,
  // and only then can the outstanding count be expected to reach zero.
  void TearDown() override {
    queue.reset();
    EXPECT_EQ(ledger.Outstanding(), 0u);
  }

  // Configured as the stream manager does it, in its order.
  void MakeQueue(uint8_t direction, uint64_t limit = AvStreamMgr::kNoLimit, int orderCheck = 1) {
    // A new queue replaces any earlier one. The order check is on by default here, unlike in a
    // bare AvStreamMgr, so tests whose times run out of order must pass 0.
    queue = std::make_unique<AvStreamMgr>(kQueueId);
    queue->SetStreamAllocator(&ledger);
    // The setter is skipped for kNoLimit, so these tests run on the limit the queue has from
    // construction.
    if (limit != AvStreamMgr::kNoLimit) queue->SetQueueLimit(limit);
    queue->SetDirection(direction);
    queue->SetOrderCheck(orderCheck);
  }

  Stream* Make(const Sample& s) { return s.kind == Kind::kNull ? nullptr : Builder(s).Build(ledger); }

  // Pushes one sample. An accepted one must sit at the tail; a refused one
  // must have left the queue as it was and still be the caller's, and is
  // given back to the ledger here.
  int Push(const Sample& s, int force = 0) {
    Stream* record = Make(s);
    // Must be read before the push, as both branches below compare against it.
    const Snapshot before = Snap(*queue);
    const int result = queue->PushStream(record, force);
    if (result == kOk) {
      EXPECT_EQ(queue->GetCount(), before.count + 1);
      // After acceptance the queue owns the record. It must still be outstanding, which shows that
      // the queue kept it and did not release it on the way in, and the test must not release it
      // as well.
      EXPECT_TRUE(ledger.IsOutstanding(record));
    } else {
      EXPECT_EQ(Snap(*queue), before) << "a refusal changed the queue";
      // A null sample took nothing from the ledger, so there is nothing to give back. The checks
      // here do not stop the function, so the record is released even when one of them fails.
      if (record != nullptr) {
        EXPECT_TRUE(ledger.IsOutstanding(record)) << "the queue released a refused sample";
        ledger.Release(record);
      }
    }
    return result;
  }

  // Whether the queue refuses a dependent picture of the given size in
  // forward play for want of a key frame. Switches the limit and the order
  // check off so that no other rule answers; use it last.
  bool WaitsForKeyFrame(int32_t w = 640, int32_t h = 480) {
    // Forward is needed because backward play accepts dependent pictures without a key frame. The
    // probe has time 1, usually earlier than the last pushed time, so the order check would
    // otherwise answer first.
    queue->SetDirection(kForward);
    queue->SetOrderCheck(0);
    queue->SetQueueLimit(AvStreamMgr::kNoLimit);
    // A picture of a different size is also refused with kErrQueueWaitKey. The probe must
    // therefore have the size of the last accepted picture, or a true result says nothing about
    // the wait itself. An accepted probe stays in the queue until it is released at teardown.
    const int result = Push(Dep(1, w, h));
    EXPECT_TRUE(result == kOk || result == kErrQueueWaitKey) << result;
    return result == kErrQueueWaitKey;
  }

  // Pops every sample, head first, giving each back; returns their times.
  std::vector<int64_t> Drain() {
    // Ends at the null that PopStream gives for an empty queue. Each pop also moves the last
    // popped time, so a test must check that time before calling this.
    std::vector<int64_t> times;
    while (Stream* s = queue->PopStream()) {
      times.push_back(int64_t(s->time));
      ledger.Release(s);
    }
    return times;
  }

  LedgerAllocator ledger;  // outlives the queue
  std::unique_ptr<AvStreamMgr> queue;
};

// ---------------------------------------------------------------------------
// Admission

struct Step {
  // A nonzero force lifts the limit only. In limit_before_time_order the second Key(100) gets
  // kErrQueueFull, and the same sample forced gets kErrTimeOrder from the next check.
  Sample sample;
  int expected;
  int force = 0;
};

// An optional left at nullopt means that the value is not checked, which differs from expecting 0
// or false. The members must stay in this order, because the table names them with designated
// initializers.
struct AdmissionCase {
  const char* name;
  uint8_t direction = kForward;
  uint64_t limit = AvStreamMgr::kNoLimit;
  int orderCheck = 1;
  bool cancelWait = false;
  std::vector<Step> steps;
  std::optional<int64_t> lastPushed = std::nullopt;
  std::optional<int> ended = std::nullopt;
  std::optional<int> keyFrameSeen = std::nullopt;
  // Probed last, with a dependent picture of probeWidth x probeHeight.
  std::optional<bool> waitsAfter = std::nullopt;
  // Needed where the last accepted picture is not 640 x 480. In size_change_forward the last one
  // is 1280 x 720, so a 640 x 480 probe would be refused for its size and hide whether the wait is
  // set.
  int32_t probeWidth = 640;
  int32_t probeHeight = 480;
};

class Admission : public AvStreamMgrTest, public ::testing::WithParamInterface<AdmissionCase> {};

// All steps run on one queue, so each starts from what the earlier ones left, including a wait set
// by a refusal. Mismatches are reported with the step index and the run goes on, so later failures
// may only follow from the first.
TEST_P(Admission, RefusesInOrderAndLeavesRefusedSamplesWithTheCaller) {
  const AdmissionCase& c = GetParam();
  MakeQueue(c.direction, c.limit, c.orderCheck);
  if (c.cancelWait) queue->CancelKeyFrameWait();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    EXPECT_EQ(Push(step.sample, step.force), step.expected) << "step " << i;
  }
  if (c.lastPushed) { EXPECT_EQ(queue->GetLastPushedTime(), *c.lastPushed); }
  if (c.ended) { EXPECT_EQ(queue->IsEnded(), *c.ended); }
  if (c.keyFrameSeen) { EXPECT_EQ(queue->HasKeyFrame(), *c.keyFrameSeen); }
  // Has to come after the other checks, since the probe changes the direction, limit and order
  // check and may add a sample.
  if (c.waitsAfter) { EXPECT_EQ(WaitsForKeyFrame(c.probeWidth, c.probeHeight), *c.waitsAfter); }
}

constexpr uint8_t kFwd = kForward;
constexpr uint8_t kBwd = kBackward;

// Two rows worth tracing. In time_order_before_key_frame_wait, Dep(200, 1280, 720) sets the wait,
// yet Dep(100) still gets kErrTimeOrder because its time equals the last accepted one. Key(300)
// then passes, as refused samples do not move the last time. In
// backward_open_group_passes_the_limit, limit 0 should stop the second sample, but the group begun
// by Dep(300) is still open, so Dep(200) and Key(100) enter. That key frame closes the group, and
// Dep(90) is refused as full.
const AdmissionCase kAdmissionCases[] = {
    // Bad input: refused with 104, nothing else read or changed.
    {.name = "null_sample", .steps = {{Null(), kErrInvalidArg}}, .waitsAfter = true},
    {.name = "encoded_frame_type_0_even_forced",
     .steps = {{FrameType0(100), kErrInvalidArg}, {FrameType0(100), kErrInvalidArg, 1}},
     .lastPushed = 0,
     .waitsAfter = true},
    {.name = "header_length_108_even_with_a_damaged_mark",
     .steps = {{BadHeader(100), kErrInvalidArg}, {BadHeader(100), kErrInvalidArg, 1}},
     .lastPushed = 0,
     .keyFrameSeen = 0,
     .waitsAfter = true},
    {.name = "raw_video_with_frame_type_0_is_a_start_point",
     .steps = {{RawVideo(100), kOk}},
     .keyFrameSeen = 1,
     .waitsAfter = false},

    // Order of the checks: each pair shows the earlier check answering.
    {.name = "invalid_input_before_limit",
     .limit = 0,
     .steps = {{Key(100), kOk},
               {Null(), kErrInvalidArg},
               {FrameType0(200), kErrInvalidArg},
               {BadHeader(200), kErrInvalidArg},
               {Key(200), kErrQueueFull}}},
    {.name = "limit_before_time_order",
     .limit = 0,
     .steps = {{Key(100), kOk}, {Key(100), kErrQueueFull}, {Key(100), kErrTimeOrder, 1}}},
    {.name = "limit_before_key_frame_wait_and_sets_it",
     .limit = 0,
     .steps = {{Key(100), kOk}, {Dep(200), kErrQueueFull}, {Dep(200), kErrQueueWaitKey, 1}},
     .waitsAfter = true},
    {.name = "time_order_before_key_frame_wait",
     .steps = {{Key(100), kOk},
               {Dep(200, 1280, 720), kErrQueueWaitKey},
               {Dep(100), kErrTimeOrder},
               {Dep(300), kErrQueueWaitKey},
               {Key(300), kOk},
               {Dep(400), kOk}},
     .lastPushed = 400},
    {.name = "time_order_before_watermark",
     .steps = {{Key(100), kOk}, {Marked(Key(100), Mark::kDamaged), kErrTimeOrder}}},
    {.name = "picture_size_before_watermark",
     .steps = {{Key(100), kOk},
               {Marked(Dep(200, 1280, 720), Mark::kDamaged), kErrQueueWaitKey},
               {Marked(Key(200, 1280, 720), Mark::kDamaged), kErrWatermark}}},

    // Limit: the count before the sample must exceed it, so limit + 1 fit.
    {.name = "limit_2",
     .limit = 2,
     .steps = {{Key(100), kOk},
               {Key(200), kOk},
               {Key(300), kOk},
               {Key(400), kErrQueueFull},
               {Dep(400), kErrQueueWaitKey, 1},
               {Key(400), kOk, 1}},
     .waitsAfter = false},
    {.name = "limit_0", .limit = 0, .steps = {{Key(100), kOk}, {Key(200), kErrQueueFull}}, .waitsAfter = true},
    {.name = "forward_group_is_cut_at_the_limit",
     .limit = 0,
     .steps = {{Key(100), kOk}, {Dep(200), kErrQueueFull}}},
    {.name = "backward_open_group_passes_the_limit",
     .direction = kBwd,
     .limit = 0,
     .steps = {{Dep(300), kOk}, {Dep(200), kOk}, {Key(100), kOk}, {Dep(90), kErrQueueFull}},
     .waitsAfter = true},
    {.name = "backward_unencoded_tail_is_cut",
     .direction = kBwd,
     .limit = 0,
     .steps = {{RawVideo(300), kOk}, {Dep(200), kErrQueueFull}}},

    // Time order.
    {.name = "forward_equal_time", .steps = {{Key(100), kOk}, {Key(100), kErrTimeOrder}}, .lastPushed = 100},
    {.name = "forward_earlier_time", .steps = {{Key(100), kOk}, {Key(90), kErrTimeOrder}}},
    {.name = "forward_later_time", .steps = {{Key(100), kOk}, {Key(110), kOk}}, .lastPushed = 110},
    {.name = "backward_later_time", .direction = kBwd, .steps = {{Key(100), kOk}, {Key(110), kErrTimeOrder}}},
    {.name = "backward_equal_time", .direction = kBwd, .steps = {{Key(100), kOk}, {Key(100), kErrTimeOrder}}},
    {.name = "backward_earlier_time",
     .direction = kBwd,
     .steps = {{Key(100), kOk}, {Key(90), kOk}},
     .lastPushed = 90},
    {.name = "order_check_off",
     .orderCheck = 0,
     .steps = {{Key(100), kOk}, {Key(100), kOk}, {Key(90), kOk}},
     .lastPushed = 90},
    {.name = "forward_times_compare_signed",
     .steps = {{Key(-200), kOk}, {Key(-100), kOk}, {Key(-150), kErrTimeOrder}, {Key(5), kOk}}},
    {.name = "backward_times_compare_signed",
     .direction = kBwd,
     .steps = {{Key(100), kOk}, {Key(-100), kOk}, {Key(50), kErrTimeOrder}}},
    {.name = "time_0_counts_as_no_time",
     .steps = {{Key(0), kOk}, {Key(-50), kOk}, {Key(-60), kErrTimeOrder}},
     .lastPushed = -50},
    {.name = "end_of_stream_passes_and_keeps_last_time",
     .steps = {{Key(100), kOk}, {EndOfStream(50), kOk}, {Key(100), kErrTimeOrder}, {Key(110), kOk}},
     .lastPushed = 110,
     .ended = 1},
    {.name = "data_skips_the_order_check_but_moves_last_time",
     .steps = {{Key(100), kOk}, {Data(50), kOk}, {Data(50), kOk}, {Key(60), kOk}},
     .lastPushed = 60},
    {.name = "audio_is_order_checked", .steps = {{Audio(100), kOk}, {Audio(100), kErrTimeOrder}}},

    // Key frame wait.
    {.name = "new_forward_queue_waits_for_a_key_frame",
     .steps = {{Dep(100), kErrQueueWaitKey}, {Dep(150), kErrQueueWaitKey}, {Key(200), kOk}, {Dep(300), kOk}},
     .keyFrameSeen = 1},
    {.name = "cancelled_wait", .cancelWait = true, .steps = {{Dep(100), kOk}}, .keyFrameSeen = 0},
    {.name = "backward_ends_the_wait_at_once",
     .direction = kBwd,
     .steps = {{Dep(300), kOk}, {Dep(200), kOk}},
     .keyFrameSeen = 0},
    {.name = "audio_ends_the_wait", .steps = {{Audio(100), kOk}, {Dep(200), kOk}}, .keyFrameSeen = 0},
    {.name = "data_ends_the_wait", .steps = {{Data(100), kOk}, {Dep(200), kOk}}, .keyFrameSeen = 0},
    {.name = "raw_video_ends_the_wait", .steps = {{RawVideo(100), kOk}, {Dep(200), kOk}}, .keyFrameSeen = 1},
    {.name = "end_of_stream_ends_the_wait",
     .steps = {{EndOfStream(100), kOk}, {Dep(200), kOk}},
     .ended = 1,
     .keyFrameSeen = 1},

    // Picture size.
    {.name = "size_change_forward",
     .steps = {{Key(100), kOk},
               {Dep(200, 1280, 720), kErrQueueWaitKey},
               {Dep(300), kErrQueueWaitKey},
               {Key(300, 1280, 720), kOk},
               {Dep(400, 1280, 720), kOk},
               {Dep(500), kErrQueueWaitKey}},
     .waitsAfter = true,
     .probeWidth = 1280,
     .probeHeight = 720},
    {.name = "size_change_backward",
     .direction = kBwd,
     .steps = {{Dep(900), kOk},
               {Dep(800, 1280, 720), kErrQueueWaitKey},
               {Key(700, 1280, 720), kOk},
               {Dep(600, 1280, 720), kOk},
               {Dep(500), kErrQueueWaitKey}},
     .waitsAfter = true,
     .probeWidth = 1280,
     .probeHeight = 720},
    {.name = "width_only_change", .steps = {{Key(100), kOk}, {Dep(200, 320, 480), kErrQueueWaitKey}}},
    {.name = "height_only_change", .steps = {{Key(100), kOk}, {Dep(200, 640, 240), kErrQueueWaitKey}}},
    {.name = "first_picture_sets_any_size", .steps = {{Key(100, 1920, 1080), kOk}, {Dep(200, 1920, 1080), kOk}}},
    {.name = "zero_size_end_of_stream_turns_the_rule_off",
     .steps = {{Key(100), kOk}, {EndOfStream(150), kOk}, {Dep(200, 1280, 720), kOk}, {Dep(300), kErrQueueWaitKey}}},
    {.name = "half_zero_size_turns_the_rule_off",
     .steps = {{Key(100), kOk}, {RawVideo(150, 640, 0), kOk}, {Dep(200, 1280, 720), kOk}}},
    {.name = "raw_video_is_not_size_checked_but_sets_the_size",
     .steps = {{Key(100), kOk}, {RawVideo(200, 320, 240), kOk}, {Dep(300), kErrQueueWaitKey}}},
    {.name = "audio_leaves_the_size",
     .steps = {{Key(100), kOk}, {Audio(150), kOk}, {Dep(200, 1280, 720), kErrQueueWaitKey}}},

    // Watermark, with the real check over the payload.
    {.name = "damaged_dependent_forward_sets_the_wait",
     .steps = {{Key(100), kOk},
               {Marked(Dep(200), Mark::kDamaged), kErrWatermark},
               {Dep(300), kErrQueueWaitKey},
               {Key(400), kOk},
               {Marked(Dep(500), Mark::kIntact), kOk}},
     .lastPushed = 500},
    {.name = "damaged_key_frame_forward",
     .steps = {{Marked(Key(100), Mark::kDamaged), kErrWatermark}, {Dep(200), kErrQueueWaitKey}},
     .keyFrameSeen = 0,
     .waitsAfter = true},
    {.name = "damaged_backward_leaves_no_wait",
     .direction = kBwd,
     .steps = {{Dep(300), kOk}, {Marked(Dep(200), Mark::kDamaged), kErrWatermark}},
     .waitsAfter = false},
    {.name = "backward_goes_on_after_a_damaged_sample",
     .direction = kBwd,
     .steps = {{Dep(300), kOk}, {Marked(Dep(200), Mark::kDamaged), kErrWatermark}, {Dep(100), kOk}},
     .lastPushed = 100},
    {.name = "damaged_data_sample", .steps = {{Marked(Data(100), Mark::kDamaged), kErrWatermark}}},
    {.name = "intact_marks_pass",
     .steps = {{Marked(Key(100), Mark::kIntact), kOk}, {Marked(Data(150), Mark::kIntact), kOk}},
     .lastPushed = 150},
};

INSTANTIATE_TEST_SUITE_P(Cases, Admission, ::testing::ValuesIn(kAdmissionCases), CaseName<AdmissionCase>);

// Builds the queue by hand, because MakeQueue would set the direction and order check whose
// defaults are tested here.
TEST_F(AvStreamMgrTest, DefaultsBeforeConfiguration) {
  queue = std::make_unique<AvStreamMgr>(kQueueId);
  queue->SetStreamAllocator(&ledger);
  EXPECT_EQ(queue->GetStreamId(), kQueueId);
  EXPECT_EQ(queue->IsEmpty(), 1);
  EXPECT_EQ(queue->PeekStream(), nullptr);
  EXPECT_EQ(queue->GetGeneration(), 0u);
  EXPECT_EQ(Push(Dep(100)), kErrQueueWaitKey);  // waits from the start
  // Forward, no limit, no order check.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Push(Key(100)), kOk);
  // Time 50 after 100 passes only because the order check is off, and the last pushed time follows
  // it down. With the five key frames that makes six samples; the refused first one does not
  // count.
  EXPECT_EQ(Push(Dep(50)), kOk);
  EXPECT_EQ(queue->GetCount(), 6u);
  EXPECT_EQ(queue->IsEmpty(), 0);
  EXPECT_EQ(queue->GetLastPushedTime(), 50);
  EXPECT_EQ(queue->HasKeyFrame(), 1);
  EXPECT_EQ(queue->IsEnded(), 0);
}

// A record too short to hold a header: the queue reads its first byte only
// (the sanitizer build catches any other read).
TEST_F(AvStreamMgrTest, ShortRecordWithForeignHeaderLengthIsRefusedUnread) {
  MakeQueue(kForward);
  // Each length is tried without and with force, since force must not open the way for a malformed
  // record.
  for (uint8_t length : {uint8_t(0), uint8_t(108), uint8_t(110), uint8_t(255)}) {
    auto* tiny = new uint8_t[1]{length};
    EXPECT_EQ(queue->PushStream(reinterpret_cast<Stream*>(tiny), 0), kErrInvalidArg);
    EXPECT_EQ(queue->PushStream(reinterpret_cast<Stream*>(tiny), 1), kErrInvalidArg);
    // The array never came from the ledger and is still the test's after two refusals. If the
    // queue had kept it, the empty check below would fail, and if it had released it, the release
    // count would not be 0.
    delete[] tiny;
  }
  EXPECT_EQ(queue->IsEmpty(), 1);
  EXPECT_EQ(ledger.ReleaseCount(), 0u);
}

// ---------------------------------------------------------------------------
// The duplicate-sample log line

struct LogCase {
  // The accepted and refused members are times: the first sample is taken, the second is turned
  // away by the order check and causes the line. The message is the whole expected text, with its
  // trailing space and line break.
  const char* name;
  uint8_t direction;
  int64_t accepted;
  int64_t refused;
  uint8_t type;
  uint8_t state;
  const wchar_t* message;
};

class DuplicateLog : public AvStreamMgrTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(DuplicateLog, WritesOneLineAtLevel2WithTheSamplesGuid) {
  const LogCase& c = GetParam();
  MakeQueue(c.direction);
  // The samples are built as dependent, so in the forward case the first one would be refused
  // while the queue waits for a key frame, and no last time would exist to compare with.
  queue->CancelKeyFrameWait();
  // The sample carries another stream's id than the queue: the line names
  // the sample's.
  const StreamId sampleId = StreamBuilder::MakeId(0x01020304, 7);
  auto build = [&](int64_t time) {
    return StreamBuilder().Type(c.type).Encoded().Dependent().Size(640, 480).State(c.state).Id(sampleId)
        .Time(time).Build(ledger);
  };
  Stream* first = build(c.accepted);
  ASSERT_EQ(queue->PushStream(first, 0), kOk);

  // Starts after the accepted push, so that only what the refused push writes can be counted.
  LogCapture capture({2});
  Stream* second = build(c.refused);
  EXPECT_EQ(queue->PushStream(second, 0), kErrTimeOrder);
  // Released before the line count is asserted, because a failed ASSERT leaves the test at once
  // and the record would remain outstanding.
  ledger.Release(second);

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].module, "Tamrel");
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].function, "Tamrel::AvStreamMgr::PushStream");
  EXPECT_NE(lines[0].file.find("AvStreamMgr.cpp"), std::string::npos);
  EXPECT_EQ(lines[0].message, std::wstring(c.message));
}

// Times are printed as unsigned numbers padded to at least nine digits, so 90 becomes 000000090. A
// negative time wraps around 2^64: -100 is printed as 18446744073709551516 and -50 as
// 18446744073709551566. The comparison is still signed, so in backward play -50 is refused for
// being later than -100.
INSTANTIATE_TEST_SUITE_P(
    Cases, DuplicateLog,
    ::testing::Values(
        LogCase{"forward_video", kFwd, 100, 90, kStreamVideo, 0,
                L"Stream Duplicated. LastPushedTime 000000100 [{04030201-1514-1716-1819-1A1B1C1D1E1F}] === "
                L"time 000000090 [Type:1] [State:0] \n"},
        LogCase{"backward_negative_times_audio", kBwd, -100, -50, kStreamAudio, 7,
                L"Stream Duplicated. LastPushedTime 18446744073709551516 [{04030201-1514-1716-1819-1A1B1C1D1E1F}] "
                L"=== time 18446744073709551566 [Type:2] [State:7] \n"}),
    CaseName<LogCase>);

// The first block makes the refusal that would write the line, but with level 2 off. The second
// has level 2 on and makes only refusals of other kinds, which must stay silent too.
TEST_F(AvStreamMgrTest, NoDuplicateLineWhenLevel2IsOffOrForOtherRefusals) {
  MakeQueue(kForward);
  {
    LogCapture capture({5});  // another level on, level 2 off
    EXPECT_EQ(Push(Key(100)), kOk);
    EXPECT_EQ(Push(Key(100)), kErrTimeOrder);
    EXPECT_TRUE(capture.Lines().empty());
  }
  {
    LogCapture capture({2});
    EXPECT_EQ(Push(Dep(200, 1280, 720)), kErrQueueWaitKey);
    EXPECT_EQ(Push(Marked(Key(300), Mark::kDamaged)), kErrWatermark);
    // The same time 300 is accepted now because the damaged sample before it did not move the last
    // pushed time. A key frame is needed, since the size refusal above set the wait.
    EXPECT_EQ(Push(Key(300)), kOk);
    EXPECT_TRUE(capture.Lines().empty());
  }
}

// ---------------------------------------------------------------------------
// Taking samples out

TEST_F(AvStreamMgrTest, PeekAndPopTakeTheHeadInArrivalOrder) {
  MakeQueue(kForward);
  EXPECT_EQ(queue->PopStream(), nullptr);
  EXPECT_EQ(queue->PeekStream(), nullptr);
  ASSERT_EQ(Push(Key(100)), kOk);
  ASSERT_EQ(Push(Dep(200)), kOk);
  Stream* head = queue->PeekStream();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(int64_t(head->time), 100);
  EXPECT_EQ(queue->GetCount(), 2u);
  // Still 0 after the peek: only a pop counts as taking a sample out.
  EXPECT_EQ(queue->GetLastPoppedTime(), 0);

  Stream* popped = queue->PopStream();
  EXPECT_EQ(popped, head);
  EXPECT_EQ(queue->GetLastPoppedTime(), 100);
  EXPECT_EQ(queue->GetCount(), 1u);
  ledger.Release(popped);  // the caller's now

  EXPECT_EQ(Drain(), std::vector<int64_t>{200});
  EXPECT_EQ(queue->GetLastPoppedTime(), 200);
  EXPECT_EQ(queue->PopStream(), nullptr);  // empty: nothing changes
  EXPECT_EQ(queue->GetLastPoppedTime(), 200);
  EXPECT_EQ(queue->IsEmpty(), 1);
}

struct StartPointCase {
  const char* name;
  std::vector<Sample> contents;
  int expected;
};

class StartPoint : public AvStreamMgrTest, public ::testing::WithParamInterface<StartPointCase> {};

// Backward play lets dependent pictures in without a key frame, so a queue with no start point at
// all can be built.
TEST_P(StartPoint, FindsAnyQueuedStartPoint) {
  MakeQueue(kBackward, AvStreamMgr::kNoLimit, 0);
  for (const Sample& s : GetParam().contents) ASSERT_EQ(Push(s), kOk);
  EXPECT_EQ(queue->HasStartPoint(), GetParam().expected);
}

// Anything but an encoded dependent picture counts as a start point, wherever it stands in the
// queue. This is wider than HasKeyFrame, which stays 0 after audio or data, and it depends on the
// samples queued now, not on those accepted earlier.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartPoint,
    ::testing::Values(StartPointCase{"empty", {}, 0}, StartPointCase{"dependents_only", {Dep(3), Dep(2), Dep(1)}, 0},
                      StartPointCase{"key_frame_last", {Dep(3), Dep(2), Key(1)}, 1},
                      StartPointCase{"raw_video", {Dep(3), RawVideo(2)}, 1},
                      StartPointCase{"audio", {Dep(3), Audio(2)}, 1}, StartPointCase{"data", {Dep(3), Data(2)}, 1},
                      StartPointCase{"end_of_stream", {Dep(3), EndOfStream(2)}, 1}),
    CaseName<StartPointCase>);

// ---------------------------------------------------------------------------
// Groups of pictures

struct GopCase {
  // Both group lists are in decoding order, while contents and left are in queue order. For
  // backward play the two orders are opposite: contents 90, 80 come out as the group 80, 90.
  const char* name;
  uint8_t direction;
  std::vector<Sample> contents;  // head first; times name the samples
  std::vector<int64_t> gop;      // in decoding order; empty: TakeGop gives null
  std::vector<int64_t> left;     // the queue afterwards
  // Left empty when the second TakeGop must give null, either because nothing remains or because
  // what remains holds no complete group.
  std::vector<int64_t> nextGop = {};
};

class Gops : public AvStreamMgrTest, public ::testing::WithParamInterface<GopCase> {
 protected:
  // The order check is off because some rows hold times that break it, such as 5 followed by 90 in
  // backward play. The wait is cancelled so that a forward queue can begin with a dependent
  // picture.
  void Fill() {
    const GopCase& c = GetParam();
    MakeQueue(c.direction, AvStreamMgr::kNoLimit, 0);
    queue->CancelKeyFrameWait();
    for (const Sample& s : c.contents) ASSERT_EQ(Push(s), kOk);
  }
  std::vector<Stream*> Contents() {
    // Read through Pop and put back through a forward ReturnGop, which keeps
    // the order: the queue is left as it was.
    AvStreamMgr::Gop all;
    while (Stream* s = queue->PopStream()) all.samples.push_back(s);
    std::vector<Stream*> out(all.samples.begin(), all.samples.end());
    // A backward ReturnGop would reverse the samples, as it expects them in decoding order, so the
    // direction is switched for the return and then restored from the case. The records themselves
    // are the same, which lets callers compare pointers.
    const uint8_t direction = GetParam().direction;
    queue->SetDirection(kForward);
    queue->ReturnGop(&all);
    queue->SetDirection(direction);
    return out;
  }
};

TEST_P(Gops, TakeGivesTheHeadGroupAndReturnRestoresTheQueue) {
  const GopCase& c = GetParam();
  Fill();
  const std::vector<Stream*> original = Contents();
  // Taken after Contents, whose pops move the last popped time. For the same reason the checks on
  // that time below come before Contents is called again.
  const Snapshot before = Snap(*queue);

  std::unique_ptr<AvStreamMgr::Gop> gop(queue->TakeGop());
  // Taking moves samples only: no time or flag follows it.
  EXPECT_EQ(queue->GetLastPoppedTime(), before.lastPopped);
  EXPECT_EQ(queue->GetLastPushedTime(), before.lastPushed);
  EXPECT_EQ(queue->HasKeyFrame(), before.keyFrameSeen);
  EXPECT_EQ(queue->IsEnded(), before.ended);
  EXPECT_EQ(queue->GetGeneration(), before.generation);

  if (c.gop.empty()) {
    EXPECT_EQ(gop.get(), nullptr);
    // Compares the pointers, so samples taken out and put back in another order would fail even if
    // their number were right.
    EXPECT_EQ(Contents(), original) << "a refused take must leave every sample in place";
    return;
  }
  ASSERT_NE(gop, nullptr);
  EXPECT_EQ(gop->streamId, kQueueId);
  EXPECT_EQ(Times(gop->samples), c.gop);
  {
    std::vector<int64_t> left;
    for (Stream* s : Contents()) left.push_back(int64_t(s->time));
    EXPECT_EQ(left, c.left);
  }

  // A sample pushed while the group is out goes behind the queued ones.
  ASSERT_EQ(Push(Dep(1000)), kOk);
  Stream* late = Contents().back();
  queue->ReturnGop(gop.get());
  EXPECT_TRUE(gop->samples.empty());
  // The group returns to the front in queue order. For backward contents 30, 20, 10, 5, 90 the
  // taken group is 5, 10, 20, 30 and 90 stays. With 1000 pushed meanwhile, the queue must read 30,
  // 20, 10, 5, 90, 1000 afterwards.
  std::vector<Stream*> expected = original;
  expected.push_back(late);
  EXPECT_EQ(Contents(), expected);
}

TEST_P(Gops, SecondTakeGivesTheNextGroup) {
  const GopCase& c = GetParam();
  Fill();
  if (c.gop.empty()) {
    // Asking again does not disturb a queue that has no group to give.
    EXPECT_EQ(queue->TakeGop(), nullptr);
    EXPECT_EQ(queue->TakeGop(), nullptr);
    EXPECT_EQ(queue->GetCount(), c.contents.size());
    return;
  }
  std::unique_ptr<AvStreamMgr::Gop> first(queue->TakeGop());
  ASSERT_NE(first, nullptr);
  // Taken while the first group is still out, so it starts at whatever sample now heads the queue.
  std::unique_ptr<AvStreamMgr::Gop> second(queue->TakeGop());
  if (c.nextGop.empty()) {
    EXPECT_EQ(second.get(), nullptr);
  } else {
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Times(second->samples), c.nextGop);
    // Destroying a Gop does not release its samples, so both groups have to be given back by hand
    // or teardown would find them outstanding.
    for (Stream* s : second->samples) ledger.Release(s);
  }
  for (Stream* s : first->samples) ledger.Release(s);
}

// The directions close a group differently. Forward, it runs from the head up to but not including
// the next key frame, or to the end of the queue, and its head need not be a key frame. Backward,
// it runs up to and including the first key frame, and without one there is no group: 20, 10 stays
// queued because its key frame has yet to arrive. In both, a head that is not encoded video gives
// no group, even with a key frame behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gops,
    ::testing::Values(
        GopCase{"forward_up_to_the_next_key_frame", kFwd, {Key(1), Dep(2), Dep(3), Key(4), Dep(5)}, {1, 2, 3}, {4, 5},
                {4, 5}},
        GopCase{"forward_head_without_key_frame", kFwd, {Dep(1), Dep(2), Key(3)}, {1, 2}, {3}, {3}},
        GopCase{"forward_lone_key_frame", kFwd, {Key(1)}, {1}, {}},
        GopCase{"forward_key_frames_only", kFwd, {Key(1), Key(2)}, {1}, {2}, {2}},
        GopCase{"forward_data_inside_a_group_goes_along", kFwd, {Key(1), Data(2), Dep(3), Key(4)}, {1, 2, 3}, {4},
                {4}},
        GopCase{"forward_unencoded_head", kFwd, {RawVideo(1), Key(2)}, {}, {1, 2}},
        GopCase{"forward_data_head", kFwd, {Data(1), Key(2)}, {}, {1, 2}},
        GopCase{"empty_queue", kFwd, {}, {}, {}},
        GopCase{"backward_group_in_decoding_order", kBwd, {Dep(30), Dep(20), Dep(10), Key(5), Dep(90)}, {5, 10, 20, 30},
                {90}},
        GopCase{"backward_key_frame_at_the_head", kBwd, {Key(5), Dep(90), Key(80)}, {5}, {90, 80}, {80, 90}},
        GopCase{"backward_without_key_frame_stays", kBwd, {Dep(20), Dep(10)}, {}, {20, 10}},
        GopCase{"backward_unencoded_head", kBwd, {RawVideo(20), Key(10)}, {}, {20, 10}},
        GopCase{"backward_empty_queue", kBwd, {}, {}, {}}),
    CaseName<GopCase>);

TEST_F(AvStreamMgrTest, DestroyedGopLeavesItsSamplesWithTheHolder) {
  MakeQueue(kBackward);
  ASSERT_EQ(Push(Dep(30)), kOk);
  ASSERT_EQ(Push(Dep(20)), kOk);
  ASSERT_EQ(Push(Key(10)), kOk);
  std::unique_ptr<AvStreamMgr::Gop> gop = queue->TakeGop();
  ASSERT_NE(gop, nullptr);
  // The pointers are copied out because the list holding them is destroyed together with the
  // group.
  const std::vector<Stream*> taken(gop->samples.begin(), gop->samples.end());
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(queue->IsEmpty(), 1);
  gop.reset();
  for (Stream* s : taken) {
    EXPECT_TRUE(ledger.IsOutstanding(s));
    ledger.Release(s);  // the holder disposes of them, as a discarded group is
  }
}

TEST_F(AvStreamMgrTest, ReturnOfNullOrEmptyGopChangesNothing) {
  MakeQueue(kForward);
  ASSERT_EQ(Push(Key(10)), kOk);
  const Snapshot before = Snap(*queue);
  queue->ReturnGop(nullptr);
  // An empty group is a separate case from null: the pointer is valid, but there is nothing to put
  // in front of the queued sample.
  AvStreamMgr::Gop empty;
  queue->ReturnGop(&empty);
  EXPECT_EQ(Snap(*queue), before);
}

TEST_F(AvStreamMgrTest, GenerationCountsClearsOnly) {
  MakeQueue(kForward);
  ASSERT_EQ(Push(Key(10)), kOk);
  ASSERT_EQ(Push(Dep(20)), kOk);
  ASSERT_EQ(Push(Key(30)), kOk);
  ASSERT_EQ(Push(Dep(40)), kOk);
  // Takes 10 and 20, the pop then takes 30, and DropThrough(100) finds only 40, hence the count of
  // 1. All three ways of removing samples leave the generation at 0.
  std::unique_ptr<AvStreamMgr::Gop> gop(queue->TakeGop());
  ASSERT_NE(gop, nullptr);
  ledger.Release(queue->PopStream());
  EXPECT_EQ(queue->DropThrough(100), 1u);
  EXPECT_EQ(queue->GetGeneration(), 0u);
  queue->Clear();
  EXPECT_EQ(queue->GetGeneration(), 1u);  // the group's holder can tell
  // Clearing an already empty queue still counts. The samples of the taken group are untouched by
  // either clear and remain for the test to release.
  queue->Clear();
  EXPECT_EQ(queue->GetGeneration(), 2u);
  for (Stream* s : gop->samples) ledger.Release(s);
}

// ---------------------------------------------------------------------------
// Dropping and clearing

struct DropCase {
  const char* name;
  std::vector<int64_t> times;
  int64_t through;
  uint64_t dropped;
  std::vector<int64_t> left;
};

class Drop : public AvStreamMgrTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(Drop, ReleasesHeadSamplesNotLaterThanTheTime) {
  const DropCase& c = GetParam();
  MakeQueue(kForward, AvStreamMgr::kNoLimit, 0);
  // Gives the last popped time a value other than its initial 0, so that the check after
  // DropThrough can tell unchanged from reset. The order check is off because the times that
  // follow may be smaller than 7.
  ASSERT_EQ(Push(Key(7)), kOk);
  ledger.Release(queue->PopStream());
  for (int64_t t : c.times) ASSERT_EQ(Push(Key(t)), kOk);
  // The sample of time 7 has already been released, so the drop is measured as a difference from
  // here.
  const uint64_t releasedBefore = ledger.ReleaseCount();
  EXPECT_EQ(queue->DropThrough(c.through), c.dropped);
  EXPECT_EQ(ledger.ReleaseCount() - releasedBefore, c.dropped);
  EXPECT_EQ(queue->GetLastPoppedTime(), 7);
  EXPECT_EQ(Drain(), c.left);
}

// The bound is inclusive: dropping through 50 removes 10 and 50. Only the head is examined each
// time, so with 10, 70, 20 the drop stops at 70 and leaves 20 behind it, although 20 is not later
// than 50.
INSTANTIATE_TEST_SUITE_P(
    Cases, Drop,
    ::testing::Values(DropCase{"through_a_queued_time", {10, 50, 60}, 50, 2, {60}},
                      DropCase{"before_every_time", {10, 50, 60}, 9, 0, {10, 50, 60}},
                      DropCase{"through_the_last", {10, 50, 60}, 60, 3, {}},
                      DropCase{"empty_queue", {}, 100, 0, {}},
                      DropCase{"negative_times_signed", {-30, -10, 5}, -10, 2, {5}},
                      DropCase{"stops_at_the_first_later_head", {10, 70, 20}, 50, 1, {70, 20}}),
    CaseName<DropCase>);

TEST_F(AvStreamMgrTest, ClearReleasesEverythingAndResetsAllButTheSize) {
  MakeQueue(kForward);
  ASSERT_EQ(Push(Key(100)), kOk);
  ASSERT_EQ(Push(Dep(200)), kOk);
  // Given a real size on purpose for the size check at the end: the usual 0 x 0 end of stream
  // would turn the size rule off.
  ASSERT_EQ(Push(EndOfStream(300, 640, 480)), kOk);
  ledger.Release(queue->PopStream());
  // Still 1 although the key frame has just been popped: the flag records that one was accepted,
  // not that one is queued.
  ASSERT_EQ(queue->HasKeyFrame(), 1);
  ASSERT_EQ(queue->IsEnded(), 1);

  const uint64_t releasedBefore = ledger.ReleaseCount();
  queue->Clear();
  EXPECT_EQ(ledger.ReleaseCount() - releasedBefore, 2u);
  EXPECT_EQ(ledger.Outstanding(), 0u);
  EXPECT_EQ(queue->IsEmpty(), 1);
  EXPECT_EQ(queue->GetLastPushedTime(), 0);
  EXPECT_EQ(queue->GetLastPoppedTime(), 0);
  EXPECT_EQ(queue->HasKeyFrame(), 0);
  EXPECT_EQ(queue->IsEnded(), 0);
  EXPECT_EQ(queue->GetGeneration(), 1u);

  EXPECT_EQ(Push(Dep(150)), kErrQueueWaitKey);  // waits again
  // With the wait lifted, the next refusal can only come from the size rule, which answers with
  // the same code. The queue therefore still compares against 640 x 480 from before the clear.
  queue->CancelKeyFrameWait();
  EXPECT_EQ(Push(Dep(150, 1280, 720)), kErrQueueWaitKey);  // the last size still holds
  EXPECT_EQ(Push(Key(150)), kOk);                         // earlier than before: no last time
}

TEST_F(AvStreamMgrTest, DestructorReleasesQueuedSamples) {
  MakeQueue(kForward);
  ASSERT_EQ(Push(Key(100)), kOk);
  ASSERT_EQ(Push(Dep(200)), kOk);
  ASSERT_EQ(Push(Dep(300)), kOk);
  const uint64_t releasedBefore = ledger.ReleaseCount();
  // Destroyed here so that the releases can be counted; the reset in TearDown then finds no queue
  // and does nothing.
  queue.reset();
  EXPECT_EQ(ledger.ReleaseCount() - releasedBefore, 3u);
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

// Without an allocator the queue frees records as the byte arrays they were
// made as; the sanitizer build checks for leaks and mismatched frees.
TEST_F(AvStreamMgrTest, WithoutAllocatorFreesRecordsItself) {
  // The fixture's helpers build their records from the ledger, so this test pushes raw records
  // directly. The order check has to be turned on for the refusal below, as it is off in a new
  // queue.
  queue = std::make_unique<AvStreamMgr>(kQueueId);
  queue->SetOrderCheck(1);
  for (int64_t t : {10, 20, 30, 40, 50, 60}) ASSERT_EQ(queue->PushStream(Builder(Key(t)).BuildRaw(), 0), kOk);

  Stream* refused = Builder(Key(60)).BuildRaw();
  EXPECT_EQ(queue->PushStream(refused, 0), kErrTimeOrder);
  DeleteStreamRecord(refused);  // still the caller's

  // Removes 10 and 20, and the pop then takes 30, leaving 40, 50 and 60.
  EXPECT_EQ(queue->DropThrough(20), 2u);
  Stream* popped = queue->PopStream();
  ASSERT_NE(popped, nullptr);
  EXPECT_EQ(int64_t(popped->time), 30);
  DeleteStreamRecord(popped);

  // The group is 40 alone, because the key frame 50 begins the next one. Returning it brings the
  // count back to three.
  std::unique_ptr<AvStreamMgr::Gop> gop(queue->TakeGop());
  ASSERT_NE(gop, nullptr);
  queue->ReturnGop(gop.get());
  EXPECT_EQ(queue->GetCount(), 3u);
  queue->Clear();
  // Time 5 is accepted after 60 because the clear has also reset the last pushed time.
  ASSERT_EQ(queue->PushStream(Builder(Key(5)).BuildRaw(), 0), kOk);
  ASSERT_EQ(queue->PushStream(Builder(Dep(6)).BuildRaw(), 0), kOk);
  queue.reset();  // frees the last two
  // Both counts at 0 show that the ledger had no part in this test, so every record was freed by
  // the queue itself or by DeleteStreamRecord.
  EXPECT_EQ(ledger.AllocationCount(), 0u);
  EXPECT_EQ(ledger.ReleaseCount(), 0u);
}

}  // namespace
}  // namespace Tamrel
