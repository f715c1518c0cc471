// MultipleStreamMgr: dropping, clearing, discarding the head group, removing
// and moving streams between managers.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DecoderThreads.h"
#include "FakeClock.h"
#include "MultipleStreamMgr.h"
#include "MultipleStreamMgrTestSupport.h"
#include "ResultCodes.h"
#include "Stream.h"
#include "StreamBuilder.h"

namespace Tamrel::Test {
namespace {

using Removal = MultipleStreamMgrTest;

// A's count of 3 spans its video queue (10, 20) and its audio queue (15). The stream count stays 3
// because clearing empties the queues without unregistering them. An ordering entry left for A at
// 10 would come up before B's 30 in the drain.
TEST_F(Removal, ClearStreamCountsWhatWasQueuedKeepsTheQueuesAndLeavesNoEntry) {
  Push(VideoSample(kA, 10, true));
  Push(VideoSample(kA, 20, false));
  Push(AudioSample(kA, 15));
  Push(VideoSample(kB, 30, true));
  EXPECT_EQ(mgr->ClearStream(kA), 3u);
  EXPECT_EQ(mgr->GetStreamCount(), 3u);
  EXPECT_EQ(mgr->GetQueuedCount(kA), 0u);
  EXPECT_EQ(mgr->ClearStream(kAbsent), 0u);
  ExpectTotalsConsistent(*mgr);
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kB, 1, 30}}));
}

// An entry whose queue was emptied or removed must not outlive it: a stale
// entry would put the stream's next sample in the wrong place (or be served
// for a queue that is gone).
struct StaleCase {
  const char* name;
  std::function<void(MultipleStreamMgr&)> remove;
};
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class NoStaleEntry : public MultipleStreamMgrTest, public ::testing::WithParamInterface<StaleCase> {};

// Samples at 10 and 20 are taken away, then A gets 50 and B gets 30. An entry still carrying A's
// old 10 or 20 would let A's 50 out ahead of B's 30.
TEST_P(NoStaleEntry, TheStreamsNextSampleIsOrderedByItsOwnTime) {
  Push(VideoSample(kA, 10, true));
  Push(VideoSample(kA, 20, false));
  GetParam().remove(*mgr);
  Stream* out = nullptr;
  EXPECT_EQ(mgr->PeekStream(), nullptr);
  EXPECT_EQ(mgr->PopStream(out), kErrNothing);
  // A key frame, because some of the cases remove A's queue altogether and a newly made queue
  // refuses a dependent picture until a key frame has come.
  Push(VideoSample(kA, 50, true));
  Push(VideoSample(kB, 30, true));
  int last = 0;
  EXPECT_EQ(Drain(&last), (std::vector<Popped>{{kB, 1, 30}, {kA, 1, 50}}));
  EXPECT_EQ(last, kErrNothing);
  ExpectTotalsConsistent(*mgr);
}

INSTANTIATE_TEST_SUITE_P(
    Removals, NoStaleEntry,
    ::testing::Values(StaleCase{"ClearStream", [](MultipleStreamMgr& m) { m.ClearStream(kA); }},
                      StaleCase{"RemoveStream", [](MultipleStreamMgr& m) { m.RemoveStream(kA); }},
                      StaleCase{"ClearAll", [](MultipleStreamMgr& m) { m.ClearAll(); }},
                      StaleCase{"DropThroughAll", [](MultipleStreamMgr& m) { m.DropThrough(kA, 20); }},
                      StaleCase{"AdoptedAway",
                                [](MultipleStreamMgr& m) {
                                  // Local to the lambda, so the adopted queue does not outlive the
                                  // call; m has to forget its own entry for A.
                                  MultipleStreamMgr other;
                                  other.AdoptStreams(m, {kA});
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// One call trims both of A's queues, each at its own head: time 12 takes video 10 and audio 12,
// which makes the 2. The heads are then video 40 and audio 45, so B's 30 is served first.
TEST_F(Removal, DropThroughReleasesHeadsUpToTheTimeAndReordersByTheNewHeads) {
  Push(VideoSample(kA, 10, true));
  Push(VideoSample(kA, 40, false));
  Push(AudioSample(kA, 12));
  Push(AudioSample(kA, 45));
  Push(VideoSample(kB, 30, true));
  EXPECT_EQ(mgr->DropThrough(kA, 5), 0u) << "a time before every head drops nothing";
  EXPECT_EQ(mgr->DropThrough(kA, 12), 2u) << "a head at exactly the time goes";
  EXPECT_EQ(mgr->DropThrough(kAbsent, 1000), 0u);
  ExpectTotalsConsistent(*mgr);
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kB, 1, 30}, {kA, 1, 40}, {kA, 2, 45}}));
}

