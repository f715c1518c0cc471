// MultipleStreamMgr: queueing, presentation order, end-of-stream records,
// buffer limits, options, queries, pacing and direction changes.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <ostream>
#include <set>
#include <vector>

#include "AvStreamMgr.h"
#include "FakeClock.h"
#include "MultipleStreamMgr.h"
#include "MultipleStreamMgrTestSupport.h"
#include "ResultCodes.h"
#include "Stream.h"
#include "StreamBuilder.h"

namespace Tamrel::Test {
namespace {

// ---------------------------------------------------------------------------
// Queueing and presentation order

TEST_F(MultipleStreamMgrTest, OneEntryPerQueueSoAStreamsLaterSampleWaitsForItsHead) {
  // A is ordered by its head alone. Its 120 is placed among the other streams when 100 has left,
  // so B's 110 comes out in between.
  Push(VideoSample(kA, 100, true));
  Push(VideoSample(kA, 120, false));
  Push(VideoSample(kB, 110, true));
  EXPECT_EQ(mgr->GetStreamCount(), 2u);
  EXPECT_EQ(mgr->GetQueuedCount(kA), 2u);
  ExpectTotalsConsistent(*mgr);

  int last = 0;
  EXPECT_EQ(Drain(&last), (std::vector<Popped>{{kA, 1, 100}, {kB, 1, 110}, {kA, 1, 120}}));
  EXPECT_EQ(last, kErrNothing);

  // No entry was left behind: new samples come out in their own order.
  Push(VideoSample(kA, 200, false));
  // A drained queue does not wait for a key frame again, so the dependent pictures 200 and 150 are
  // accepted.
  Push(VideoSample(kB, 150, false));
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kB, 1, 150}, {kA, 1, 200}}));
  ExpectTotalsConsistent(*mgr);
}

// 0 and 4 lie just outside the accepted types 1 to 3, and 255 is the far end of the byte. The type
// is refused before a queue is made, hence the stream count of 0.
TEST_F(MultipleStreamMgrTest, PushRefusesNullAndUnknownTypesWithoutMakingAQueue) {
  EXPECT_EQ(mgr->PushStream(nullptr, 0), kErrInvalidArg);
  for (uint8_t type : {uint8_t(0), uint8_t(4), uint8_t(255)}) {
    StreamBuilder b = VideoSample(kA, 10, true);
    b.Type(type);
    Push(b, kErrInvalidArg);
  }
  EXPECT_EQ(mgr->GetStreamCount(), 0u);
}

// The refusal comes from the queue, after the manager has registered it, so the stream count is 1
// with nothing queued. A refused sample stays with the caller, which is why the same pointer can
// be pushed again.
TEST_F(MultipleStreamMgrTest, QueueRefusalLeavesTheEmptyQueueRegisteredAndCancelKeyFrameWaitOpensIt) {
  Stream* dependent = VideoSample(kA, 10, false).Build(ledger);
  EXPECT_EQ(mgr->PushStream(dependent, 0), kErrQueueWaitKey);
  EXPECT_EQ(mgr->GetStreamCount(), 1u);
  mgr->CancelKeyFrameWait(nullptr);  // nothing
  mgr->CancelKeyFrameWait(dependent);
  EXPECT_EQ(mgr->PushStream(dependent, 0), kOk);
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kA, 1, 10}}));
}

TEST_F(MultipleStreamMgrTest, PopOnANewManagerGives105AndLeavesTheOutputAlone) {
  Stream sentinel;
  // A non-null start value shows that a failed pop leaves out untouched; with null, that could not
  // be told from clearing it.
  Stream* out = &sentinel;
  EXPECT_EQ(mgr->PopStream(out), kErrNothing);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(mgr->PeekStream(), nullptr);
}

