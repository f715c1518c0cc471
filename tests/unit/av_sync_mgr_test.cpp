// AvSyncMgr and AvSyncObject: slices of equal media time cut from the video
// and audio queues of the A/V sync stream, their release on destruction and
// the end-of-stream drain. Every record comes from the ledger allocator.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "AvSyncMgr.h"
#include "AvSyncObject.h"
#include "AvSyncObserver.h"
#include "LedgerAllocator.h"
#include "ResultCodes.h"
#include "StreamBuilder.h"

namespace Tamrel {
namespace {

using Test::LedgerAllocator;
using Test::StreamBuilder;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const StreamId kSyncId = StreamBuilder::MakeId(47, 2);

// Hands records back to the ledger and notes the order in which they came.
class ReleaseLog : public StreamAllocator {
 public:
  explicit ReleaseLog(LedgerAllocator& ledger) : ledger(ledger) {}
  Stream* Allocate(const uint64_t& size) override { return ledger.Allocate(size); }
  void Release(Stream* s) override {
    released.push_back(s);
    ledger.Release(s);
  }
  std::vector<Stream*> released;

 private:
  LedgerAllocator& ledger;
};

class BatchObserver : public AvSyncObserver {
 public:
  void OnSyncObjectReady(AvSyncMgr* manager) override {
    calls.push_back(manager);
    queuedAtCall.push_back(manager->GetQueuedCount());
    if (onReady) onReady(manager);
  }
  std::vector<AvSyncMgr*> calls;
  std::vector<uint64_t> queuedAtCall;
  std::function<void(AvSyncMgr*)> onReady;
};

// The times of one delivered batch, in the order the batch gave them.
struct Delivered {
  std::vector<int64_t> video;
  std::vector<int64_t> audio;
};

class AvSyncMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr = std::make_unique<AvSyncMgr>(kSyncId);
    mgr->SetReleaseTarget(&log);
  }
  void TearDown() override {
    mgr.reset();
    ledger.ExpectNoneOutstanding("after the manager is destroyed");
  }

  Stream* Make(uint8_t type, int64_t time, uint8_t state = 0) {
    return StreamBuilder().Type(type).Id(kSyncId).Time(time).State(state).PayloadSize(8).Build(ledger);
  }
  Stream* Video(int64_t time, uint8_t state = 0) { return Make(kStreamVideo, time, state); }
  Stream* Audio(int64_t time, uint8_t state = 0) { return Make(kStreamAudio, time, state); }

  // Delivers a batch as the client does, audio first, then video, giving
  // every sample back, and destroys it.
  Delivered Deliver(AvSyncObject* batch) {
    Delivered d;
    while (Stream* s = batch->PopAudioStream()) {
      EXPECT_EQ(s->type, kStreamAudio);
      d.audio.push_back(int64_t{s->time});  // packed field: copy, never bind
      ledger.Release(s);
    }
    while (Stream* s = batch->PopVideoStream()) {
      EXPECT_EQ(s->type, kStreamVideo);
      d.video.push_back(int64_t{s->time});
      ledger.Release(s);
    }
    EXPECT_TRUE(batch->IsEmpty());
    delete batch;
    return d;
  }

  LedgerAllocator ledger;
  ReleaseLog log{ledger};
  std::unique_ptr<AvSyncMgr> mgr;
};

std::vector<int64_t> Times(int64_t from, int64_t to, int64_t step) {
  std::vector<int64_t> t;
  for (int64_t v = from; v <= to; v += step) t.push_back(v);
  return t;
}

TEST_F(AvSyncMgrTest, FreshManagerHoldsNothing) {
  EXPECT_EQ(mgr->GetStreamId(), kSyncId);
  EXPECT_EQ(mgr->GetMinimumSpan(), AvSyncMgr::kDefaultMinimumSpan);
  EXPECT_EQ(AvSyncMgr::kDefaultMinimumSpan, 3000);
  EXPECT_EQ(AvSyncMgr::kSliceLength, 1020);
  EXPECT_EQ(mgr->GetQueuedCount(), 0u);
  EXPECT_EQ(mgr->PopSyncObject(), nullptr);
  EXPECT_EQ(mgr->PopRemaining(), nullptr);
  mgr->SetMinimumSpan(7000);
  EXPECT_EQ(mgr->GetMinimumSpan(), 7000);
}

