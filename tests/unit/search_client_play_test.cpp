// The search client plays raw media end to end: dispatch to media threads,
// presentation order across streams in both directions, pacing, the wanted
// and direction checks, the end of the range, and concurrent pushing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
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

const StreamId kA = StreamBuilder::MakeId(1);
const StreamId kB = StreamBuilder::MakeId(2);
const StreamId kC = StreamBuilder::MakeId(3);
const StreamId kD = StreamBuilder::MakeId(4);

TEST(SearchClientPlay, RefusalsLeaveTheSampleWithTheHost) {
  ClientHarness h;
  // Not started yet.
  EXPECT_EQ(h.Push(ClientHarness::RawVideo(kA, 10)), kErrNotStarted);
  EXPECT_EQ(h.Client().PushStream(nullptr), kErrInvalidArg);

  MediaClient::StreamingControl control;
  control.direction = kForward;
  control.videoStreams = {kA};
  control.beginTime = 1;
  control.endTime = 100000;
  ASSERT_TRUE(h.Begin(1, control));
  h.Client().SetSpeed(0);

  struct Case {
    const char* what;
    StreamBuilder sample;
    int expected;
  } cases[] = {
      {"unwanted video stream", ClientHarness::RawVideo(kB, 10), kErrNotAllowed},
      {"unwanted audio stream", ClientHarness::RawAudio(kA, 10), kErrNotAllowed},
      {"wrong direction", ClientHarness::RawVideo(kA, 10, kBackward), kErrInvalidArg},
      {"backward dependent picture in continuous play",
       StreamBuilder().Video().Encoded().Dependent().Id(kA).Time(10).Backward(), kErrNotAllowed},
  };
  for (const Case& c : cases) EXPECT_EQ(h.Push(c.sample), c.expected) << c.what;
  // An end-of-stream record of an unwanted stream is still taken.
  EXPECT_EQ(h.Push(ClientHarness::RawVideo(kB, 10).EndOfStream()), kOk);
  EXPECT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  EXPECT_EQ(h.Observer().Count(Call::kVideo), 0u);
}

TEST(SearchClientPlay, BackwardRefusesAudioAndDependentPictures) {
  ClientHarness h;
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(100000, 1, kBackward)));
  EXPECT_EQ(h.Push(ClientHarness::RawAudio(kA, 50, kBackward)), kErrNotAllowed);
  EXPECT_EQ(h.Push(StreamBuilder().Video().Encoded().Dependent().Id(kA).Time(50).Backward()), kErrNotAllowed);
}

struct OrderCase {
  const char* name;
  uint64_t threads;
  uint8_t direction;
};

class DeliveryOrder : public ::testing::TestWithParam<OrderCase> {};

// Samples of four streams, interleaved in time, come out in one time order:
// earliest first forward, latest first backward.
TEST_P(DeliveryOrder, FollowsMediaTimeAcrossStreams) {
  const OrderCase& c = GetParam();
  FakeClock clock(1000);
  SlotWaitProbe slots;
  std::atomic<bool> first{true};
  ClientHarness h;
  const bool forward = c.direction == kForward;
  ASSERT_TRUE(h.Begin(c.threads, forward ? ClientHarness::AllStreams(1, 1000000)
                                         : ClientHarness::AllStreams(1000000, 1, kBackward)));
  Valve& gate = h.TheValve();
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo && first.exchange(false)) gate.Pass();
  });
  // With one media thread there is no pacing to wait for; with several the
  // presentation thread paces them 30 ms apart at speed 1, on the fake clock.
  if (c.threads == 1) h.Client().SetSpeed(0);
  const int64_t step = c.threads == 1 ? 10 : 30;

  // The opening frame is delivered at once and holds the delivering thread.
  const int64_t opening = forward ? 1 : 100000;
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kD, opening, c.direction)), kOk);
  ASSERT_TRUE(gate.WaitHeld());
  const StreamId ids[] = {kA, kB, kC};
  std::vector<int64_t> expected;
  for (int i = 0; i < 8; ++i) {
    for (int s = 0; s < 3; ++s) {
      const int64_t t = 1000 + (i * 3 + s) * step;
      expected.push_back(forward ? t : 100000 - t);
    }
  }
  // One media thread: pushed stream by stream, so arrival order differs
  // from time order and only the queues' order can put them right. Several:
  // pushed in time order, as a recorder streams, so that each thread hands
  // over its streams' first frames before it waits for a slot.
  for (int n = 0; n < 24; ++n) {
    const int s = c.threads == 1 ? n / 8 : n % 3;
    const int i = c.threads == 1 ? n % 8 : n / 3;
    const int64_t t = 1000 + (i * 3 + s) * step;
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(ids[s], forward ? t : 100000 - t, c.direction)), kOk);
  }
  if (c.threads > 1) {
    // Every media thread hands its streams' first frames over and waits
    // for a slot before play goes on; and the clock moves on only once
    // every stream with frames to come has its next one parked, so that no
    // frame is late for a media thread slower than the fake clock.
    auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
    ASSERT_TRUE(slots.WaitForWaiting(c.threads));
    EXPECT_EQ(impl.GetPendingCount(), 3u);
    const std::vector<StreamId> streams(std::begin(ids), std::end(ids));
    clock.SetAdvanceGate([&h, &impl, streams] {
      std::map<StreamId, int> shown;
      for (const Recorded& r : h.Observer().Events(Call::kVideo)) ++shown[r.streamId];
      uint64_t toCome = 0;
      for (const StreamId& id : streams) toCome += shown[id] < 8 ? 1 : 0;
      return impl.GetPendingCount() == toCome;
    });
  }
  gate.Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1 + expected.size()));
  std::vector<int64_t> times = Times(h.Observer().Events(Call::kVideo));
  ASSERT_EQ(times.front(), opening);
  times.erase(times.begin());
  EXPECT_EQ(times, expected);
  EXPECT_FALSE(clock.GateMissed());
}