struct OrderCase {
  const char* name;
  uint8_t direction;
  std::vector<Popped> expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class PresentationOrder : public MultipleStreamMgrTest, public ::testing::WithParamInterface<OrderCase> {};

// The pushes are neither rising nor falling, so the result comes from ordering and not from
// arrival. C's video and audio tie at 70: forward the video goes first, backward the audio, which
// makes one list the exact reverse of the other.
TEST_P(PresentationOrder, EarliestHeadForwardLatestBackwardAudioAfterVideoForward) {
  const OrderCase& c = GetParam();
  mgr->SetDirection(c.direction, 0);
  Push(VideoSample(kA, 100, true, c.direction));
  Push(VideoSample(kB, 50, true, c.direction));
  Push(VideoSample(kC, 70, true, c.direction));
  Push(AudioSample(kC, 70).Direction(c.direction));
  EXPECT_EQ(Drain(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Directions, PresentationOrder,
    ::testing::Values(
        OrderCase{"forward", kForward, {{kB, 1, 50}, {kC, 1, 70}, {kC, 2, 70}, {kA, 1, 100}}},
        OrderCase{"backward", kBackward, {{kA, 1, 100}, {kC, 2, 70}, {kC, 1, 70}, {kB, 1, 50}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MultipleStreamMgrTest, PeekGivesTheNextSampleIncludingDataAndLeavesItQueued) {
  Push(VideoSample(kA, 100, true));
  Push(DataSample(kB, 50));
  Stream* head = mgr->PeekStream();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->type, kStreamData);
  EXPECT_EQ(int64_t(head->time), 50);
  EXPECT_EQ(mgr->GetTotalQueuedCount(), 2u);
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kB, 3, 50}, {kA, 1, 100}}));
}

// Backward, the dependent pictures 50 and 40 arrive ahead of the key frame 30, so the queue
// accepts them without one but holds them back. The repeated pops show that a refusal uses nothing
// up; once 30 is queued, all three come out in falling time order.
TEST_F(MultipleStreamMgrTest, BackwardQueueWithoutStartPointGives1716UntilAKeyFrameComes) {
  mgr->SetDirection(kBackward, 0);
  Push(VideoSample(kA, 50, false, kBackward));
  Push(VideoSample(kA, 40, false, kBackward));
  EXPECT_EQ(mgr->AllVideoHasKeyFrame(), 0);
  for (int i = 0; i < 3; ++i) {
    Stream* out = nullptr;
    EXPECT_EQ(mgr->PopStream(out), kErrBackwardNotReady);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(mgr->GetQueuedCount(kA), 2u);
  Push(VideoSample(kA, 30, true, kBackward));
  EXPECT_EQ(mgr->AllVideoHasKeyFrame(), 1);
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kA, 1, 50}, {kA, 1, 40}, {kA, 1, 30}}));
}

// ---------------------------------------------------------------------------
// End-of-stream records

struct EndCase {
  const char* name;
  StreamBuilder incoming;
  int64_t expectedTime;
  // The extension block the rebuilt record must carry (empty: none).
  std::vector<uint8_t> expectedBlock;
};