TEST_F(AvSyncMgrTest, DefaultSpanCutsTheFirstSliceAtThreeSeconds) {
  for (int64_t t : Times(0, 2960, 40)) {
    SCOPED_TRACE(t);
    ASSERT_EQ(mgr->PushStream(Video(t)), kErrSyncPending);
  }
  EXPECT_EQ(mgr->GetQueuedCount(), 75u);
  ASSERT_EQ(mgr->PushStream(Video(3000)), kOk);
  EXPECT_EQ(mgr->GetQueuedCount(), 76u - 26u);

  AvSyncObject* batch = mgr->PopSyncObject();
  ASSERT_NE(batch, nullptr);
  const Delivered d = Deliver(batch);
  EXPECT_EQ(d.video, Times(0, 1000, 40));
  EXPECT_EQ(d.video.size(), 26u);
  EXPECT_TRUE(d.audio.empty());

  // The sample at 1040 stayed and heads what is left.
  AvSyncObject* rest = mgr->PopRemaining();
  ASSERT_NE(rest, nullptr);
  const Delivered next = Deliver(rest);
  ASSERT_FALSE(next.video.empty());
  EXPECT_EQ(next.video.front(), 1040);
}

// One push of a table case, and the batch it must cut (when code is 0).
struct Step {
  uint8_t type;
  int64_t time;
  uint8_t state;
  int code;
  std::vector<int64_t> video;
  std::vector<int64_t> audio;
};
Step Waits(uint8_t type, int64_t time, uint8_t state = 0) { return {type, time, state, kErrSyncPending, {}, {}}; }
Step Cuts(uint8_t type, int64_t time, std::vector<int64_t> video, std::vector<int64_t> audio, uint8_t state = 0) {
  return {type, time, state, kOk, std::move(video), std::move(audio)};
}
constexpr uint8_t V = kStreamVideo;
constexpr uint8_t A = kStreamAudio;
constexpr uint8_t kEnd = kStateEndOfStream;

