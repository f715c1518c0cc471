// The presentation thread: with two or more media threads the video of all
// of them reaches the host in one paced time order; the end of the range
// ends the playback there; Stop, Flush and destruction give every held frame
// back promptly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ClientHarness.h"
#include "FakeClock.h"
#include "SlotWaitProbe.h"
#include "Valve.h"
#include "ResultCodes.h"
#include "SearchMediaClientImpl.h"
#include "WaitFor.h"

namespace Tamrel {
namespace {

using namespace Test;
using std::chrono::milliseconds;

struct MergeCase {
  const char* name;
  uint64_t threads;
  int streams;
  uint8_t direction;
  int32_t speed;
};

class PresentationMerge : public ::testing::TestWithParam<MergeCase> {};

// Every stream's frames are queued before play reaches them (the host runs
// ahead of the pace); the presentation thread hands them out in one global
// time order, each at exactly its due time on the fake clock: the opening
// frame is the reference point (t0) and a frame at media time t is shown at
// t0 + |t - opening| / speed (times -speed at a slower speed).
TEST_P(PresentationMerge, OneGlobalTimeOrderOnTheSchedule) {
  const MergeCase& c = GetParam();
  FakeClock clock(1000);
  SlotWaitProbe slots;
  std::atomic<bool> first{true};
  ClientHarness h;
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  const bool forward = c.direction == kForward;
  ASSERT_TRUE(h.Begin(c.threads, forward ? ClientHarness::AllStreams(1, 10000000)
                                         : ClientHarness::AllStreams(10000000, 1, kBackward)));
  ASSERT_EQ(h.Client().SetSpeed(c.speed), kOk);
  // The opening frame holds the presentation thread inside OnVideo while
  // the clip is pushed.
  Valve& valve = h.TheValve();
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo && first.exchange(false)) valve.Pass();
  });
  const int64_t opening = forward ? 990 : 1000000 - 990;
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamBuilder::MakeId(9), opening, c.direction)), kOk);
  ASSERT_TRUE(valve.WaitHeld());

  constexpr int kFrames = 6;
  // Streams spread evenly over each round, 10 ms of play apart.
  const int64_t speedFactor = c.speed > 0 ? c.speed : 1;
  const int64_t offset = 10 * speedFactor;
  std::vector<int64_t> expected;
  std::vector<int64_t> schedule;
  for (int i = 0; i < kFrames; ++i)
    for (int s = 0; s < c.streams; ++s) {
      const int64_t t = 1000 + (i * c.streams + s) * offset;
      expected.push_back(forward ? t : 1000000 - t);
      schedule.push_back(c.speed > 0 ? (t - 990) * 1000 / c.speed : (t - 990) * 1000 * -c.speed);
      ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamBuilder::MakeId(10 + s), expected.back(), c.direction)), kOk);
    }
  // Every media thread has parked its streams' first frames and waits for a
  // slot before play goes on.
  ASSERT_TRUE(slots.WaitForWaiting(c.threads)) << slots.Waiting() << " of " << c.threads << " waiting";
  EXPECT_EQ(impl.GetPendingCount(), uint64_t(c.streams));
  // The clock moves on only once every stream that has frames to come has
  // its next one parked: a media thread slower than the fake clock must not
  // make its frame late.
  clock.SetAdvanceGate([&] {
    std::map<StreamId, int> shown;
    for (const Recorded& r : h.Observer().Events(Call::kVideo)) ++shown[r.streamId];
    uint64_t toCome = 0;
    for (int s = 0; s < c.streams; ++s) toCome += shown[StreamBuilder::MakeId(10 + s)] < kFrames ? 1 : 0;
    return impl.GetPendingCount() == toCome;
  });
  valve.Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1 + expected.size()));
  EXPECT_FALSE(clock.GateMissed());
  std::vector<Recorded> video = h.Observer().Events(Call::kVideo);
  const int64_t t0 = video.front().clockUs;
  EXPECT_EQ(t0, 1'000'000);
  video.erase(video.begin());
  EXPECT_EQ(Times(video), expected);
  std::vector<int64_t> shownAt;
  for (const Recorded& r : video) shownAt.push_back(r.clockUs - t0);
  EXPECT_EQ(shownAt, schedule);
}

INSTANTIATE_TEST_SUITE_P(Threads, PresentationMerge,
                         ::testing::Values(MergeCase{"two_threads_forward", 2, 4, kForward, 1},
                                           MergeCase{"four_threads_backward", 4, 8, kBackward, 1},
                                           MergeCase{"four_threads_speed_four", 4, 4, kForward, 4},
                                           MergeCase{"three_threads_two_times_slower", 3, 3, kForward, -2},
                                           MergeCase{"twenty_threads_forward", 20, 20, kForward, 1}),
                         [](const auto& info) { return info.param.name; });

