// The search client with any number of media threads: the end of a range
// comes after every in-range frame of every stream and the next range plays
// on; lowering the thread count below two keeps every frame, in order, on
// the client's own threads; and the tail of an A/V-synchronised range is
// delivered whatever the count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ClientHarness.h"
#include "Deadline.h"
#include "ResultCodes.h"
#include "SearchMediaClientImpl.h"
#include "SlotWaitProbe.h"
#include "Valve.h"
#include "WaitFor.h"

namespace Tamrel {
namespace {

using namespace Test;
using std::chrono::milliseconds;

constexpr int kStreams = 3;
constexpr int kFrames = 10;

StreamId StreamOf(int s) { return StreamBuilder::MakeId(10 + s); }

// Frames of one range, by stream, in the order delivered.
std::map<StreamId, std::vector<int64_t>> ByStream(const std::vector<Recorded>& video) {
  std::map<StreamId, std::vector<int64_t>> out;
  for (const Recorded& r : video) out[r.streamId].push_back(r.time);
  return out;
}

class EndOfRangeWithThreads : public ::testing::TestWithParam<uint64_t> {};

// Stream 0 reaches its end first (its end-of-stream record is queued right
// behind its frames); the other streams, on other media threads, still have
// all their frames queued. Every one of them is shown before the end, and
// the next range plays with the same threads, whether the host restarts it
// with a new streaming control or sets the thread count again.
TEST_P(EndOfRangeWithThreads, ComesAfterEveryFrameAndTheNextRangePlays) {
  const uint64_t threads = GetParam();
  ClientHarness h;
  ASSERT_TRUE(h.Begin(threads, ClientHarness::AllStreams(1, 1000)));
  ASSERT_EQ(h.Client().SetSpeed(0), kOk);
  Valve& held = h.TheValve();
  std::atomic<bool> first{true};
  DestroyClientOnExit gone(h);  // before the locals the hook uses go
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo && first.exchange(false)) held.Pass();
  });
  // Everything is queued behind the first frame, held in OnVideo.
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamOf(0), 100)), kOk);
  ASSERT_TRUE(held.WaitHeld());
  for (int s = 0; s < kStreams; ++s) {
    for (int i = s == 0 ? 1 : 0; i < kFrames; ++i)
      ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamOf(s), 100 + i * 10 + s)), kOk);
    if (s == 0) ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamOf(0), 300).EndOfStream().Tag(5)), kOk);
  }
  held.Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  std::vector<Recorded> all = h.Observer().Events();
  std::vector<Recorded> video;
  for (const Recorded& r : all) {
    if (r.call == Call::kPlaybackEnd) break;
    if (r.call == Call::kVideo) video.push_back(r);
  }
  for (int s = 0; s < kStreams; ++s) {
    std::vector<int64_t> expected;
    for (int i = 0; i < kFrames; ++i) expected.push_back(100 + i * 10 + s);
    EXPECT_EQ(ByStream(video)[StreamOf(s)], expected) << "stream " << s << " before the end";
  }
  EXPECT_EQ(h.Observer().Events(Call::kPlaybackEnd)[0].tag, 5);

  // The next range, restarted by the host.
  auto playRange = [&](int64_t begin, const char* how) {
    h.Observer().Clear();
    for (int i = 0; i < kFrames; ++i)
      for (int s = 0; s < kStreams; ++s)
        ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamOf(s), begin + i * 10 + s)), kOk) << how;
    EXPECT_TRUE(h.Observer().WaitForCount(Call::kVideo, kStreams * kFrames)) << how << ": "
        << h.Observer().Count(Call::kVideo) << " of " << kStreams * kFrames;
    std::this_thread::yield();
  };
  ASSERT_EQ(h.Client().SetStreamingControl(ClientHarness::AllStreams(2000, 3000)), kOk);
  ASSERT_EQ(h.Client().Start(), kOk);
  playRange(2000, "after a new streaming control");
  ASSERT_EQ(h.Client().Initialize(threads), kOk);
  playRange(2500, "after the same thread count again");
  EXPECT_EQ(h.Observer().Count(Call::kPlaybackEnd), 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, EndOfRangeWithThreads, ::testing::Values(1, 2, 3, 8),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

class NextRangeFromTheEndCallback : public ::testing::TestWithParam<uint64_t> {};

// A host that starts the next range from inside OnPlaybackEnd: what it
// pushes there is played, not given back with what the ended range left.
TEST_P(NextRangeFromTheEndCallback, IsPlayed) {
  const uint64_t threads = GetParam();
  std::atomic<int> pushed{-1};
  ClientHarness h;
  ASSERT_TRUE(h.Begin(threads, ClientHarness::AllStreams(1, 1000)));
  ASSERT_EQ(h.Client().SetSpeed(0), kOk);
  DestroyClientOnExit gone(h);  // before the locals the hook uses go
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call != Call::kPlaybackEnd) return;
    h.Client().SetStreamingControl(ClientHarness::AllStreams(2000, 3000));
    pushed.store(h.Push(ClientHarness::RawVideo(StreamOf(0), 2100)));
  });
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamOf(0), 100)), kOk);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamOf(0), 200).EndOfStream()), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  ASSERT_TRUE(WaitFor([&] { return pushed.load() != -1; }));
  EXPECT_EQ(pushed.load(), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 2)) << "the sample pushed from the end callback was lost";
  EXPECT_EQ(Times(h.Observer().Events(Call::kVideo)), (std::vector<int64_t>{100, 2100}));
}