struct CutCase {
  const char* name;
  int64_t minimumSpan;
  std::vector<Step> steps;
  uint64_t queuedAfter;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class AvSyncCutTable : public AvSyncMgrTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(AvSyncCutTable, CutsExactlyTheSlice) {
  const CutCase& c = GetParam();
  mgr->SetMinimumSpan(c.minimumSpan);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE(::testing::Message() << "push " << i << " time " << step.time);
    ASSERT_EQ(mgr->PushStream(Make(step.type, step.time, step.state)), step.code);
    if (step.code != kOk) continue;
    AvSyncObject* batch = mgr->PopSyncObject();
    ASSERT_NE(batch, nullptr);
    const Delivered d = Deliver(batch);
    EXPECT_EQ(d.video, step.video);
    EXPECT_EQ(d.audio, step.audio);
  }
  EXPECT_EQ(mgr->GetQueuedCount(), c.queuedAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Slices, AvSyncCutTable,
    ::testing::Values(
        CutCase{"span_equal_to_minimum_cuts", 3000, {Waits(V, 0), Cuts(V, 3000, {0}, {})}, 1},
        CutCase{"span_one_below_minimum_waits", 3000, {Waits(V, 0), Waits(V, 2999)}, 2},
        CutCase{"sample_at_cut_off_stays",
                3000,
                {Waits(V, 0), Waits(A, 1019), Waits(V, 1020), Waits(A, 1020), Cuts(A, 3000, {0}, {1019})},
                3},
        CutCase{"audio_only",
                3000,
                {Waits(A, 0), Waits(A, 500), Waits(A, 1000), Waits(A, 1500), Waits(A, 2000), Waits(A, 2500),
                 Cuts(A, 3000, {}, {0, 500, 1000})},
                4},
        CutCase{"video_only_shorter_span", 1000, {Waits(V, 0), Waits(V, 500), Cuts(V, 1000, {0, 500, 1000}, {})}, 0},
        CutCase{"zero_span_cuts_every_push", 0, {Cuts(V, 0, {0}, {}), Cuts(A, 0, {}, {0}), Cuts(V, 10, {10}, {})}, 0},
        // Earliest is the smaller head, latest the larger tail, of either kind.
        CutCase{"earliest_and_latest_across_queues",
                3000,
                {Waits(V, 0), Waits(A, 2000), Cuts(V, 3000, {0}, {}), Waits(A, 4999), Cuts(A, 5000, {3000}, {2000})},
                2},
        CutCase{"latest_is_the_larger_tail_not_the_last_push", 3000, {Waits(V, 3000), Cuts(A, 0, {}, {0})}, 1},
        // An end-of-stream video record leaves with the first batch cut once
        // it heads its queue, whatever its time; the video behind it is
        // judged by time again.
        CutCase{"video_end_record_leaves_once_at_head",
                3000,
                {Waits(V, 0), Waits(V, 2000), Cuts(V, 1000000000, {0}, {}, kEnd),
                 Cuts(V, 5000, {2000, 1000000000}, {})},
                1},
        CutCase{"audio_end_record_judged_by_time", 3000, {Waits(A, 0), Cuts(A, 5000, {}, {0}, kEnd)}, 1},
        // Times at the ends of the range: neither the span nor the cut-off
        // may wrap.
        CutCase{"end_records_at_both_extremes", 3000, {Waits(V, kMin, kEnd), Cuts(A, kMax, {kMin}, {})}, 1},
        CutCase{"reversed_extremes_never_cut", 1, {Waits(V, kMax, kEnd), Waits(V, kMin)}, 2},
        CutCase{"cut_off_beyond_the_largest_time", 10, {Waits(A, kMax - 10), Cuts(A, kMax, {}, {kMax - 10, kMax})}, 0},
        CutCase{"video_at_the_largest_time_alone", 0, {Cuts(V, kMax, {kMax}, {})}, 0}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST_F(AvSyncMgrTest, NullSampleIsRefused) {
  EXPECT_EQ(mgr->PushStream(nullptr), kErrInvalidArg);
  EXPECT_EQ(mgr->GetQueuedCount(), 0u);
}

// A sample that is neither audio nor video is refused and stays with the
// caller; it neither joins a queue nor counts towards the span.
class AvSyncForeignType : public AvSyncMgrTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(AvSyncForeignType, IsRefusedAndLeftWithTheCaller) {
  BatchObserver observer;
  mgr->SetObserver(&observer);
  Stream* v0 = Video(0);
  Stream* v2999 = Video(2999);
  ASSERT_EQ(mgr->PushStream(v0), kErrSyncPending);
  ASSERT_EQ(mgr->PushStream(v2999), kErrSyncPending);

  Stream* foreign = Make(GetParam(), 5000);
  EXPECT_EQ(mgr->PushStream(foreign), kErrInvalidArg);
  EXPECT_EQ(mgr->GetQueuedCount(), 2u);
  EXPECT_TRUE(observer.calls.empty());
  EXPECT_EQ(mgr->PopSyncObject(), nullptr);

  mgr.reset();
  EXPECT_EQ(log.released, (std::vector<Stream*>{v0, v2999}));
  ASSERT_TRUE(ledger.IsOutstanding(foreign));
  ledger.Release(foreign);
}

INSTANTIATE_TEST_SUITE_P(Types, AvSyncForeignType, ::testing::Values(uint8_t{0}, uint8_t{kStreamData}, uint8_t{255}),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return "type_" + std::to_string(int(info.param));
                         });

TEST_F(AvSyncMgrTest, PopSyncObjectCutsOnTheSpotWhenNothingIsReady) {
  BatchObserver observer;
  mgr->SetObserver(&observer);
  ASSERT_EQ(mgr->PushStream(Video(0)), kErrSyncPending);
  ASSERT_EQ(mgr->PushStream(Audio(2000)), kErrSyncPending);
  EXPECT_EQ(mgr->PopSyncObject(), nullptr);  // 2000 ms buffered, 3000 wanted
  EXPECT_EQ(mgr->GetQueuedCount(), 2u);

  mgr->SetMinimumSpan(2000);
  AvSyncObject* batch = mgr->PopSyncObject();
  ASSERT_NE(batch, nullptr);
  const Delivered d = Deliver(batch);
  EXPECT_EQ(d.video, std::vector<int64_t>{0});
  EXPECT_TRUE(d.audio.empty());
  EXPECT_TRUE(observer.calls.empty());  // a cut on the spot is not announced
  EXPECT_EQ(mgr->GetQueuedCount(), 1u);
  EXPECT_EQ(mgr->PopSyncObject(), nullptr);
}

TEST_F(AvSyncMgrTest, ObserverIsToldOfEachReadyBatchWhichLeaveOldestFirst) {
  BatchObserver observer;
  mgr->SetObserver(&observer);
  for (int64_t t : Times(0, 2960, 40)) ASSERT_EQ(mgr->PushStream(Video(t)), kErrSyncPending);
  EXPECT_TRUE(observer.calls.empty());
  ASSERT_EQ(mgr->PushStream(Video(3000)), kOk);
  ASSERT_EQ(mgr->PushStream(Video(4040)), kOk);  // 1040 .. 4040 buffered: a second slice

  EXPECT_EQ(observer.calls, (std::vector<AvSyncMgr*>{mgr.get(), mgr.get()}));
  EXPECT_EQ(observer.queuedAtCall, (std::vector<uint64_t>{50u, 25u}));

  AvSyncObject* first = mgr->PopSyncObject();
  AvSyncObject* second = mgr->PopSyncObject();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Deliver(first).video, Times(0, 1000, 40));
  EXPECT_EQ(Deliver(second).video, Times(1040, 2040, 40));
  EXPECT_EQ(mgr->PopSyncObject(), nullptr);  // 2080 .. 4040 is below the span
  EXPECT_EQ(observer.calls.size(), 2u);
}

TEST_F(AvSyncMgrTest, ObserverMayTakeTheBatchFromItsCallback) {
  BatchObserver observer;
  std::vector<Delivered> taken;
  observer.onReady = [&](AvSyncMgr* m) {
    AvSyncObject* batch = m->PopSyncObject();
    ASSERT_NE(batch, nullptr);
    taken.push_back(Deliver(batch));
  };
  mgr->SetObserver(&observer);
  mgr->SetMinimumSpan(0);
  ASSERT_EQ(mgr->PushStream(Audio(7)), kOk);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].audio, std::vector<int64_t>{7});
  EXPECT_EQ(mgr->PopSyncObject(), nullptr);
}