// DiscardHeadGop drops the dependent pictures at the head, no more: the next
// start point, whatever it is, stays queued.
struct DiscardCase {
  const char* name;
  std::vector<StreamBuilder> queue;  // pushed in order; the first (a key frame) is popped before the discard
  uint64_t expectedReleased;
  std::vector<int64_t> expectedLeft;  // times left in the queue, head first
};
void PrintTo(const DiscardCase& c, std::ostream* os) { *os << c.name; }

class DiscardHeadGop : public MultipleStreamMgrTest, public ::testing::WithParamInterface<DiscardCase> {};

// The queue has to begin with a key frame to accept the dependent pictures after it, but a key
// frame at the head stops the discard at once. Popping it puts the second element of c.queue at
// the head.
TEST_P(DiscardHeadGop, ReleasesOnlyTheLeadingDependentPictures) {
  const DiscardCase& c = GetParam();
  for (const StreamBuilder& b : c.queue) Push(b);
  Stream* first = nullptr;
  ASSERT_EQ(mgr->PopStream(first), kOk);
  ledger.Release(first);

  EXPECT_EQ(mgr->DiscardHeadGop(kA), c.expectedReleased);
  ExpectTotalsConsistent(*mgr);
  std::vector<int64_t> left;
  for (const Popped& p : Drain()) left.push_back(p.time);
  EXPECT_EQ(left, c.expectedLeft);
}

// No time is set: the manager queues a record of its own in place of this sample, and playing
// forward that record carries INT64_MAX.
StreamBuilder EndOf(const StreamId& id) {
  StreamBuilder b;
  b.Video().EndOfStream().Id(id);
  return b;
}
StreamBuilder RawVideo(const StreamId& id, int64_t time) {
  StreamBuilder b;
  b.Video().Raw().Id(id).Time(time).Size(8, 4);
  return b;
}