INSTANTIATE_TEST_SUITE_P(Threads, NextRangeFromTheEndCallback, ::testing::Values(1, 3),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

class LoweringTheThreadCount : public ::testing::TestWithParam<uint64_t> {};

// The count drops to one while frames are parked for the presentation
// thread and queued on every media thread: Initialize returns at once,
// every frame is still shown, from the client's threads only, in each
// stream's order and in one time order.
TEST_P(LoweringTheThreadCount, KeepsEveryFrameInOrderOnTheClientsThreads) {
  const uint64_t threads = GetParam();
  // Declared before the client, which calls the hook until it is gone.
  std::mutex mutex;
  std::set<std::thread::id> deliverers;  // guarded by mutex
  std::atomic<bool> first{true};
  SlotWaitProbe slots;
  ClientHarness h;
  ASSERT_TRUE(h.Begin(threads, ClientHarness::AllStreams(1, 100000)));
  Valve& held = h.TheValve();
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call != Call::kVideo) return;
    {
      std::lock_guard<std::mutex> hold(mutex);
      deliverers.insert(std::this_thread::get_id());
    }
    if (first.exchange(false)) held.Pass();
  });
  // The opening frame holds the presentation thread until every stream has
  // a frame parked, so that the merge starts from all of them.
  std::vector<int64_t> expected = {900};
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamOf(0), 900)), kOk);
  ASSERT_TRUE(held.WaitHeld());
  // Paced at speed 1, 40 ms apart: most frames are still queued or parked
  // when the count drops.
  constexpr int kPerStream = 8;
  for (int i = 0; i < kPerStream; ++i)
    for (int s = 0; s < kStreams; ++s) {
      const int64_t t = 1000 + (i * kStreams + s) * 40;
      expected.push_back(t);
      ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamOf(s), t)), kOk);
    }
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  // Each media thread parks its streams' first frames and waits for a slot.
  ASSERT_TRUE(slots.WaitForWaiting(std::min<uint64_t>(threads, kStreams)));
  EXPECT_EQ(impl.GetPendingCount(), uint64_t(kStreams));
  held.Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 3));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(h.Client().Initialize(1), kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500)) << "Initialize waited for the frames";
  EXPECT_EQ(impl.GetThreadCount(), 1u);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, expected.size()));
  EXPECT_EQ(Times(h.Observer().Events(Call::kVideo)), expected);
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(deliverers.count(std::this_thread::get_id()), 0u) << "OnVideo came on the caller's thread";
}

INSTANTIATE_TEST_SUITE_P(Threads, LoweringTheThreadCount, ::testing::Values(2, 3, 8),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

class AvTailWithThreads : public ::testing::TestWithParam<uint64_t> {};

// The last 300 ms of the A/V-synchronised stream (too little for a slice)
// are delivered at the end of the range with any thread count.
TEST_P(AvTailWithThreads, IsDeliveredBeforeTheEnd) {
  const uint64_t threads = GetParam();
  const StreamId a = StreamOf(0);
  ClientHarness h;
  MediaClient::StreamingControl control;
  control.direction = kForward;
  control.videoStreams = {a};
  control.audioStreams = {a};
  control.beginTime = 1;
  control.endTime = 1000000;
  ASSERT_TRUE(h.Begin(threads, control));
  h.Client().SetSpeed(0);
  ASSERT_EQ(h.Client().SetAvSyncStream(a, 1), kOk);
  for (int64_t t = 100; t <= 2500; t += 100) {
    if (t % 200 == 0) ASSERT_EQ(h.Push(ClientHarness::RawVideo(a, t)), kOk);
    ASSERT_EQ(h.Push(ClientHarness::RawAudio(a, t)), kOk);
  }
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(a, 2600).EndOfStream()), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  std::vector<int64_t> video;
  std::vector<int64_t> audio;
  for (const Recorded& r : h.Observer().Events()) {
    if (r.call == Call::kPlaybackEnd) break;
    if (r.call == Call::kVideo) video.push_back(r.time);
    if (r.call == Call::kAudio) audio.push_back(r.time);
  }
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(video.size(), 12u);
  EXPECT_EQ(video.back(), 2400);
  EXPECT_EQ(audio.size(), 25u);
  EXPECT_EQ(audio.back(), 2500);
}