TEST_F(AvSyncMgrTest, DestructionReleasesEveryHeldSampleOnceInOrder) {
  Stream* v0 = Video(0);
  Stream* a10 = Audio(10);
  Stream* v1000 = Video(1000);
  Stream* a1010 = Audio(1010);
  Stream* v2000 = Video(2000);
  Stream* a2010 = Audio(2010);
  Stream* v3000 = Video(3000);
  Stream* a4100 = Audio(4100);
  Stream* a5000 = Audio(5000);
  Stream* v5100 = Video(5100);
  for (Stream* s : {v0, a10, v1000, a1010, v2000, a2010}) ASSERT_EQ(mgr->PushStream(s), kErrSyncPending);
  ASSERT_EQ(mgr->PushStream(v3000), kOk);  // batch 1: v0 v1000 | a10 a1010
  ASSERT_EQ(mgr->PushStream(a4100), kErrSyncPending);
  ASSERT_EQ(mgr->PushStream(a5000), kOk);  // batch 2: v2000 v3000 | a2010
  ASSERT_EQ(mgr->PushStream(v5100), kErrSyncPending);
  ASSERT_EQ(mgr->GetQueuedCount(), 3u);
  EXPECT_TRUE(log.released.empty());

  mgr.reset();
  // Queued video, queued audio, then each batch in turn, video before audio.
  EXPECT_EQ(log.released,
            (std::vector<Stream*>{v5100, a4100, a5000, v0, v1000, a10, a1010, v2000, v3000, a2010}));
  EXPECT_EQ(ledger.ReleaseCount(), 10u);
}

TEST_F(AvSyncMgrTest, BatchKeepsTheReleaseTargetItWasCutWith) {
  mgr->SetMinimumSpan(0);
  Stream* inBatch = Video(0);
  ASSERT_EQ(mgr->PushStream(inBatch), kOk);
  mgr->SetReleaseTarget(nullptr);
  mgr->SetMinimumSpan(kMax);
  Stream* queued = Audio(5);
  ASSERT_EQ(mgr->PushStream(queued), kErrSyncPending);

  mgr.reset();
  // The batch gives its sample to the target it was cut with; the manager,
  // now without a target, drops what it queued without a call.
  EXPECT_EQ(log.released, std::vector<Stream*>{inBatch});
  EXPECT_EQ(ledger.ReleaseCount(), 1u);
  ASSERT_TRUE(ledger.IsOutstanding(queued));
  ledger.Release(queued);
}

TEST_F(AvSyncMgrTest, BatchReleasesOnlyWhatIsStillHeld) {
  Stream* v1 = Video(1);
  Stream* v2 = Video(2);
  Stream* a1 = Audio(1);
  Stream* a2 = Audio(2);
  auto* batch = new AvSyncObject(&log);
  EXPECT_TRUE(batch->IsEmpty());
  batch->AppendVideo(nullptr);
  EXPECT_TRUE(batch->IsEmpty());
  batch->AppendAudio(a1);
  batch->AppendVideo(v1);
  batch->AppendAudio(a2);
  batch->AppendVideo(v2);
  EXPECT_FALSE(batch->IsEmpty());
  EXPECT_EQ(batch->PopVideoStream(), v1);
  EXPECT_EQ(batch->PopAudioStream(), a1);
  delete batch;
  EXPECT_EQ(log.released, (std::vector<Stream*>{v2, a2}));
  ledger.Release(v1);
  ledger.Release(a1);
}