// Builds an extension block: a six-byte head whose first byte is the number of records, then the
// records back to back. Block({}) is a bare head with a count of 0, a different expectation from
// an empty vector, which means no block at all.
std::vector<uint8_t> Block(std::initializer_list<std::vector<uint8_t>> records) {
  std::vector<uint8_t> b = {uint8_t(records.size()), 0, 0, 0, 0, 0};
  for (const auto& r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}
// The 10 is the size of the whole record, six bytes of head and four of value. The value is stored
// lowest byte first: 0x01020304 becomes 4, 3, 2, 1.
std::vector<uint8_t> EndValueRecord(uint32_t v) {
  return {kExtensionEndValue, 0, 10, 0, 0, 0, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Time, label and payload get values the rebuilt record must not carry, tag and id values it must.
// Left at defaults, a copied field could not be told from a cleared one.
StreamBuilder EndSample(uint8_t type, uint8_t direction) {
  StreamBuilder b;
  b.Type(type).EndOfStream().Direction(direction).Id(kA).Time(77).Tag(9).Label("abc").PayloadSize(5);
  return b;
}

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndOfStream : public MultipleStreamMgrTest, public ::testing::WithParamInterface<EndCase> {};

// The manager queues a new record built from the sample, not the sample itself. The record goes
// into the video queue even when audio or data came in, and keeps the id, the tag and the usable
// part of the extension block.
TEST_P(EndOfStream, IsReplacedByAVideoRecordOfTheManagersOwn) {
  const EndCase& c = GetParam();
  Stream* incoming = c.incoming.Build(ledger);
  // The record's time follows the direction, INT64_MAX forward and INT64_MIN backward, which puts
  // it behind samples with ordinary times either way.
  mgr->SetDirection(incoming->direction, 0);
  ASSERT_EQ(mgr->PushStream(incoming, 0), kOk);
  EXPECT_FALSE(ledger.IsOutstanding(incoming)) << "the incoming sample is released once the record is queued";
  // The record is the latest allocation, as the incoming sample was built before the push. It has
  // 109 bytes of header plus the block and no payload; with one end value that is 109 + 6 + 10 =
  // 125.
  EXPECT_EQ(ledger.AllocationSizes().back(), 109u + c.expectedBlock.size());
  EXPECT_EQ(mgr->HasEndedStream(), 1);
  EXPECT_EQ(mgr->GetVideoQueuedCount(kA), 1u);
  EXPECT_EQ(mgr->GetAudioQueuedCount(kA), 0u);

  Stream* record = nullptr;
  ASSERT_EQ(mgr->PopStream(record), kOk);
  EXPECT_EQ(record->headerLength, 109);
  EXPECT_EQ(record->type, kStreamVideo);
  EXPECT_EQ(record->state, kStateEndOfStream);
  EXPECT_EQ(record->encoded, 0);
  EXPECT_EQ(record->tag, 9);
  EXPECT_EQ(record->streamId, kA);
  EXPECT_EQ(int64_t(record->time), c.expectedTime);
  EXPECT_EQ(uint32_t(record->payloadLength), 0u);
  // Has to be at least as long as desc.raw and label, since memcmp reads the full size of each
  // from it.
  const uint8_t zeros[48] = {};
  EXPECT_EQ(std::memcmp(record->desc.raw, zeros, sizeof(record->desc.raw)), 0);
  EXPECT_EQ(std::memcmp(record->label, zeros, sizeof(record->label)), 0);
  ASSERT_EQ(size_t(record->extensionLength), c.expectedBlock.size());
  EXPECT_EQ(std::vector<uint8_t>(record->Extensions(), record->Extensions() + record->extensionLength),
            c.expectedBlock);
  EXPECT_EQ(FindExtension(record, kExtensionWatermark), nullptr);
  ledger.Release(record);
}

// A three-byte block is shorter than the six-byte head and is dropped whole; a headerLength other
// than 109 loses even a valid end value. A lone watermark leaves a bare head with a count of 0. In
// the malformed case the head announces two records, but the second claims 60 bytes where 6 are
// left, so the count is rebuilt as 1.
INSTANTIATE_TEST_SUITE_P(
    Records, EndOfStream,
    ::testing::Values(
        EndCase{"AudioForwardWithoutBlock", EndSample(kStreamAudio, kForward), INT64_MAX, {}},
        EndCase{"VideoBackward", EndSample(kStreamVideo, kBackward), INT64_MIN, {}},
        EndCase{"DataForwardEndValue", EndSample(kStreamData, kForward).EndValue(0x01020304), INT64_MAX,
                Block({EndValueRecord(0x01020304)})},
        EndCase{"BlockShorterThanItsHead", EndSample(kStreamVideo, kForward).RawExtensionBlock({1, 0, 0}), INT64_MAX,
                {}},
        EndCase{"HeaderLengthNot109", EndSample(kStreamVideo, kForward).EndValue(5).HeaderLength(108), INT64_MAX,
                {}},
        // The watermark covers the incoming payload, which the record does not
        // carry: kept, it would make the queue refuse the record as damaged.
        EndCase{"WatermarkDroppedEndValueKept", EndSample(kStreamVideo, kForward).EndValue(42).Watermark(), INT64_MAX,
                Block({EndValueRecord(42)})},
        EndCase{"OnlyAWatermark", EndSample(kStreamVideo, kForward).Watermark(), INT64_MAX, Block({})},
        // A record reaching past the block ends the walk; what came before is kept.
        EndCase{"MalformedTailDropped",
                EndSample(kStreamVideo, kForward)
                    .RawExtensionBlock({2, 0, 0, 0, 0, 0, kExtensionEndValue, 0, 10, 0, 0, 0, 7, 0, 0, 0, 9, 0, 60, 0,
                                        0, 0}),
                INT64_MAX, Block({EndValueRecord(7)})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MultipleStreamMgrTest, EndOfStreamWithoutARecordFromTheAllocatorGives102AndTheSampleStaysTheCallers) {
  Stream* incoming = EndSample(kStreamVideo, kForward).Build(ledger);
  // Set after Build, which allocates from the same ledger and would otherwise use up the failure.
  ledger.FailNextAllocations(1);
  EXPECT_EQ(mgr->PushStream(incoming, 0), kErrNoMemory);
  EXPECT_TRUE(ledger.IsOutstanding(incoming));
  EXPECT_EQ(mgr->GetStreamCount(), 0u);
  EXPECT_EQ(mgr->HasEndedStream(), 0);
  ledger.Release(incoming);
}

// A queue that refuses end-of-stream records, to reach the manager's refusal path.
class EndRefusingQueue : public AvStreamMgr {
 public:
  explicit EndRefusingQueue(const StreamId& id) : AvStreamMgr(id) {}
  int PushStream(Stream* sample, int force) override {
    if (sample != nullptr && sample->state == kStateEndOfStream) return kErrQueueFull;
    return AvStreamMgr::PushStream(sample, force);
  }
};
class EndRefusingMgr : public MultipleStreamMgr {
 protected:
  // The manager makes its queues through this hook, so overriding it is enough to put the refusing
  // queue behind an id.
  AvStreamMgr* CreateQueue(const StreamId& id) override { return new EndRefusingQueue(id); }
};

// The refusal comes after the record has been built, so two samples are in play: the record must
// go back to the allocator, while the incoming one stays outstanding for the caller to release.
TEST_F(MultipleStreamMgrTest, RefusedEndOfStreamRecordReportsTheRefusalAndTheSampleStaysTheCallers) {
  // This replaces the fixture's manager, so the allocator has to be set again before the push.
  mgr = std::make_unique<EndRefusingMgr>();
  mgr->SetStreamAllocator(&ledger);
  Stream* incoming = EndSample(kStreamVideo, kForward).Build(ledger);
  const uint64_t releasesBefore = ledger.ReleaseCount();
  EXPECT_EQ(mgr->PushStream(incoming, 0), kErrQueueFull);
  EXPECT_TRUE(ledger.IsOutstanding(incoming));
  EXPECT_EQ(ledger.ReleaseCount(), releasesBefore + 1) << "the rebuilt record goes back, nothing else";
  EXPECT_EQ(mgr->HasEndedStream(), 0);
  EXPECT_EQ(mgr->GetTotalQueuedCount(), 0u);
  ledger.Release(incoming);
}

// ---------------------------------------------------------------------------
// Buffer limits

struct LimitStep {
  // One of the three stream types, or one of two codes of the test's own: 0 builds an
  // end-of-stream sample, 7 a sample of an unknown type.
  uint8_t type;
  StreamId id;
  int64_t time;
  int force;
  int expected;
};
struct LimitCase {
  const char* name;
  // 1 checks the limits against the totals of all streams, 0 against each queue by itself.
  int32_t aggregate;
  // A push is refused when the count is already above the limit, so a limit of n lets n + 1
  // samples in. Data samples count here as well.
  uint64_t videoLimit;
  uint64_t audioLimit;
  std::vector<LimitStep> steps;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class BufferLimits : public MultipleStreamMgrTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(BufferLimits, RefuseWhenEitherTotalIsPassed) {
  const LimitCase& c = GetParam();
  mgr->SetBufferLimits(c.videoLimit, c.audioLimit, c.aggregate);
  for (const LimitStep& s : c.steps) {
    StreamBuilder b;
    if (s.type == kStreamAudio) b = AudioSample(s.id, s.time);
    if (s.type == kStreamVideo) b = VideoSample(s.id, s.time, true);
    if (s.type == kStreamData) b = DataSample(s.id, s.time);
    if (s.type == 0) b = EndSample(kStreamVideo, kForward).Id(s.id);
    if (s.type == 7) b = VideoSample(s.id, s.time, true).Type(7);
    SCOPED_TRACE(s.time);
    Push(b, s.expected, s.force);
  }
  ExpectTotalsConsistent(*mgr);
}

constexpr uint8_t V = kStreamVideo, AU = kStreamAudio, D = kStreamData, END = 0;
constexpr uint64_t kNone = UINT64_MAX;

// In AggregateVideoTwo the pushes of 10, 20 and 30 find 0, 1 and 2 queued and pass; 40 finds 3,
// more than 2, and needs force. A full video total also stops audio, and a full audio total stops
// video and data, while end-of-stream samples pass. Type 7 gives kErrQueueFull and not
// kErrInvalidArg because the totals are checked before the type. Without the aggregate, B still
// accepts while A is full.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferLimits,
    ::testing::Values(
        LimitCase{"AggregateVideoTwo", 1, 2, kNone,
                  {{V, kA, 10, 0, kOk}, {V, kA, 20, 0, kOk}, {V, kA, 30, 0, kOk}, {V, kA, 40, 0, kErrQueueFull},
                   {V, kA, 40, 1, kOk}}},
        LimitCase{"AggregateTotalSpansStreams", 1, 1, kNone,
                  {{V, kA, 10, 0, kOk}, {V, kB, 10, 0, kOk}, {V, kC, 10, 0, kErrQueueFull}}},
        LimitCase{"FullVideoRefusesAudio", 1, 0, kNone,
                  {{V, kA, 10, 0, kOk}, {V, kA, 20, 0, kErrQueueFull}, {AU, kA, 5, 0, kErrQueueFull},
                   {AU, kB, 6, 0, kErrQueueFull}, {AU, kB, 6, 1, kOk}}},
        LimitCase{"FullAudioRefusesVideoAndData", 1, kNone, 0,
                  {{AU, kA, 10, 0, kOk}, {AU, kA, 20, 0, kErrQueueFull}, {V, kA, 30, 0, kErrQueueFull},
                   {D, kB, 30, 0, kErrQueueFull}, {END, kB, 0, 0, kOk}}},
        LimitCase{"FullTotalRefusesAnUnknownTypeAsFull", 1, 0, kNone,
                  {{V, kA, 10, 0, kOk}, {7, kB, 20, 0, kErrQueueFull}}},
        LimitCase{"DataCountsWithVideo", 1, 0, kNone, {{D, kA, 10, 0, kOk}, {V, kB, 20, 0, kErrQueueFull}}},
        LimitCase{"EndOfStreamPassesAFullTotal", 1, 0, kNone,
                  {{V, kA, 10, 0, kOk}, {V, kA, 20, 0, kErrQueueFull}, {END, kA, 0, 0, kOk}}},
        LimitCase{"PerQueueLimitsWithoutAggregate", 0, 1, kNone,
                  {{V, kA, 10, 0, kOk}, {V, kA, 20, 0, kOk}, {V, kA, 30, 0, kErrQueueFull}, {V, kB, 10, 0, kOk},
                   {V, kB, 20, 0, kOk}}},
        LimitCase{"PerQueueAudioLimit", 0, kNone, 0, {{AU, kA, 10, 0, kOk}, {AU, kA, 20, 0, kErrQueueFull}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Queries and options

TEST_F(MultipleStreamMgrTest, QueriesOfANewManagerAndOfVideoAndAudioQueues) {
  EXPECT_EQ(mgr->IsEmpty(), 1);
  EXPECT_EQ(mgr->IsVideoEmpty(), 1);
  EXPECT_EQ(mgr->IsAudioEmpty(), 1);
  // With no video queue there is none that lacks a key frame, so the answer is 1.
  EXPECT_EQ(mgr->AllVideoHasKeyFrame(), 1);
  EXPECT_EQ(mgr->HasEndedStream(), 0);
  EXPECT_EQ(mgr->IsSelecting(), 0);
  EXPECT_EQ(mgr->GetStreamCount(), 0u);
  EXPECT_EQ(mgr->IsStreamEmpty(kAbsent), 1);
  EXPECT_EQ(mgr->GetQueuedCount(kAbsent), 0u);

  Push(VideoSample(kA, 10, true));
  Push(VideoSample(kA, 20, false));
  Push(AudioSample(kA, 15));
  Push(AudioSample(kB, 12));
  EXPECT_EQ(mgr->GetStreamCount(), 3u) << "a stream with video and audio counts twice";
  std::set<StreamId> ids;
  mgr->GetStreamIds(ids);
  EXPECT_EQ(ids, (std::set<StreamId>{kA, kB}));
  EXPECT_EQ(mgr->GetQueuedCount(kA), 3u);
  EXPECT_EQ(mgr->GetVideoQueuedCount(kA), 2u);
  EXPECT_EQ(mgr->GetAudioQueuedCount(kB), 1u);
  EXPECT_EQ(mgr->IsVideoStreamEmpty(kB), 1);
  EXPECT_EQ(mgr->IsAudioStreamEmpty(kA), 0);
  EXPECT_EQ(mgr->IsStreamEmpty(kB), 0);
  EXPECT_EQ(mgr->IsEmpty(), 0);
  EXPECT_EQ(mgr->GetTotalQueuedCount(), 4u);
  ExpectTotalsConsistent(*mgr);
  Drain();
  EXPECT_EQ(mgr->IsEmpty(), 1);
  EXPECT_EQ(mgr->GetStreamCount(), 3u) << "emptied queues stay registered";
  ExpectTotalsConsistent(*mgr);
}

struct OptionCase {
  uint64_t options;
  uint64_t mask;
  int expected;
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << "options " << c.options << " mask " << c.mask; }
class HasOptions : public MultipleStreamMgrTest, public ::testing::WithParamInterface<OptionCase> {};
// Options 4 against mask 5 share one bit and still give 0. An empty mask is met even by options 0,
// and extra bits, as in 7 against 2, do no harm.
TEST_P(HasOptions, OneWhenEveryBitOfTheMaskIsSet) {
  mgr->SetOptions(GetParam().options);
  EXPECT_EQ(mgr->GetOptions(), GetParam().options);
  EXPECT_EQ(mgr->HasOptions(GetParam().mask), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Masks, HasOptions,
                         ::testing::Values(OptionCase{0, 0, 1}, OptionCase{4, 5, 0}, OptionCase{5, 5, 1},
                                           OptionCase{4, 4, 1}, OptionCase{7, 2, 1}, OptionCase{0, 1, 0}));

// Audio goes ahead of video whatever the times: 40 and 50, in time order, come before video 10.
// A's video entry must survive while A's audio is served past it, or the video would be stuck in
// its queue.
TEST_F(MultipleStreamMgrTest, AudioFirstServesTheEarliestAudioAndKeepsTheStreamsVideoEntry) {
  mgr->SetOptions(MultipleStreamMgr::kAudioFirst);
  Push(VideoSample(kA, 10, true));  // A's video entry is made first
  Push(AudioSample(kA, 50));
  Push(AudioSample(kB, 40));
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kB, 2, 40}, {kA, 2, 50}, {kA, 1, 10}}));
  EXPECT_EQ(mgr->IsSelecting(), 0);
  // Nothing stale stays behind.
  Push(VideoSample(kA, 30, false));
  // An entry left over at 10 would bring A out first; by its real head, 30, A follows B's 20.
  Push(VideoSample(kB, 20, true));
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kB, 1, 20}, {kA, 1, 30}}));
}

// Time 0 stands for "nothing chosen yet": a queue whose head is at 0 is
// replaced by the next non-empty queue in map order, whatever its time.
TEST_F(MultipleStreamMgrTest, AudioFirstTakesABestTimeOfZeroAsNothingChosen) {
  mgr->SetOptions(MultipleStreamMgr::kAudioFirst);
  Push(AudioSample(kA, 0));
  Push(AudioSample(kB, 40));
  Push(AudioSample(kC, 30));
  // In the first pass A's 0 is replaced by B's 40, which C's 30 then beats. In the second, A's 0
  // gives way to 40 again. A is served when no other queue holds audio.
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kC, 2, 30}, {kB, 2, 40}, {kA, 2, 0}}));
}