// On the real clock the presentation thread's wait still paces: with two
// media threads, eight intervals of 50 ms take about 400 ms of wall time.
// Coarse bounds only; the exact schedule is shown on the fake clock.
TEST(RealClockPresentation, WallTimeFollowsMediaTime) {
  ClientHarness h;
  ASSERT_TRUE(h.Begin(2, ClientHarness::AllStreams(1, 10000000)));
  constexpr int kFrames = 9;
  std::vector<int64_t> expected;
  for (int i = 0; i < kFrames; ++i) {
    expected.push_back(1000 + i * 50);
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamBuilder::MakeId(10), expected.back())), kOk);
  }
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, kFrames));
  const std::vector<Recorded> video = h.Observer().Events(Call::kVideo);
  EXPECT_EQ(Times(video), expected);
  const double elapsed = std::chrono::duration<double, std::milli>(video.back().at - video.front().at).count();
  EXPECT_GE(elapsed, 400 * 0.8) << "played too fast";
  EXPECT_LE(elapsed, 400 * 2 + 500) << "played too slow";
}

struct EndCase {
  const char* name;
  bool endOfStream;
  uint8_t direction;
};

class PresentationEnd : public ::testing::TestWithParam<EndCase> {};

// The sample that ends the range (past the end time, or an end-of-stream
// record) ends the playback on the presentation thread, with its end value,
// and is never shown.
TEST_P(PresentationEnd, EndsOnceWithTheEndValueAndIsNeverShown) {
  const EndCase& c = GetParam();
  ClientHarness h;
  const bool forward = c.direction == kForward;
  ASSERT_TRUE(h.Begin(2, forward ? ClientHarness::AllStreams(1, 500) : ClientHarness::AllStreams(500, 100, kBackward)));
  ASSERT_EQ(h.Client().SetSpeed(0), kOk);
  const StreamId a = StreamBuilder::MakeId(1);
  const StreamId b = StreamBuilder::MakeId(2);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(a, forward ? 200 : 400, c.direction)), kOk);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(b, forward ? 210 : 390, c.direction)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 2));
  StreamBuilder end = ClientHarness::RawVideo(a, forward ? 900 : 10, c.direction).Tag(5).EndValue(4242);
  if (c.endOfStream) end.EndOfStream();
  ASSERT_EQ(h.Push(end), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  const Recorded ending = h.Observer().Events(Call::kPlaybackEnd)[0];
  EXPECT_EQ(ending.tag, 5);
  EXPECT_EQ(ending.endValue, 4242u);
  // Both frames were shown (unpaced, in whichever order the two threads
  // handed them over), the end sample was not.
  std::vector<int64_t> shown = Times(h.Observer().Events(Call::kVideo));
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (forward ? std::vector<int64_t>{200, 210} : std::vector<int64_t>{390, 400}));
  h.Client().Stop();
  EXPECT_EQ(h.Observer().Count(Call::kVideo), 2u);
  EXPECT_EQ(h.Observer().Count(Call::kPlaybackEnd), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ends, PresentationEnd,
                         ::testing::Values(EndCase{"past_end_forward", false, kForward},
                                           EndCase{"past_end_backward", false, kBackward},
                                           EndCase{"end_of_stream_forward", true, kForward}),
                         [](const auto& info) { return info.param.name; });

TEST(Presentation, LateFrameIsHandedOutWithoutWaiting) {
  FakeClock clock(1000);
  ClientHarness h;
  ASSERT_TRUE(h.Begin(2, ClientHarness::AllStreams(1, 100000000)));
  const StreamId a = StreamBuilder::MakeId(1);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(a, 100)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
  // Time runs well past the media time of the next frame.
  clock.Advance(300);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(a, 150)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 2));
  // Its due time has long passed: it comes at once, where a wait computed
  // from a wrapped difference would last for ever.
  const std::vector<Recorded> video = h.Observer().Events(Call::kVideo);
  EXPECT_EQ(video[1].clockUs - video[0].clockUs, 300'000);
  EXPECT_TRUE(clock.Waits().empty()) << "waited for a late frame";
}