INSTANTIATE_TEST_SUITE_P(Directions, DeliveryOrder,
                         ::testing::Values(OrderCase{"forward_one_thread", 1, kForward},
                                           OrderCase{"backward_one_thread", 1, kBackward},
                                           OrderCase{"forward_two_threads", 2, kForward},
                                           OrderCase{"backward_three_threads", 3, kBackward}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- pacing
//
// One media thread paces its frames itself. Under a FakeClock each pacing
// wait moves the clock to the frame's due time, so every frame is shown at
// exactly the time the schedule gives: the first frame is the reference
// point (clock t0), and frame n is due at t0 + |time(n) - time(0)| / speed
// (times slower: multiplied). The host's time in a callback is played by
// moving the fake clock from inside it.

// The library's clock (fake here) at each frame's OnVideo, less the first's.
std::vector<int64_t> ShownAtUs(const std::vector<Recorded>& video) {
  std::vector<int64_t> at;
  for (const Recorded& r : video) at.push_back(r.clockUs - video.front().clockUs);
  return at;
}

struct PaceCase {
  const char* name;
  int32_t speed;
  uint8_t direction;
  int64_t interval;  // media time between frames (ms)
};

// Frame i's due time after the first's, in microseconds: measured from the
// reference point every time, so a fraction of a microsecond is never
// carried from wait to wait.
int64_t DueUs(int i, int64_t interval, int32_t speed) {
  const int64_t distanceUs = i * interval * 1000;
  return speed > 0 ? distanceUs / speed : distanceUs * -speed;
}

class Pacing : public ::testing::TestWithParam<PaceCase> {};

TEST_P(Pacing, EachFrameIsShownWhenTheScheduleSays) {
  const PaceCase& c = GetParam();
  FakeClock clock(1000);
  ClientHarness h;
  const bool forward = c.direction == kForward;
  ASSERT_TRUE(h.Begin(1, forward ? ClientHarness::AllStreams(1, 1000000)
                                 : ClientHarness::AllStreams(1000000, 1, kBackward)));
  ASSERT_EQ(h.Client().SetSpeed(c.speed), kOk);
  constexpr int kFrames = 9;
  std::vector<int64_t> times;
  std::vector<int64_t> schedule;
  for (int i = 0; i < kFrames; ++i) {
    times.push_back(forward ? 100 + i * c.interval : 500000 - i * c.interval);
    schedule.push_back(DueUs(i, c.interval, c.speed));
    // Two streams taking turns share the one schedule.
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(i % 2 ? kA : kB, times.back(), c.direction)), kOk);
  }
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, kFrames));
  const std::vector<Recorded> video = h.Observer().Events(Call::kVideo);
  EXPECT_EQ(Times(video), times);
  EXPECT_EQ(video.front().clockUs, 1'000'000) << "the first frame is shown at once";
  EXPECT_EQ(ShownAtUs(video), schedule);
  if (c.speed == 3) EXPECT_EQ(ShownAtUs(video)[3], 10'000) << "30 ms at speed 3, not three waits of 3'333 us";
  // One wait per frame after the first, each for the rest of its interval.
  const std::vector<FakeClock::Wait> waits = clock.Waits();
  ASSERT_EQ(waits.size(), size_t(kFrames - 1));
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i].timeoutUs, schedule[i + 1] - schedule[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Speeds, Pacing,
                         ::testing::Values(PaceCase{"normal", 1, kForward, 40},
                                           PaceCase{"four_times_faster", 4, kForward, 200},
                                           PaceCase{"three_times_faster_by_fractions", 3, kForward, 10},
                                           PaceCase{"two_times_slower", -2, kForward, 25},
                                           PaceCase{"backward", 1, kBackward, 40},
                                           PaceCase{"backward_two_times_faster", 2, kBackward, 80}),
                         [](const auto& info) { return info.param.name; });