// Plain time order would give 100, 200, 500, 520. Here the distance from a stream's own anchor
// decides, so B's 520 overtakes A's 200.
TEST_F(MultipleStreamMgrTest, SoonestVideoFirstServesTheStreamDueSoonestByItsOwnClock) {
  FakeClock clock(1000);
  mgr->SetOptions(MultipleStreamMgr::kPerStreamPacing | MultipleStreamMgr::kSoonestVideoFirst);
  Push(VideoSample(kA, 100, true));
  Push(VideoSample(kA, 200, false));
  Push(VideoSample(kB, 500, true));
  Push(VideoSample(kB, 520, false));
  // A anchors at 100 and B at 500; then A's 200 is 100 ms away while B's
  // samples are due at once or 20 ms away.
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kA, 1, 100}, {kB, 1, 500}, {kB, 1, 520}, {kA, 1, 200}}));
  EXPECT_EQ(mgr->IsSelecting(), 0);
}

// ---------------------------------------------------------------------------
// Pacing (fake clock, no sleeping)

class Pacing : public MultipleStreamMgrTest {
 protected:
  FakeClock clock{1000};
};

// The anchor pairs sample time 100 with clock time 1000, so 140 is due at 1040. At 1100 the 150,
// due at 1050, is 50 ms late and becomes the new anchor, which makes 170 due at 1120. By the first
// anchor it would have been due at 1070, already past.
TEST_F(Pacing, SharedClockPacesEveryStreamFromOneAnchor) {
  EXPECT_EQ(mgr->PaceStream(kA, 100, 0), 0);
  EXPECT_EQ(mgr->PaceStream(kB, 140, 0), 40);
  clock.Advance(100);
  EXPECT_EQ(mgr->PaceStream(kA, 150, 0), -50) << "late";
  EXPECT_EQ(mgr->PaceStream(kB, 170, 0), 20) << "timed from the late sample";
}