// Two media threads: A's frames at 1000 and 1500 are parked and the first
// is shown, so the presentation thread waits for A's 1500; then B's frame
// at 1000 is parked on the other thread. The parking cuts the wait short and
// B's frame, due at once, comes before A's 1500: a frame parked during a
// pacing wait that is due earlier is shown first, and A's 1500 still comes
// at its own time.
TEST(Presentation, AnEarlierFrameParkedDuringAWaitIsShownFirst) {
  FakeClock clock(1000);
  clock.HoldWaits();
  ClientHarness h;
  ASSERT_TRUE(h.Begin(2, ClientHarness::AllStreams(1, 100000000)));
  const StreamId a = StreamBuilder::MakeId(1);
  const StreamId b = StreamBuilder::MakeId(2);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(a, 1000)), kOk);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(a, 1500)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
  ASSERT_TRUE(clock.WaitForHeld(1)) << "the presentation thread does not wait for A's 1500";
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(b, 1000)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 2));
  ASSERT_TRUE(clock.WaitForHeld(1)) << "A's 1500 is not waited for again";
  clock.ReleaseWaits();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 3));
  const std::vector<Recorded> shown = h.Observer().Events(Call::kVideo);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].streamId, a);
  EXPECT_EQ(shown[1].streamId, b) << "shown after the later frame";
  EXPECT_EQ(shown[1].time, 1000);
  EXPECT_EQ(shown[2].streamId, a);
  EXPECT_EQ(shown[2].time, 1500);
  EXPECT_EQ(shown[0].clockUs, 1'000'000);
  EXPECT_EQ(shown[1].clockUs, 1'000'000);
  EXPECT_EQ(shown[2].clockUs, 1'500'000);
  const std::vector<FakeClock::Wait> waits = clock.Waits();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].timeoutUs, 500'000);
  EXPECT_EQ(waits[0].result, 2u) << "cut short by the parking of B's frame";
  EXPECT_EQ(waits[0].endedUs, 1'000'000);
  EXPECT_EQ(waits[1].timeoutUs, 500'000);
  EXPECT_EQ(waits[1].result, kWaitTimeout);
  EXPECT_EQ(waits[1].endedUs, 1'500'000);
}

struct StopCase {
  const char* name;
  uint64_t threads;
  int how;  // 0 Stop, 1 Flush, 2 destroy
};

class StopUnderLoad : public ::testing::TestWithParam<StopCase> {};

// Frames queued, decoding, paced and pending on every kind of thread: the
// operation returns promptly and the ledger ends with nothing leaked and
// nothing released twice.
TEST_P(StopUnderLoad, ReturnsPromptlyAndGivesEverythingBackOnce) {
  const StopCase& c = GetParam();
  ClientHarness h;
  ASSERT_TRUE(h.Begin(c.threads, ClientHarness::AllStreams(1, 100000000)));
  std::atomic<bool> pushing{true};
  std::thread host([&] {
    int64_t t = 100;
    while (pushing.load()) {
      for (int s = 0; s < 24; ++s) h.Push(ClientHarness::RawVideo(StreamBuilder::MakeId(50 + s), t));
      t += 500;  // half a second of media per round: frames wait to be due
      if (t > 100 + 500 * 40) break;
    }
  });
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 3));
  const auto start = std::chrono::steady_clock::now();
  switch (c.how) {
    case 0: h.Client().Stop(); break;
    case 1: h.Client().Flush(); break;
    default: break;
  }
  pushing = false;
  host.join();
  if (c.how == 2) {
    const auto destroy = std::chrono::steady_clock::now();
    h.DestroyClient();
    EXPECT_LT(std::chrono::steady_clock::now() - destroy, milliseconds(2000));
  } else {
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
    h.Client().Stop();
  }
  EXPECT_TRUE(h.Ledger().ExpectNoneOutstanding());
}

INSTANTIATE_TEST_SUITE_P(Ways, StopUnderLoad,
                         ::testing::Values(StopCase{"stop_one_thread", 1, 0}, StopCase{"stop_twenty_threads", 20, 0},
                                           StopCase{"flush_four_threads", 4, 1}, StopCase{"destroy_eight_threads", 8, 2}),
                         [](const auto& info) { return info.param.name; });

// Stop and Initialize called from OnVideo on the presentation thread: the
// thread is only asked to end, never waited for by itself.
TEST(Presentation, StopOrInitializeFromACallbackOnThePresentationThread) {
  for (int how = 0; how < 2; ++how) {
    std::atomic<bool> called{false};
    ClientHarness h;
    auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
    ASSERT_TRUE(h.Begin(3, ClientHarness::AllStreams(1, 100000)));
    h.Client().SetSpeed(0);
    h.Observer().SetHook([&](const Recorded& r) {
      if (r.call != Call::kVideo || called.exchange(true)) return;
      if (how == 0) h.Client().Stop();
      else h.Client().Initialize(1);
    });
    for (int i = 0; i < 10; ++i)
      for (int s = 0; s < 3; ++s) h.Push(ClientHarness::RawVideo(StreamBuilder::MakeId(40 + s), 100 + i * 10 + s));
    ASSERT_TRUE(WaitFor([&] { return called.load(); }));
    if (how == 0) {
      EXPECT_TRUE(WaitFor([&] { return impl.GetThreadCount() == 0 && h.Ledger().Outstanding() == 0; }));
    } else {
      EXPECT_TRUE(WaitFor([&] { return impl.GetThreadCount() == 1; }));
      // Play goes on with one media thread.
      ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamBuilder::MakeId(40), 5000)), kOk);
      EXPECT_TRUE(h.Observer().WaitUntil([](const std::vector<Recorded>& all) {
        for (const Recorded& r : all)
          if (r.call == Call::kVideo && r.time == 5000) return true;
        return false;
      }));
    }
  }
}