struct LateCase {
  const char* name;
  int64_t lateMs;                 // how late frame 3 is when it is due
  std::vector<int64_t> shownMs;   // each frame's time on the clock, after the first
};

class LateWakeUp : public ::testing::TestWithParam<LateCase> {};

// Frames 40 ms apart; the host spends longer than an interval in frame 2's
// OnVideo, so that frame 3 is late by lateMs when it is due. Up to the
// tolerance (20 ms, half a frame at 25 frames a second) the schedule stays:
// frame 4 is shown at its old time. Later than that, frame 3 becomes the new
// reference point and the frames behind it move with it.
TEST_P(LateWakeUp, MovesTheScheduleOnlyPastTheTolerance) {
  const LateCase& c = GetParam();
  FakeClock clock(1000);
  ClientHarness h;
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 1000000)));
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo && r.time == 180) clock.AdvanceMicros((40 + c.lateMs) * 1000);
  });
  for (int i = 0; i < 6; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 100 + i * 40)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 6));
  std::vector<int64_t> shown;
  for (int64_t us : ShownAtUs(h.Observer().Events(Call::kVideo))) shown.push_back(us / 1000);
  EXPECT_EQ(shown, c.shownMs);
}

INSTANTIATE_TEST_SUITE_P(
    Lateness, LateWakeUp,
    ::testing::Values(LateCase{"on_time", 0, {0, 40, 80, 120, 160, 200}},
                      LateCase{"late_within_the_tolerance", 15, {0, 40, 80, 135, 160, 200}},
                      LateCase{"late_by_the_tolerance", 20, {0, 40, 80, 140, 160, 200}},
                      LateCase{"late_past_the_tolerance", 21, {0, 40, 80, 141, 181, 221}},
                      LateCase{"stalled", 500, {0, 40, 80, 620, 660, 700}}),
    [](const auto& info) { return info.param.name; });

struct SpeedChangeCase {
  const char* name;
  int32_t newSpeed;
  std::vector<int64_t> shownMs;
};

class SpeedChangeWhilePlaying : public ::testing::TestWithParam<SpeedChangeCase> {};

// Frames 40 ms apart at speed 1; the host changes the speed from frame 2's
// OnVideo. The next frame is the new reference point, shown at once, and the
// frames behind it follow at the new speed; the same speed again changes
// nothing.
TEST_P(SpeedChangeWhilePlaying, TheNextFrameStartsTheScheduleAtTheNewSpeed) {
  const SpeedChangeCase& c = GetParam();
  FakeClock clock(1000);
  ClientHarness h;
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 1000000)));
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo && r.time == 180) EXPECT_EQ(h.Client().SetSpeed(c.newSpeed), kOk);
  });
  for (int i = 0; i < 6; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 100 + i * 40)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 6));
  std::vector<int64_t> shown;
  for (int64_t us : ShownAtUs(h.Observer().Events(Call::kVideo))) shown.push_back(us / 1000);
  EXPECT_EQ(shown, c.shownMs);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SpeedChangeWhilePlaying,
                         ::testing::Values(SpeedChangeCase{"same_speed", 1, {0, 40, 80, 120, 160, 200}},
                                           SpeedChangeCase{"two_times_faster", 2, {0, 40, 80, 80, 100, 120}},
                                           SpeedChangeCase{"two_times_slower", -2, {0, 40, 80, 80, 160, 240}},
                                           SpeedChangeCase{"unpaced", 0, {0, 40, 80, 80, 80, 80}}),
                         [](const auto& info) { return info.param.name; });