// With a late tolerance, frames of two streams due at once and a slightly
// late wake-up keep the shared schedule; a stream controller made later
// takes the tolerance too. Waits in microseconds, to the microsecond.
TEST_F(Pacing, LateToleranceKeepsTheScheduleOfEveryController) {
  // The tolerance is 20 ms. The first anchor pairs 100 with 1,000,500 us, so 140 is due at
  // 1,040,500 and 180 at 1,080,500. At 1,041,700 that is 1,200 us late and 38,800 us ahead.
  mgr->SetLateTolerance(20);
  clock.SetMicros(1'000'500);
  EXPECT_EQ(mgr->PaceStreamMicros(kA, 100), 0);
  clock.SetMicros(1'041'700);  // A's next frame went out 1.2 ms late
  EXPECT_EQ(mgr->PaceStreamMicros(kB, 140), -1'200);
  EXPECT_EQ(mgr->PaceStreamMicros(kA, 180), 38'800) << "timed from the first anchor";
  // A's own controller is made at the next pacing call as a copy of the shared one, so 180 is
  // still due at 1,080,500 and 220 at 1,120,500.
  mgr->SetOptions(MultipleStreamMgr::kPerStreamPacing);
  clock.SetMicros(1'095'500);  // 15 ms late: within the tolerance
  EXPECT_EQ(mgr->PaceStreamMicros(kA, 180), -15'000);
  EXPECT_EQ(mgr->PaceStreamMicros(kA, 220), 25'000) << "the stream controller kept the copied anchor";
  clock.SetMicros(1'160'500);  // 40 ms late: a new anchor for A's controller
  EXPECT_EQ(mgr->PaceStreamMicros(kA, 220), -40'000);
  // The new anchor pairs 220 with 1,160,500, so 260 is 40 ms away; by the old one it would be due
  // right now.
  EXPECT_EQ(mgr->PaceStreamMicros(kA, 260), 40'000);
}

struct SpeedCase {
  const char* name;
  int32_t newSpeed;
  int32_t expectedWait;  // for the sample 40 ms after the anchor, clock unchanged
};
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class SpeedChange : public Pacing, public ::testing::WithParamInterface<SpeedCase> {};
// Two controllers are anchored before the speed changes, A's own and the shared one, and the
// options select which of them PaceStream asks. A kept anchor gives 140 - 100 = 40; a cleared one
// makes 140 a first sample with no wait.
TEST_P(SpeedChange, SameSpeedKeepsTheReferenceOtherSpeedClearsIt) {
  mgr->SetOptions(MultipleStreamMgr::kPerStreamPacing);
  EXPECT_EQ(mgr->PaceStream(kA, 100, 0), 0);  // a stream controller anchors
  mgr->SetOptions(0);
  EXPECT_EQ(mgr->PaceStream(kA, 100, 0), 0);  // the shared one too
  mgr->SetSpeed(GetParam().newSpeed);
  EXPECT_EQ(mgr->PaceStream(kA, 140, 0), GetParam().expectedWait);
  mgr->SetOptions(MultipleStreamMgr::kPerStreamPacing);
  EXPECT_EQ(mgr->PaceStream(kA, 140, 0), GetParam().expectedWait);
}
INSTANTIATE_TEST_SUITE_P(Speeds, SpeedChange,
                         ::testing::Values(SpeedCase{"Same", 1, 40}, SpeedCase{"Double", 2, 0},
                                           SpeedCase{"Off", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pacing, PerStreamControllersStartAsCopiesOfTheSharedOneAndThenGoTheirOwnWay) {
  EXPECT_EQ(mgr->PaceStream(kA, 100, 0), 0);  // shared anchor (100, 1000)
  mgr->SetOptions(MultipleStreamMgr::kPerStreamPacing);
  EXPECT_EQ(mgr->PaceStream(kA, 140, 0), 40);
  EXPECT_EQ(mgr->PaceStream(kB, 160, 0), 60);
  // Measured from 100, time 5000 lies 4900 ms ahead, yet the wait comes back as 1000. B's
  // unchanged 60 on the next line shows that it has an anchor of its own.
  EXPECT_EQ(mgr->PaceStream(kA, 5000, 0), 1000) << "a jump re-anchors A only";
  EXPECT_EQ(mgr->PaceStream(kB, 160, 0), 60);
  mgr->ResetClocks();
  EXPECT_EQ(mgr->PaceStream(kB, 160, 0), 0);
  mgr->SetOptions(0);
  EXPECT_EQ(mgr->PaceStream(kA, 900, 0), 0) << "the shared clock was reset too";
}

// Asked to sleep, the manager waits out a positive wait (on the fake clock:
// it moves the clock to the frame's due time) and nothing else.
TEST_F(Pacing, SleepsAPositiveWaitWhenAsked) {
  // The last argument of 1 asks for the sleep. Time 120 is due at 1020, so the next call sleeps 20
  // ms and still returns 20.
  EXPECT_EQ(mgr->PaceStream(kA, 100, 1), 0);
  EXPECT_EQ(mgr->PaceStream(kA, 120, 1), 20);
  EXPECT_EQ(clock.Now(), 1020);
  EXPECT_EQ(mgr->PaceStream(kA, 110, 1), -10) << "late: no wait";
  // The late 110 became the anchor at 1020, so 150 is due at 1060.
  EXPECT_EQ(mgr->PaceStream(kA, 150, 0), 40) << "not asked to sleep";
  const std::vector<FakeClock::Wait> waits = clock.Waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].beganUs, 1'000'000);
  EXPECT_EQ(waits[0].timeoutUs, 20'000);
  EXPECT_EQ(waits[0].endedUs, 1'020'000);
  EXPECT_EQ(clock.Now(), 1020);
}

// ---------------------------------------------------------------------------
// Direction changes

TEST_F(MultipleStreamMgrTest, DirectionChangeReordersQueuedStreamsAndTurnsQueuesAndClock) {
  FakeClock clock(1000);
  Push(VideoSample(kA, 100, true));
  Push(VideoSample(kB, 50, true));
  mgr->SetDirection(kBackward, 0);

  // Existing queues check time order backward now, queues made later too.
  Push(VideoSample(kB, 40, true, kBackward));
  // B's last accepted time is 40, so the rising 45 is out of order. C's queue, made after the
  // change, gets the same check.
  Push(VideoSample(kB, 45, true, kBackward), kErrTimeOrder);
  Push(VideoSample(kC, 30, true, kBackward));
  Push(VideoSample(kC, 35, true, kBackward), kErrTimeOrder);

  // The shared clock runs backward.
  EXPECT_EQ(mgr->PaceStream(kA, 100, 0), 0);
  // Backward, the wait grows as sample times fall: 100 - 60 = 40 ms.
  EXPECT_EQ(mgr->PaceStream(kA, 60, 0), 40);

  // The entries queued in forward order come out latest first.
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kA, 1, 100}, {kB, 1, 50}, {kB, 1, 40}, {kC, 1, 30}}));

  // Emptied queues still remember their last time: A accepts 110 after 100 and B 60 after 40, but
  // C refuses 20 after 30.
  mgr->SetDirection(kForward, 0);
  Push(VideoSample(kA, 110, true));
  Push(VideoSample(kB, 60, true));  // B's queue checks forward again: 60 > 40
  Push(VideoSample(kC, 20, true), kErrTimeOrder);
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kB, 1, 60}, {kA, 1, 110}}));
}