INSTANTIATE_TEST_SUITE_P(Threads, AvTailWithThreads, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

// Samples queued on the one media thread while the count rises to two come
// before a later frame of the new thread's stream: the presentation that
// the second thread opens must learn of them, though nobody read the next
// times while there was one thread. Stream A's thread is held inside the
// callback of its first frame, with two more queued behind it, when the
// count rises and stream B (on the new thread) brings a frame between them.
TEST(RisingThreadCount, FramesQueuedOnTheFirstThreadKeepTheirPlaceBeforeTheNewThreads) {
  ClientHarness h;
  const StreamId a = StreamOf(0);
  const StreamId b = StreamOf(1);
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 1000)));
  ASSERT_EQ(h.Client().SetSpeed(0), kOk);
  auto& impl = dynamic_cast<SearchMediaClientImpl&>(h.Client());
  Valve& held = h.TheValve();
  DestroyClientOnExit gone(h);  // before the locals the hook uses go
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo && r.streamId == a && r.time == 100) held.Pass();
  });
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(a, 100)), kOk);
  ASSERT_TRUE(held.WaitHeld());
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(a, 200)), kOk);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(a, 300)), kOk);
  ASSERT_EQ(h.Client().Initialize(2), kOk);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(b, 250)), kOk);
  // B's frame is parked (or, wrongly, already shown) before A's thread goes on.
  ASSERT_TRUE(WaitFor([&] { return impl.GetPendingCount() == 1 || h.Observer().Count(Call::kVideo) > 1; }));
  held.Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 4));
  std::vector<int64_t> times;
  for (const Recorded& r : h.Observer().Events(Call::kVideo)) times.push_back(r.time);
  EXPECT_EQ(times, (std::vector<int64_t>{100, 200, 250, 300}));
  h.Client().Stop();
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}


// Unencoded video with one media thread and pacing off is taken out of the
// queues several samples at a time. Stream A's thread is held inside the
// callback of its frame at 100 while 200, 300 and 400 are queued; released,
// it takes the three in one hold and is held again inside the callback of
// 200, with 300 and 400 out of the queues. Then: the count rises and stream
// B (on the new thread) brings 350, which must come between them; a flush
// makes them unwanted, and 500, pushed after it, still comes; the count
// rises and falls again before the thread goes on, and every frame still
// comes once, in order.
struct AheadCase {
  const char* name;
  std::function<void(ClientHarness&, SearchMediaClientImpl&)> meanwhile;
  std::vector<int64_t> shown;
};
void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }
class TakenAhead : public ::testing::TestWithParam<AheadCase> {};

TEST_P(TakenAhead, SamplesTakenOutTogetherAreShownOnceInOrderOrDroppedByAFlush) {
  ClientHarness h;
  const StreamId a = StreamOf(0);
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 1000)));
  ASSERT_EQ(h.Client().SetSpeed(0), kOk);
  auto& impl = dynamic_cast<SearchMediaClientImpl&>(h.Client());
  Valve first, second;
  struct OpenOnExit {
    Valve& a;
    Valve& b;
    ~OpenOnExit() {
      a.Open();
      b.Open();
    }
  } open{first, second};
  DestroyClientOnExit gone(h);  // before the locals the hook uses go
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call != Call::kVideo || r.streamId != a) return;
    if (r.time == 100) first.Pass();
    if (r.time == 200) second.Pass();
  });
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(a, 100)), kOk);
  ASSERT_TRUE(first.WaitHeld());
  for (int64_t time : {200, 300, 400}) ASSERT_EQ(h.Push(ClientHarness::RawVideo(a, time)), kOk);
  first.Open();
  ASSERT_TRUE(second.WaitHeld());
  EXPECT_EQ(impl.GetBufferedCount(), 0u) << "300 and 400 were taken out with 200";
  GetParam().meanwhile(h, impl);
  second.Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, GetParam().shown.size()));
  std::vector<int64_t> times;
  for (const Recorded& r : h.Observer().Events(Call::kVideo)) times.push_back(r.time);
  EXPECT_EQ(times, GetParam().shown);
  h.Client().Stop();
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

void RiseAndBring350(ClientHarness& h, SearchMediaClientImpl& impl) {
  ASSERT_EQ(h.Client().Initialize(2), kOk);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamOf(1), 350)), kOk);
  // B's frame is parked (or, wrongly, already shown) before A's thread goes on.
  ASSERT_TRUE(WaitFor([&] { return impl.GetPendingCount() == 1 || h.Observer().Count(Call::kVideo) > 2; }));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TakenAhead,
    ::testing::Values(AheadCase{"TheCountRises", RiseAndBring350, {100, 200, 300, 350, 400}},
                      AheadCase{"AFlush",
                                [](ClientHarness& h, SearchMediaClientImpl&) {
                                  h.Client().Flush();
                                  ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamOf(0), 500)), kOk);
                                },
                                {100, 200, 500}},
                      AheadCase{"TheCountRisesAndFalls",
                                [](ClientHarness& h, SearchMediaClientImpl& impl) {
                                  RiseAndBring350(h, impl);
                                  ASSERT_EQ(h.Client().Initialize(1), kOk);
                                },
                                {100, 200, 300, 350, 400}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tamrel