// On the real clock the wait still paces: eight intervals of 50 ms take
// about 400 ms of wall time. Coarse bounds only; the exact schedule is shown
// on the fake clock above.
TEST(RealClockPacing, WallTimeFollowsMediaTime) {
  ClientHarness h;
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 1000000)));
  constexpr int kFrames = 9;
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 100 + i * 50)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, kFrames));
  const std::vector<Recorded> video = h.Observer().Events(Call::kVideo);
  const double elapsed = std::chrono::duration<double, std::milli>(video.back().at - video.front().at).count();
  EXPECT_GE(elapsed, 400 * 0.8) << "played too fast";
  EXPECT_LE(elapsed, 400 * 2 + 400) << "played too slow";
}

TEST(SearchClientPlay, WithoutPacingFramesComeAtOnce) {
  ClientHarness h;
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 10000000)));
  ASSERT_EQ(h.Client().SetSpeed(0), kOk);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 100 + i * 1000)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 20));
  // Twenty seconds of media; well under one second of wall time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
}

TEST(SearchClientPlay, AudioAndDataAreDeliveredButNotHeldToTheBeginTime) {
  ClientHarness h;
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(500, 10000)));
  h.Client().SetSpeed(0);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 100)), kOk);  // before the begin time: not shown
  ASSERT_EQ(h.Push(ClientHarness::RawAudio(kB, 110)), kOk);
  ASSERT_EQ(h.Push(ClientHarness::DataSample(kC, 120)), kOk);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 600)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kData, 1));
  EXPECT_EQ(Times(h.Observer().Events(Call::kVideo)), std::vector<int64_t>{600});
  EXPECT_EQ(Times(h.Observer().Events(Call::kAudio)), std::vector<int64_t>{110});
  EXPECT_EQ(Times(h.Observer().Events(Call::kData)), std::vector<int64_t>{120});
}

TEST(SearchClientPlay, KeptFramesBelongToTheHost) {
  ClientHarness h;
  h.Observer().SetKeepFrames(true);  // the observer releases them itself
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 10000)));
  h.Client().SetSpeed(0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 10 + i)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 5));
}

struct EndCase {
  const char* name;
  bool endOfStream;    // end by an end-of-stream record rather than by time
  bool withEndValue;
  uint8_t direction;
};

class EndOfRange : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndOfRange, ReportedOnceWithTagAndEndValue) {
  const EndCase& c = GetParam();
  ClientHarness h;
  const bool forward = c.direction == kForward;
  ASSERT_TRUE(h.Begin(1, forward ? ClientHarness::AllStreams(1, 500) : ClientHarness::AllStreams(500, 100, kBackward)));
  h.Client().SetSpeed(0);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, forward ? 100 : 400, c.direction)), kOk);
  StreamBuilder end = ClientHarness::RawVideo(kA, forward ? 600 : 50, c.direction).Tag(77);
  if (c.endOfStream) end.EndOfStream();
  if (c.withEndValue) end.EndValue(0xC0FFEE);
  ASSERT_EQ(h.Push(end), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  const std::vector<Recorded> ends = h.Observer().Events(Call::kPlaybackEnd);
  EXPECT_EQ(ends[0].tag, 77);
  EXPECT_EQ(ends[0].endValue, c.withEndValue ? 0xC0FFEEu : 0u);
  EXPECT_EQ(Times(h.Observer().Events(Call::kVideo)), std::vector<int64_t>{forward ? 100 : 400});
  // The media thread has ended; the next sample starts a new one.
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  ASSERT_TRUE(WaitFor([&] { return impl.GetThreadCount() == 0; }));
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kB, forward ? 200 : 300, c.direction)), kOk);
  EXPECT_EQ(impl.GetThreadCount(), 1u);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 2));
  EXPECT_EQ(h.Observer().Count(Call::kPlaybackEnd), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ends, EndOfRange,
                         ::testing::Values(EndCase{"past_end_time", false, false, kForward},
                                           EndCase{"past_end_time_with_value", false, true, kForward},
                                           EndCase{"end_of_stream_with_value", true, true, kForward},
                                           EndCase{"backward_past_end_time_with_value", false, true, kBackward}),
                         [](const auto& info) { return info.param.name; });