// Taking unencoded video out ahead: in the order PopStream gives, up to the
// limit, stopping at the first sample that is not unencoded video (it stays
// queued for PopStream); nothing where options, a random order, backward
// play or a decoder choose otherwise. What is taken counts for the next
// picture time until the caller says it has handed it on.
StreamBuilder RawVideo(const StreamId& id, int64_t time) {
  StreamBuilder b;
  b.Video().Raw().Id(id).Time(time).Size(8, 4).PayloadSize(4);
  return b;
}

TEST_F(MultipleStreamMgrTest, RawVideoIsTakenAheadInOrderUpToTheFirstOtherSample) {
  const struct {
    const char* name;
    std::function<void()> queue;
    size_t max;
    std::vector<int64_t> taken;
    std::vector<int64_t> left;  // what PopStream gives afterwards
  } cases[] = {
      {"AcrossStreamsInTimeOrder",
       [this] {
         Push(RawVideo(kA, 10));
         Push(RawVideo(kB, 5));
         Push(RawVideo(kA, 20));
         Push(RawVideo(kB, 15));
       },
       16, {5, 10, 15, 20}, {}},
      {"UpToTheLimit",
       [this] {
         for (int64_t time : {10, 20, 30}) Push(RawVideo(kA, time));
       },
       2, {10, 20}, {30}},
      {"StopsAtAnEncodedPicture",
       [this] {
         Push(RawVideo(kA, 10));
         Push(VideoSample(kB, 15, true));
         // This one is unencoded too, but taking it past the encoded 15 would break the time
         // order, so it stays queued.
         Push(RawVideo(kA, 20));
       },
       16, {10}, {15, 20}},
      {"StopsAtAudio",
       [this] {
         Push(RawVideo(kA, 10));
         Push(AudioSample(kB, 12));
         Push(RawVideo(kA, 20));
       },
       16, {10}, {12, 20}},
      {"StopsAtData",
       [this] {
         Push(DataSample(kB, 5));
         Push(RawVideo(kA, 10));
       },
       16, {}, {5, 10}},
      {"StopsAtAnEndRecord",
       [this] {
         Push(RawVideo(kA, 10));
         // The manager queues its own end record in place of this picture; that record ends the
         // take and sorts last.
         Push(RawVideo(kA, 20).EndOfStream());
       },
       16, {10}, {INT64_MAX}},  // the manager's own end record
      {"NothingWithOptions",
       [this] {
         mgr->SetOptions(MultipleStreamMgr::kAudioFirst);
         Push(RawVideo(kA, 10));
       },
       16, {}, {10}},
      {"NothingBackward",
       [this] {
         mgr->SetDirection(kBackward, 0);
         Push(RawVideo(kA, 10).Direction(kBackward));
       },
       16, {}, {10}},
  };
  for (const auto& c : cases) {
    // Options and direction set by one case would carry over into the next, so each gets a fresh
    // manager with its allocator set. The lambdas capture this and read mgr when called, so they
    // fill the new one.
    mgr = std::make_unique<MultipleStreamMgr>();
    mgr->SetStreamAllocator(&ledger);
    c.queue();
    std::deque<Stream*> out;
    uint64_t clears = 99;
    EXPECT_EQ(mgr->PopRawAhead(out, c.max, clears), c.taken.size()) << c.name;
    EXPECT_EQ(clears, mgr->GetClearCount()) << c.name;
    std::vector<int64_t> taken;
    for (Stream* s : out) {
      const int64_t time = s->time;  // a packed field is not bound to a reference
      taken.push_back(time);
      ledger.Release(s);
    }
    EXPECT_EQ(taken, c.taken) << c.name;
    std::vector<int64_t> left;
    for (const Popped& p : Drain()) left.push_back(p.time);
    EXPECT_EQ(left, c.left) << c.name;
    ExpectTotalsConsistent(*mgr);
  }
}