TEST_F(AvSyncMgrTest, BatchWithoutTargetDropsWithoutACall) {
  Stream* v = Video(1);
  Stream* a = Audio(1);
  auto* batch = new AvSyncObject(nullptr);
  batch->AppendVideo(v);
  batch->AppendAudio(a);
  delete batch;
  EXPECT_EQ(ledger.ReleaseCount(), 0u);
  ledger.Release(v);
  ledger.Release(a);
}

// What is buffered when the stream ends (less than the minimum span) is
// delivered slice by slice, not only dropped when the manager goes.
TEST_F(AvSyncMgrTest, PopRemainingDrainsEverythingInSlices) {
  BatchObserver observer;
  mgr->SetObserver(&observer);
  for (int64_t t = 0; t <= 2960; t += 20) {
    if (t % 40 == 0) { ASSERT_EQ(mgr->PushStream(Video(t)), kErrSyncPending); }
    if (t % 100 == 0) { ASSERT_EQ(mgr->PushStream(Audio(t)), kErrSyncPending); }
  }
  ASSERT_EQ(mgr->GetQueuedCount(), 75u + 30u);

  std::vector<Delivered> slices;
  while (AvSyncObject* batch = mgr->PopRemaining()) {
    slices.push_back(Deliver(batch));
    ASSERT_LE(slices.size(), 10u);
  }
  // Each slice starts at the earliest sample left: 0, then video 1040, then
  // video 2080.
  const int64_t starts[] = {0, 1040, 2080};
  ASSERT_EQ(slices.size(), 3u);
  for (size_t k = 0; k < slices.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<int64_t> video, audio;
    const int64_t from = starts[k];
    for (int64_t t = 0; t <= 2960; t += 40) {
      if (t >= from && t < from + 1020) video.push_back(t);
    }
    for (int64_t t = 0; t <= 2900; t += 100) {
      if (t >= from && t < from + 1020) audio.push_back(t);
    }
    EXPECT_EQ(slices[k].video, video);
    EXPECT_EQ(slices[k].audio, audio);
  }
  EXPECT_EQ(mgr->GetQueuedCount(), 0u);
  EXPECT_TRUE(observer.calls.empty());
  EXPECT_EQ(mgr->PopRemaining(), nullptr);
}

TEST_F(AvSyncMgrTest, PopRemainingHandsReadyBatchesFirst) {
  ASSERT_EQ(mgr->PushStream(Video(0)), kErrSyncPending);
  ASSERT_EQ(mgr->PushStream(Video(1000)), kErrSyncPending);
  ASSERT_EQ(mgr->PushStream(Video(3000)), kOk);
  AvSyncObject* ready = mgr->PopRemaining();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(Deliver(ready).video, (std::vector<int64_t>{0, 1000}));
  AvSyncObject* rest = mgr->PopRemaining();
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(Deliver(rest).video, std::vector<int64_t>{3000});
  EXPECT_EQ(mgr->PopRemaining(), nullptr);
}

// Times out of order give a negative span; the drain still empties the
// queues, one slice after the head at a time.
TEST_F(AvSyncMgrTest, PopRemainingDrainsTimesOutOfOrder) {
  mgr->SetMinimumSpan(kMax);
  for (int64_t t : {int64_t{5000}, int64_t{9000}, int64_t{0}}) ASSERT_EQ(mgr->PushStream(Audio(t)), kErrSyncPending);
  ASSERT_EQ(mgr->PushStream(Video(kMax)), kErrSyncPending);
  ASSERT_EQ(mgr->PushStream(Video(kMin)), kErrSyncPending);

  AvSyncObject* first = mgr->PopRemaining();
  ASSERT_NE(first, nullptr);
  const Delivered d1 = Deliver(first);  // earliest head 5000
  EXPECT_TRUE(d1.video.empty());
  EXPECT_EQ(d1.audio, std::vector<int64_t>{5000});
  AvSyncObject* second = mgr->PopRemaining();
  ASSERT_NE(second, nullptr);
  const Delivered d2 = Deliver(second);  // earliest head 9000: 9000, then 0
  EXPECT_TRUE(d2.video.empty());
  EXPECT_EQ(d2.audio, (std::vector<int64_t>{9000, 0}));
  AvSyncObject* third = mgr->PopRemaining();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(Deliver(third).video, (std::vector<int64_t>{kMax, kMin}));  // cut-off beyond every time
  EXPECT_EQ(mgr->PopRemaining(), nullptr);
  EXPECT_EQ(mgr->GetQueuedCount(), 0u);
}

}  // namespace
}  // namespace Tamrel