// Streams handed on when media threads go keep their order and lose nothing.
TEST(Presentation, LoweringTheThreadCountHandsStreamsOn) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  ClientHarness h;
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  ASSERT_TRUE(h.Begin(4, ClientHarness::AllStreams(1, 100000000)));
  ASSERT_EQ(h.Client().SetSpeed(0), kOk);
  // Hold delivery so the streams keep queued samples while the count drops.
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call != Call::kVideo) return;
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return open; });
  });
  constexpr int kStreams = 8;
  constexpr int kFrames = 10;
  for (int i = 0; i < kFrames; ++i)
    for (int s = 0; s < kStreams; ++s)
      ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamBuilder::MakeId(20 + s), 100 + i * 10 + s)), kOk);
  std::thread lower([&] { EXPECT_EQ(h.Client().Initialize(1), kOk); });
  {
    std::lock_guard<std::mutex> hold(m);
    open = true;
  }
  cv.notify_all();
  lower.join();
  EXPECT_EQ(impl.GetThreadCount(), 1u);
  ASSERT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
  // Every frame of every stream arrived: queued samples moved to the
  // remaining thread, frames in flight or pending were still shown.
  std::vector<Recorded> video = h.Observer().Events(Call::kVideo);
  EXPECT_EQ(video.size(), size_t(kStreams * kFrames));
  // The streams keep playing on the remaining thread.
  for (int s = 0; s < kStreams; ++s)
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamBuilder::MakeId(20 + s), 1000 + s)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, video.size() + kStreams));
  video = h.Observer().Events(Call::kVideo);
  std::map<StreamId, std::vector<int64_t>> perStream;
  for (const Recorded& r : video) perStream[r.streamId].push_back(r.time);
  EXPECT_EQ(perStream.size(), size_t(kStreams));
  for (const auto& [id, times] : perStream) {
    EXPECT_EQ(times.size(), size_t(kFrames + 1));
    EXPECT_EQ(times.back(), 1000 + (id.guid.bytes[3] - 20));
  }
}

// The presentation thread keeps what it read to show one frame for the next
// ones while no control call has changed anything: a host that sets another
// observer between two batches gets the second batch there, and the first
// observer nothing more, at every thread count and with pacing off (frames
// come one after another, so a stale observer would take them all).
class PresentationObserverSwap : public ::testing::TestWithParam<uint64_t> {};

TEST_P(PresentationObserverSwap, FramesAfterSetObserverGoToTheNewObserver) {
  constexpr int kStreams = 4;
  constexpr int kBatch = 40;
  ClientHarness h;
  RecordingObserver second(&h.Ledger());
  DestroyClientOnExit destroy(h);
  ASSERT_TRUE(h.Begin(GetParam(), ClientHarness::AllStreams(1, 10000000)));
  ASSERT_EQ(h.Client().SetSpeed(0), kOk);
  int64_t time = 1000;
  auto pushBatch = [&] {
    for (int i = 0; i < kBatch; ++i, time += 10)
      ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamBuilder::MakeId(10 + i % kStreams), time)), kOk);
  };
  pushBatch();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, kBatch));
  h.Client().SetObserver(&second);
  pushBatch();
  ASSERT_TRUE(second.WaitForCount(Call::kVideo, kBatch)) << second.Count(Call::kVideo) << " of " << kBatch;
  EXPECT_EQ(h.Observer().Count(Call::kVideo), size_t(kBatch));
  std::vector<int64_t> expected;
  for (int i = 0; i < kBatch; ++i) expected.push_back(1000 + (kBatch + i) * 10);
  EXPECT_EQ(Times(second.Events(Call::kVideo)), expected);
}

INSTANTIATE_TEST_SUITE_P(Threads, PresentationObserverSwap, ::testing::Values(uint64_t(2), uint64_t(4)),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

}  // namespace
}  // namespace Tamrel