// The take alone makes 10 count as pending. From then on the caller reports its progress through
// SetTakenAhead: true with the earliest time it still holds, false when it holds none.
TEST_F(MultipleStreamMgrTest, WhatIsTakenAheadCountsForTheNextPictureTimeUntilHandedOn) {
  Push(RawVideo(kA, 10));
  Push(RawVideo(kA, 20));
  Push(RawVideo(kB, 30));
  std::deque<Stream*> out;
  uint64_t clears = 0;
  ASSERT_EQ(mgr->PopRawAhead(out, 2, clears), 2u);
  int64_t next = 0;
  ASSERT_TRUE(mgr->NextPictureTime(next));
  EXPECT_EQ(next, 10) << "the earliest taken ahead, not the queued 30";
  mgr->SetTakenAhead(true, 20);
  ASSERT_TRUE(mgr->NextPictureTime(next));
  EXPECT_EQ(next, 20);
  mgr->SetTakenAhead(false, 0);
  ASSERT_TRUE(mgr->NextPictureTime(next));
  EXPECT_EQ(next, 30) << "handed on: only the queue counts";
  mgr->ClearAll();
  // clears was read together with the take, so a caller still holding samples can compare it with
  // GetClearCount to learn that a flush came in between.
  EXPECT_NE(mgr->GetClearCount(), clears) << "a flush after the take moves the count read with it";
  EXPECT_FALSE(mgr->NextPictureTime(next));
  // ClearAll does not reach the samples in out; they left the manager with the take and are the
  // caller's to release.
  for (Stream* s : out) ledger.Release(s);
}


}  // namespace
}  // namespace Tamrel::Test