// In the first case 10 is popped, 20 and 30 are released, and key frame 40 stops the walk with 50
// behind it. Data shares the video queue, so 25 stops the walk too, and the dependent 30 behind it
// stays. With no start point queued, the walk empties the queue.
INSTANTIATE_TEST_SUITE_P(
    Heads, DiscardHeadGop,
    ::testing::Values(
        DiscardCase{"UpToTheNextKeyFrame",
                    {VideoSample(kA, 10, true), VideoSample(kA, 20, false), VideoSample(kA, 30, false),
                     VideoSample(kA, 40, true), VideoSample(kA, 50, false)},
                    2,
                    {40, 50}},
        DiscardCase{"EndOfStreamIsKept",
                    {VideoSample(kA, 10, true), VideoSample(kA, 20, false), EndOf(kA)},
                    1,
                    {INT64_MAX}},
        DiscardCase{"DataSampleStops",
                    {VideoSample(kA, 10, true), VideoSample(kA, 20, false), DataSample(kA, 25),
                     VideoSample(kA, 30, false)},
                    1,
                    {25, 30}},
        DiscardCase{"UnencodedHeadReleasesNothing",
                    {VideoSample(kA, 10, true), RawVideo(kA, 20), VideoSample(kA, 30, false)},
                    0,
                    {20, 30}},
        DiscardCase{"KeyFrameHeadReleasesNothing",
                    {VideoSample(kA, 10, true), VideoSample(kA, 20, true), VideoSample(kA, 30, false)},
                    0,
                    {20, 30}},
        DiscardCase{"WholeQueueOfDependents",
                    {VideoSample(kA, 10, true), VideoSample(kA, 20, false), VideoSample(kA, 30, false)},
                    2,
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Anchored at 10, A's clock answers 20 ms for time 30; after the discard it answers 0, as for a
// first sample. The discard also moves A's head from 20 to 40, behind B's 35.
TEST_F(Removal, DiscardHeadGopReordersByTheNewHeadAndDropsTheStreamsClock) {
  FakeClock clock(1000);
  mgr->SetOptions(MultipleStreamMgr::kPerStreamPacing);
  Push(VideoSample(kA, 10, true));
  Push(VideoSample(kA, 20, false));
  Push(VideoSample(kA, 40, true));
  Push(VideoSample(kB, 35, true));
  Stream* first = nullptr;
  ASSERT_EQ(mgr->PopStream(first), kOk);
  EXPECT_EQ(mgr->PaceStream(kA, int64_t(first->time), 0), 0);  // A's clock anchors at 10
  ledger.Release(first);
  EXPECT_EQ(mgr->PaceStream(kA, 30, 0), 20);

  EXPECT_EQ(mgr->DiscardHeadGop(kA), 1u);
  EXPECT_EQ(mgr->PaceStream(kA, 30, 0), 0) << "a new clock, copied from the unanchored shared one";
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kB, 1, 35}, {kA, 1, 40}}));
  EXPECT_EQ(mgr->DiscardHeadGop(kAbsent), 0u);
}

TEST_F(Removal, ClearAllEmptiesEverythingButKeepsTheSettings) {
  FakeClock clock(1000);
  mgr->SetBufferLimits(1, 1, 0);
  Push(VideoSample(kA, 10, true));
  Push(AudioSample(kB, 10));
  EXPECT_EQ(mgr->PaceStream(kA, 10, 0), 0);
  EXPECT_EQ(mgr->PaceStream(kA, 50, 0), 40);

  mgr->ClearAll();
  EXPECT_EQ(mgr->GetStreamCount(), 0u);
  EXPECT_EQ(mgr->GetTotalQueuedCount(), 0u);
  EXPECT_EQ(mgr->IsEmpty(), 1);
  EXPECT_EQ(mgr->PaceStream(kA, 50, 0), 0) << "the shared clock lost its reference point";
  Stream* out = nullptr;
  EXPECT_EQ(mgr->PopStream(out), kErrNothing);

  // A new queue still gets the configured per-queue limit.
  Push(VideoSample(kA, 10, true));
  Push(VideoSample(kA, 20, true));
  // A queue refuses once it holds more than its limit, so a limit of 1 lets 10 and 20 in and turns
  // 30 away.
  Push(VideoSample(kA, 30, true), kErrQueueFull);
  ExpectTotalsConsistent(*mgr);
}

// A's video and audio queues both go, which takes the stream count from 3 to 1, and its pacing
// controller goes with them. An id without queues in the set is passed over.
TEST_F(Removal, RemoveStreamsRemovesTheHeldOnesAndSkipsTheOthers) {
  FakeClock clock(1000);
  mgr->SetOptions(MultipleStreamMgr::kPerStreamPacing);
  Push(VideoSample(kA, 10, true));
  Push(AudioSample(kA, 11));
  Push(VideoSample(kB, 20, true));
  EXPECT_EQ(mgr->PaceStream(kA, 10, 0), 0);
  EXPECT_EQ(mgr->PaceStream(kA, 50, 0), 40);

  mgr->RemoveStreams({kA, kAbsent});
  std::set<StreamId> ids;
  mgr->GetStreamIds(ids);
  EXPECT_EQ(ids, std::set<StreamId>{kB});
  EXPECT_EQ(mgr->GetStreamCount(), 1u);
  EXPECT_EQ(mgr->PaceStream(kA, 50, 0), 0) << "A's clock went with it";
  ExpectTotalsConsistent(*mgr);
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kB, 1, 20}}));
}