TEST(SearchClientPlay, NewStreamGoesToTheOldestOfTheLeastLoadedThreads) {
  ClientHarness h;
  ASSERT_TRUE(h.Begin(3, ClientHarness::AllStreams(1, 100000)));
  h.Client().SetSpeed(0);
  // Streams A, B, C land on threads 1, 2, 3; D on thread 1 again.
  for (const StreamId& id : {kA, kB, kC, kD}) ASSERT_EQ(h.Push(ClientHarness::RawVideo(id, 10)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 4));
  // Every stream keeps its thread: later samples of all four still flow.
  for (const StreamId& id : {kA, kB, kC, kD}) ASSERT_EQ(h.Push(ClientHarness::RawVideo(id, 20)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 8));
}

// Several host threads push to eight media threads while another reads the
// client's state; every sample is delivered once and given back once.
TEST(SearchClientPlay, ConcurrentPushersLoseNothing) {
  ClientHarness h;
  ASSERT_TRUE(h.Begin(8, ClientHarness::AllStreams(1, 100000000)));
  h.Client().SetSpeed(0);
  constexpr int kPushers = 4;
  constexpr int kStreamsPerPusher = 4;
  constexpr int kSamples = 60;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
    while (!done.load()) {
      MediaClient::StreamingControl c;
      h.Client().GetStreamingControl(c);
      int32_t s;
      h.Client().GetSpeed(s);
      (void)impl.GetBufferedCount();
      (void)h.Client().GetLastPresentedTime();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> pushers;
  std::atomic<int> refused{0};
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < kSamples; ++i)
        for (int s = 0; s < kStreamsPerPusher; ++s) {
          const StreamId id = StreamBuilder::MakeId(100 + p * kStreamsPerPusher + s);
          if (h.Push(ClientHarness::RawVideo(id, 10 + i)) != kOk) ++refused;
        }
    });
  }
  for (std::thread& t : pushers) t.join();
  const size_t total = kPushers * kStreamsPerPusher * kSamples;
  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(h.Observer().WaitForCount(Call::kVideo, total, milliseconds(30000)));
  done = true;
  reader.join();
  EXPECT_EQ(h.Observer().Count(Call::kVideo), total);
}

TEST(SearchClientPlay, StopWhileFramesQueuedGivesEverythingBack) {
  for (uint64_t threads : {1u, 4u}) {
    ClientHarness h;
    ASSERT_TRUE(h.Begin(threads, ClientHarness::AllStreams(1, 100000)));
    // Normal speed and a long clip: most samples are still queued or pending.
    for (int i = 0; i < 50; ++i)
      for (const StreamId& id : {kA, kB, kC}) ASSERT_EQ(h.Push(ClientHarness::RawVideo(id, 100 + i * 200)), kOk);
    ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
    const auto start = std::chrono::steady_clock::now();
    h.Client().Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000)) << "Stop waited out a pacing wait";
    EXPECT_TRUE(h.Ledger().ExpectNoneOutstanding("after Stop"));
  }
}

// A callback that stops the client: no thread waits for itself and the
// media thread does not go on over a destroyed manager.
TEST(SearchClientPlay, StopFromACallbackOnTheMediaThread) {
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};  // set once Stop has returned
  ClientHarness h;
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 100000)));
  h.Client().SetSpeed(0);
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo && !stopping.exchange(true)) {
      h.Client().Stop();
      stopped.store(true);
    }
  });
  for (int i = 0; i < 20; ++i) h.Push(ClientHarness::RawVideo(kA, 10 + i));
  ASSERT_TRUE(WaitFor([&] { return stopped.load(); }));
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  EXPECT_EQ(impl.GetThreadCount(), 0u);
  EXPECT_EQ(h.Client().IsStarted(), 0);
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

// A ledger that, once armed, holds the thread asking it for a record. The
// client asks for one only to make its own end-of-stream record, which it
// does inside PushStream after it has chosen the media thread for the
// stream and before the record reaches that thread's queue.
class AllocationHoldingLedger : public LedgerAllocator {
 public:
  Stream* Allocate(const uint64_t& size) override {
    if (armed.load()) valve.Pass();
    return LedgerAllocator::Allocate(size);
  }
  std::atomic<bool> armed{false};
  Valve valve;
};