// ---------------------------------------------------------------------------
// AdoptStreams

class Adopt : public MultipleStreamMgrTest {
 protected:
  // The base set-up runs first because source is given the fixture's ledger; one ledger then
  // accounts for samples that pass between the two managers. TearDown goes in the reverse order.
  void SetUp() override {
    MultipleStreamMgrTest::SetUp();
    source = std::make_unique<MultipleStreamMgr>();
    source->SetStreamAllocator(&ledger);
  }
  void TearDown() override {
    source.reset();
    MultipleStreamMgrTest::TearDown();
  }
  std::unique_ptr<MultipleStreamMgr> source;
};

// Video and audio of one id are separate queues with separate ordering entries, so adopting A has
// to carry both. The receiver then holds 10, 30, 20 and its own 15, and the drain interleaves them
// by time.
TEST_F(Adopt, MovesEveryEntryOfAStreamSoItsVideoAndAudioAreBothServed) {
  Push(*source, VideoSample(kA, 10, true));
  Push(*source, VideoSample(kA, 30, false));
  Push(*source, AudioSample(kA, 20));
  Push(*source, VideoSample(kB, 5, true));
  Push(*mgr, VideoSample(kC, 15, true));

  mgr->AdoptStreams(*source, {kA, kAbsent});

  std::set<StreamId> ids;
  source->GetStreamIds(ids);
  EXPECT_EQ(ids, std::set<StreamId>{kB});
  EXPECT_EQ(source->GetTotalQueuedCount(), 1u);
  EXPECT_EQ(mgr->GetTotalQueuedCount(), 4u);
  EXPECT_EQ(mgr->GetStreamCount(), 3u);
  ExpectTotalsConsistent(*source);
  ExpectTotalsConsistent(*mgr);

  int last = 0;
  EXPECT_EQ(Drain(*mgr, &last), (std::vector<Popped>{{kA, 1, 10}, {kC, 1, 15}, {kA, 2, 20}, {kA, 1, 30}}));
  EXPECT_EQ(last, kErrNothing);
  EXPECT_EQ(Drain(*source), (std::vector<Popped>{{kB, 1, 5}}));
}

// Encoded video streams count towards the decoders' shares from their
// first sample: for a manager whose feeder has not said so, as streams not
// placed on a thread; once adopted by a manager fed by this thread, under
// it (one decoder open here and two streams queued: two streams here).
TEST_F(Adopt, QueuedVideoStreamsCountForTheDecodersWhereTheyAreFed) {
  const std::thread::id self = std::this_thread::get_id();
  // 15 gives a different share for each divisor that matters: 15 / 3 = 5, 15 / 2 = 7 and 15 / 1 =
  // 15.
  DecoderThreads::SetCores(15);
  ASSERT_EQ(DecoderThreads::Expected(), 0);
  Push(*source, VideoSample(kA, 10, true));
  Push(*source, VideoSample(kA, 20, false));
  Push(*source, AudioSample(kB, 5));
  Push(*source, DataSample(kB, 6));
  Push(*source, VideoSample(kC, 15, true));
  EXPECT_EQ(DecoderThreads::Expected(), 2) << "each encoded video stream once; audio and data not";
  bool borrowing = false;
  ASSERT_EQ(DecoderThreads::Join(false, borrowing), 5) << "one decoder here and two streams not placed";
  // With the feeder set, A and C count on the same thread as its open decoder and are not added to
  // it: 15 / 2 gives 7, where a sum of three would still give 5. Without A, one stream and one
  // decoder leave the full 15.
  mgr->SetFeeder();
  mgr->AdoptStreams(*source, {kA, kC});
  EXPECT_EQ(DecoderThreads::ShareNow(self, false), 7) << "the two streams counted where they are fed";
  mgr->RemoveStream(kA);
  EXPECT_EQ(DecoderThreads::ShareNow(self, false), 15) << "a removed stream no longer counts";
  DecoderThreads::Leave(self, false);
  mgr->ClearAll();
  EXPECT_EQ(DecoderThreads::Expected(), 0) << "cleared queues no longer count";
  // DecoderThreads is reached through static functions, so a core count set here outlives the
  // fixture; the 15 is replaced before another test runs.
  DecoderThreads::SetCores(0);
}