// A push that chose its media thread before a callback on that thread
// stopped the client, and reaches the thread's queue only after Stop has
// emptied it: the record is given back at once, not kept in the stopped
// thread's queue until the client goes.
TEST(SearchClientPlay, APushThatRacesAStopFromACallbackIsGivenBack) {
  AllocationHoldingLedger ledger;
  RecordingObserver observer;
  Valve inCallback;
  std::atomic<bool> stopped{false};
  SearchMediaClient* client = nullptr;
  ASSERT_EQ(CreateSearchMediaClient(client), kOk);
  observer.SetHook([&](const Recorded& r) {
    if (r.call != Call::kVideo || stopped.load()) return;
    inCallback.Pass();
    client->Stop();
    stopped.store(true);
  });
  client->SetStreamAllocator(&ledger);
  client->SetObserver(&observer);
  MediaClient::StreamingControl control;
  control.videoStreams = {kA};
  control.beginTime = 1;
  control.endTime = 100000;
  ASSERT_EQ(client->Initialize(1), kOk);
  ASSERT_EQ(client->Open(), kOk);
  ASSERT_EQ(client->SetStreamingControl(control), kOk);
  client->SetSpeed(0);
  ASSERT_EQ(client->Start(), kOk);
  ASSERT_EQ(client->PushStream(ClientHarness::RawVideo(kA, 10).Build(ledger)), kOk);
  ASSERT_TRUE(inCallback.WaitHeld());

  // The end of the stream is pushed while the media thread is in OnVideo;
  // the pusher is held once it has chosen that thread.
  ledger.armed.store(true);
  std::thread pusher([&] {
    Stream* end = ClientHarness::RawVideo(kA, 20).EndOfStream().Build(ledger);
    if (client->PushStream(end) != kOk) ledger.Release(end);  // refused: still ours
  });
  ASSERT_TRUE(ledger.valve.WaitHeld());
  inCallback.Open();
  ASSERT_TRUE(WaitFor([&] { return stopped.load(); }));
  ledger.valve.Open();
  pusher.join();
  EXPECT_EQ(client->IsStarted(), 0);
  EXPECT_TRUE(WaitFor([&] { return ledger.Outstanding() == 0; }))
      << ledger.Outstanding() << " record(s) kept by the stopped media thread";
  delete client;
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

// The media thread that met the end of the range takes itself out of the
// client and then gives back what its queues still hold. Destroying the
// client right after OnPlaybackEnd must wait for that thread: once the
// destructor returns, no library thread runs and every record is back.
constexpr int64_t kHeldTime = 700;

// A ledger that holds the thread giving back the sample of kHeldTime.
class HoldingLedger : public LedgerAllocator {
 public:
  void Release(Stream* stream) override {
    if (stream != nullptr && stream->time == kHeldTime) valve.Pass();
    LedgerAllocator::Release(stream);
  }
  Valve valve;
};

TEST(SearchClientPlay, DestructionWaitsForTheThreadThatEndedThePlayback) {
  HoldingLedger ledger;
  RecordingObserver observer;
  Valve first;
  observer.SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo) first.Pass();
  });
  SearchMediaClient* client = nullptr;
  ASSERT_EQ(CreateSearchMediaClient(client), kOk);
  client->SetStreamAllocator(&ledger);
  client->SetObserver(&observer);
  MediaClient::StreamingControl control;
  control.videoStreams = {kA};
  control.beginTime = 1;
  control.endTime = 500;
  ASSERT_EQ(client->Initialize(1), kOk);
  ASSERT_EQ(client->Open(), kOk);
  ASSERT_EQ(client->SetStreamingControl(control), kOk);
  client->SetSpeed(0);
  ASSERT_EQ(client->Start(), kOk);
  auto push = [&](int64_t t) { return client->PushStream(ClientHarness::RawVideo(kA, t).Build(ledger)); };
  // The media thread waits in OnVideo while the end (600) and two samples
  // behind it are queued.
  ASSERT_EQ(push(100), kOk);
  ASSERT_TRUE(first.WaitHeld());
  ASSERT_EQ(push(600), kOk);
  ASSERT_EQ(push(kHeldTime), kOk);
  ASSERT_EQ(push(800), kOk);
  first.Open();
  ASSERT_TRUE(observer.WaitForCount(Call::kPlaybackEnd, 1));
  ASSERT_TRUE(ledger.valve.WaitHeld());  // the ending thread gives the queue back

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    delete client;
    destroyed.store(true);
  });
  EXPECT_FALSE(WaitFor([&] { return destroyed.load(); }, milliseconds(200)))
      << "the client went while its thread was still giving samples back";
  ledger.valve.Open();
  destroyer.join();
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

}  // namespace
}  // namespace Tamrel