// Adoption is decided queue by queue: video A exists on both sides and the receiver's stays, while
// audio A exists in the source alone and moves. The drained 100 is the receiver's own.
TEST_F(Adopt, TheReceiverKeepsItsOwnQueueAndTheMovedOneIsDestroyedWithItsSamples) {
  Push(*source, VideoSample(kA, 10, true));
  Push(*source, VideoSample(kA, 20, false));
  Push(*source, AudioSample(kA, 15));
  Push(*mgr, VideoSample(kA, 100, true));
  const uint64_t releasesBefore = ledger.ReleaseCount();

  mgr->AdoptStreams(*source, {kA});

  EXPECT_EQ(ledger.ReleaseCount(), releasesBefore + 2) << "the moved video queue's two samples";
  EXPECT_EQ(source->GetStreamCount(), 0u);
  EXPECT_EQ(source->GetTotalQueuedCount(), 0u);
  EXPECT_EQ(mgr->GetVideoQueuedCount(kA), 1u);
  EXPECT_EQ(mgr->GetAudioQueuedCount(kA), 1u) << "the audio queue had no counterpart and moved";
  ExpectTotalsConsistent(*mgr);
  EXPECT_EQ(Drain(*mgr), (std::vector<Popped>{{kA, 2, 15}, {kA, 1, 100}}));
}

// No sample is pushed: pacing alone makes a controller, and adoption has to move it without a
// queue. In the receiver A gives 140 - 100 = 40. B gives 940 - 900 = 40, which the source's anchor
// at 500 would not.
TEST_F(Adopt, ControllersMoveWithTheirReferencePoints) {
  FakeClock clock(1000);
  source->SetOptions(MultipleStreamMgr::kPerStreamPacing);
  mgr->SetOptions(MultipleStreamMgr::kPerStreamPacing);
  EXPECT_EQ(source->PaceStream(kA, 100, 0), 0);  // A anchors at 100 in the source
  EXPECT_EQ(source->PaceStream(kB, 500, 0), 0);
  EXPECT_EQ(mgr->PaceStream(kB, 900, 0), 0);  // the receiver's own B anchors at 900

  mgr->AdoptStreams(*source, {kA, kB});

  EXPECT_EQ(mgr->PaceStream(kA, 140, 0), 40) << "A's reference point came along";
  EXPECT_EQ(mgr->PaceStream(kB, 940, 0), 40) << "the receiver kept its own B";
  EXPECT_EQ(source->PaceStream(kA, 140, 0), 0) << "the source has no A any more";
}

// The source plays forward, the receiver backward. After the move A's queue must accept a falling
// time, 40 after 50, and refuse the rising 60.
TEST_F(Adopt, MovedQueuesTakeTheReceiversDirection) {
  mgr->SetDirection(kBackward, 0);
  Push(*source, VideoSample(kA, 50, true));
  mgr->AdoptStreams(*source, {kA});
  Push(*mgr, VideoSample(kA, 40, true, kBackward));
  Push(*mgr, VideoSample(kA, 60, true, kBackward), kErrTimeOrder);
  EXPECT_EQ(Drain(*mgr), (std::vector<Popped>{{kA, 1, 50}, {kA, 1, 40}}));
}

// With both managers the same object, the rule that the receiver's queue stays and the moved one
// is destroyed would cost A its queue, so the call has to change nothing.
TEST_F(Adopt, AdoptingFromItselfChangesNothing) {
  Push(VideoSample(kA, 10, true));
  mgr->AdoptStreams(*mgr, {kA});
  EXPECT_EQ(Drain(), (std::vector<Popped>{{kA, 1, 10}}));
}

}  // namespace
}  // namespace Tamrel::Test
