// The pending slots of the presentation thread hold several frames per
// stream with pacing off: the frames of a stream stay in order and the time
// order over streams holds with every slot full; a flush, a stop, a change
// of direction or streams the host stops give every parked frame back once,
// and none of them is shown afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "ClientHarness.h"
#include "Presentation.h"
#include "ResultCodes.h"
#include "SearchMediaClientImpl.h"
#include "SlotWaitProbe.h"
#include "Valve.h"
#include "Waits.h"
#include "WaitFor.h"

namespace Tamrel {
namespace {

using namespace Test;

constexpr int kSlot = Presentation::kSlotCapacity;
constexpr int64_t kOpening = 990;
const StreamId kOpeningStream = StreamBuilder::MakeId(9);

StreamId StreamOf(int s) { return StreamBuilder::MakeId(10 + s); }

// Frame i of stream s of streams: every stream's i-th frame before any
// (i+1)-th, as a recorder streams them.
int64_t TimeOf(int i, int s, int streams) { return 1000 + (int64_t(i) * streams + s) * 10; }

// Forward play of the opening stream and of every step-th of streams, each
// named: a later control that names fewer stops the others and plays on.
MediaClient::StreamingControl Wanted(int streams, int step) {
  MediaClient::StreamingControl control = ClientHarness::AllStreams(1, 100000000);
  control.allVideo = 0;
  control.videoStreams = {kOpeningStream};
  for (int s = 0; s < streams; s += step) control.videoStreams.insert(StreamOf(s));
  return control;
}

// A client whose presentation thread is held inside OnVideo by the opening
// frame while perStream frames of each of streams are pushed, until every
// media thread waits for room with its streams' slots full.
class FullSlots {
 public:
  FullSlots(uint64_t threads, int streams, int perStream) : threads(threads), streams(streams) {
    ok = Fill(perStream);
  }
  ClientHarness h;
  SlotWaitProbe slots;
  const uint64_t threads;
  const int streams;
  bool ok = false;
  // Set before the valve opens: called on the presentation thread, inside
  // the opening frame's OnVideo, once the valve lets it go.
  std::function<void()> onRelease;

  SearchMediaClientImpl& Impl() { return static_cast<SearchMediaClientImpl&>(h.Client()); }

 private:
  bool Fill(int perStream) {
    if (!h.Begin(threads, Wanted(streams, 1))) return false;
    if (h.Client().SetSpeed(0) != kOk) return false;
    h.Observer().SetHook([this](const Recorded& r) {
      if (r.call != Call::kVideo || !first.exchange(false)) return;
      h.TheValve().Pass();
      if (onRelease) onRelease();
    });
    if (h.Push(ClientHarness::RawVideo(kOpeningStream, kOpening)) != kOk) return false;
    if (!h.TheValve().WaitHeld()) return false;
    for (int i = 0; i < perStream; ++i)
      for (int s = 0; s < streams; ++s)
        if (h.Push(ClientHarness::RawVideo(StreamOf(s), TimeOf(i, s, streams))) != kOk) return false;
    // Each thread fills the slots of its streams (taken in time order, they
    // fill together) and then holds the next frame of one of them.
    return slots.WaitForWaiting(threads) &&
           WaitFor([&] { return Impl().GetPendingCount() == uint64_t(streams) * kSlot; });
  }
  std::atomic<bool> first{true};
};

// Times shown after the opening frame.
std::vector<int64_t> ShownAfterOpening(ClientHarness& h) {
  std::vector<int64_t> times;
  for (const Recorded& r : h.Observer().Events(Call::kVideo))
    if (r.streamId != kOpeningStream) times.push_back(r.time);
  return times;
}

class FullSlotOrder : public ::testing::TestWithParam<uint64_t> {};

// Two streams per media thread, three slots' worth each: with every slot
// full when play goes on, and slots refilled as they run low, the host sees
// one time order over all streams (and so each stream's frames in order).
TEST_P(FullSlotOrder, OneTimeOrderOverAllStreams) {
  const uint64_t threads = GetParam();
  const int streams = int(threads) * 2;
  const int perStream = 3 * kSlot;
  FullSlots f(threads, streams, perStream);
  ASSERT_TRUE(f.ok) << f.slots.Waiting() << " threads wait, " << f.Impl().GetPendingCount() << " frames parked";
  std::vector<int64_t> expected;
  for (int i = 0; i < perStream; ++i)
    for (int s = 0; s < streams; ++s) expected.push_back(TimeOf(i, s, streams));
  f.h.TheValve().Open();
  ASSERT_TRUE(f.h.Observer().WaitForCount(Call::kVideo, 1 + expected.size()));
  EXPECT_EQ(ShownAfterOpening(f.h), expected);
  f.h.Client().Stop();
  EXPECT_TRUE(f.h.Ledger().ExpectNoneOutstanding());
}

INSTANTIATE_TEST_SUITE_P(Threads, FullSlotOrder, ::testing::Values(2, 3, 8, 20),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

class PushWhilePlaying : public ::testing::TestWithParam<uint64_t> {};

// The host pushes while the presentation thread shows, pacing off, as fast
// as both go: slots fill, run low and refill all the time. Every frame is
// shown once, each stream's in order, and the presentation thread never
// sleeps while frames are parked.
TEST_P(PushWhilePlaying, EveryFrameShownOnceInStreamOrder) {
  const uint64_t threads = GetParam();
  constexpr int kStreams = 20;
  constexpr int kPerStream = 150;
  ClientHarness h;
  ASSERT_TRUE(h.Begin(threads, ClientHarness::AllStreams(1, 100000000)));
  ASSERT_EQ(h.Client().SetSpeed(0), kOk);
  for (int i = 0; i < kPerStream; ++i)
    for (int s = 0; s < kStreams; ++s) {
      ASSERT_TRUE(h.Observer().WaitWhilePaused());
      ASSERT_EQ(h.Push(ClientHarness::RawVideo(StreamOf(s), TimeOf(i, s, kStreams))), kOk);
    }
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, size_t(kStreams) * kPerStream))
      << h.Observer().Count(Call::kVideo) << " shown";
  std::map<StreamId, std::vector<int64_t>> shown;
  for (const Recorded& r : h.Observer().Events(Call::kVideo)) shown[r.streamId].push_back(r.time);
  ASSERT_EQ(shown.size(), size_t(kStreams));
  for (int s = 0; s < kStreams; ++s) {
    std::vector<int64_t> expected;
    for (int i = 0; i < kPerStream; ++i) expected.push_back(TimeOf(i, s, kStreams));
    EXPECT_EQ(shown[StreamOf(s)], expected) << "stream " << s;
  }
  h.Client().Stop();
  EXPECT_TRUE(h.Ledger().ExpectNoneOutstanding());
}

INSTANTIATE_TEST_SUITE_P(Threads, PushWhilePlaying, ::testing::Values(2, 4, 8, 20),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

// A media thread sleeps on its full slot holding the next frame of that
// stream when the host pushes it a sample of another of its streams that
// comes before most of what it parked: the first take wakes it, so that the
// late sample is shown in its place in time and not after the frames that
// happen to be parked.
TEST(DeepSlots, ALateSampleToAWaitingThreadKeepsTheTimeOrder) {
  ClientHarness h;
  SlotWaitProbe slots;
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  ASSERT_TRUE(h.Begin(2, ClientHarness::AllStreams(1, 100000000)));
  ASSERT_EQ(h.Client().SetSpeed(0), kOk);
  std::atomic<bool> first{true};
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo && first.exchange(false)) h.TheValve().Pass();
  });
  // New streams go to the least loaded thread, the older one first: the
  // opening stream and x to one thread, s and then the late t to the other.
  const StreamId s = StreamOf(0), x = StreamOf(1), t = StreamOf(2);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kOpeningStream, kOpening)), kOk);
  ASSERT_TRUE(h.TheValve().WaitHeld());
  std::vector<int64_t> expected;
  for (int i = 0; i < kSlot + 2; ++i) {
    expected.push_back(1000 + 10 * i);
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(s, expected.back())), kOk);
  }
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(x, 5000)), kOk);
  expected.push_back(5000);
  // s's slot is full and its thread holds the next frame.
  ASSERT_TRUE(slots.WaitForWaiting(1));
  ASSERT_TRUE(WaitFor([&] { return impl.GetPendingCount() == uint64_t(kSlot) + 1; }));
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(t, 1005)), kOk);
  expected.push_back(1005);
  std::sort(expected.begin(), expected.end());
  h.TheValve().Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1 + expected.size()));
  EXPECT_EQ(ShownAfterOpening(h), expected);
  h.Client().Stop();
  EXPECT_TRUE(h.Ledger().ExpectNoneOutstanding());
}

enum class Interrupt { kFlush, kStop, kBackward, kDropStreams };

struct InterruptCase {
  const char* name;
  uint64_t threads;
  Interrupt how;
};

class FullSlotInterrupt : public ::testing::TestWithParam<InterruptCase> {};

// One stream per media thread, its slot full and one more slot's worth
// queued behind the frame its thread holds. What was parked goes back at
// once and is never shown; the ledger sees every record given back once.
TEST_P(FullSlotInterrupt, GivesParkedFramesBackOnceAndShowsNoneOfThem) {
  const InterruptCase& c = GetParam();
  const int streams = int(c.threads);
  const int perStream = 2 * kSlot + 1;
  FullSlots f(c.threads, streams, perStream);
  ASSERT_TRUE(f.ok) << f.slots.Waiting() << " threads wait, " << f.Impl().GetPendingCount() << " frames parked";
  std::set<int64_t> parked;
  for (int i = 0; i < kSlot; ++i)
    for (int s = 0; s < streams; ++s) parked.insert(TimeOf(i, s, streams));
  // Each thread's frame in hand: taken out before the interruption, it may
  // still be handed over afterwards.
  std::set<int64_t> inHand;
  for (int s = 0; s < streams; ++s) inHand.insert(TimeOf(kSlot, s, streams));
  // The opening frame is with the host; the media threads hold one each.
  const uint64_t heldElsewhere = 1 + c.threads;

  switch (c.how) {
    case Interrupt::kFlush:
    case Interrupt::kBackward: {
      if (c.how == Interrupt::kFlush)
        f.h.Client().Flush();
      else
        ASSERT_EQ(f.h.Client().SetStreamingControl(ClientHarness::AllStreams(100000000, 1, kBackward)), kOk);
      // Given back now, not when the presentation thread gets to them.
      EXPECT_LE(f.h.Ledger().Outstanding(), heldElsewhere);
      EXPECT_LE(f.Impl().GetPendingCount(), c.threads);
      f.h.TheValve().Open();
      // A frame pushed after the interruption is shown: what came before it
      // has been through.
      const uint8_t direction = c.how == Interrupt::kFlush ? kForward : kBackward;
      const int64_t after = c.how == Interrupt::kFlush ? 5000000 : 50;
      const StreamId next = c.how == Interrupt::kFlush ? StreamOf(0) : StreamBuilder::MakeId(99);
      ASSERT_EQ(f.h.Push(ClientHarness::RawVideo(next, after, direction)), kOk);
      ASSERT_TRUE(f.h.Observer().WaitUntil([&](const std::vector<Recorded>& all) {
        return std::any_of(all.begin(), all.end(), [&](const Recorded& r) { return r.time == after; });
      }));
      for (int64_t t : ShownAfterOpening(f.h)) {
        EXPECT_EQ(parked.count(t), 0u) << "parked frame " << t << " shown";
        // Backward, the forward frames in hand are given back unshown too.
        if (c.how == Interrupt::kBackward) EXPECT_EQ(t, after);
        if (c.how == Interrupt::kFlush && t != after) EXPECT_EQ(inHand.count(t), 1u) << t;
      }
      break;
    }
    case Interrupt::kStop: {
      // From the presentation thread's own callback, so that the stop comes
      // while every slot is full and before anything more is taken out.
      std::atomic<uint64_t> outstandingAfterStop{0};
      f.onRelease = [&] {
        f.h.Client().Stop();
        outstandingAfterStop.store(f.h.Ledger().Outstanding());
      };
      f.h.TheValve().Open();
      ASSERT_TRUE(WaitFor([&] { return f.Impl().GetThreadCount() == 0 && f.h.Ledger().Outstanding() == 0; }));
      f.h.Client().Stop();  // waits for the presentation thread that stopped itself
      EXPECT_EQ(outstandingAfterStop.load(), 1u) << "only the frame in OnVideo is still out";
      EXPECT_TRUE(ShownAfterOpening(f.h).empty());
      break;
    }
    case Interrupt::kDropStreams: {
      // The host keeps the even streams: the odd ones' parked frames go back
      // and the even ones play on, all of their frames in order.
      std::vector<int64_t> expected;
      for (int i = 0; i < perStream; ++i)
        for (int s = 0; s < streams; s += 2) expected.push_back(TimeOf(i, s, streams));
      ASSERT_EQ(f.h.Client().SetStreamingControl(Wanted(streams, 2)), kOk);
      const uint64_t kept = (uint64_t(streams) + 1) / 2;
      EXPECT_LE(f.Impl().GetPendingCount(), kept * kSlot + (c.threads - kept));
      f.h.TheValve().Open();
      ASSERT_TRUE(f.h.Observer().WaitForCount(Call::kVideo, 1 + expected.size()));
      EXPECT_EQ(ShownAfterOpening(f.h), expected);
      break;
    }
  }
  f.h.Client().Stop();
  EXPECT_TRUE(f.h.Ledger().ExpectNoneOutstanding());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FullSlotInterrupt,
    ::testing::Values(InterruptCase{"flush_two_threads", 2, Interrupt::kFlush},
                      InterruptCase{"flush_eight_threads", 8, Interrupt::kFlush},
                      InterruptCase{"stop_three_threads", 3, Interrupt::kStop},
                      InterruptCase{"stop_eight_threads", 8, Interrupt::kStop},
                      InterruptCase{"backward_two_threads", 2, Interrupt::kBackward},
                      InterruptCase{"backward_three_threads", 3, Interrupt::kBackward},
                      InterruptCase{"drop_streams_three_threads", 3, Interrupt::kDropStreams},
                      InterruptCase{"drop_streams_eight_threads", 8, Interrupt::kDropStreams}),
    [](const auto& info) { return info.param.name; });

// The media thread woken from its slot wait by a Stop, held there while
// another host thread starts the client again before the thread looks at
// its slot once more. Slot waits begun and the thread's wake-up held.
std::atomic<int> slotWaitsBegun{0};
std::atomic<Valve*> holdWokenOnce{nullptr};
void HoldFirstWakeUp(bool begins) {
  if (begins) {
    slotWaitsBegun.fetch_add(1);
    return;
  }
  if (Valve* v = holdWokenOnce.exchange(nullptr)) v->Pass();
}

// A Stop wakes a media thread waiting for its stream's full slot; a Start
// from another host thread comes before that thread has looked at its slot
// again. The thread was stopped all the same: it gives its frame back and
// ends, rather than waiting again for a slot that the presentation thread
// being stopped never frees (the Stop would wait for it for good).
TEST(DeepSlots, AThreadWokenByAStopEndsThoughTheClientIsStartedAgain) {
  ClientHarness h;
  ASSERT_TRUE(h.Begin(2, ClientHarness::AllStreams(1, 100000000)));
  ASSERT_EQ(h.Client().SetSpeed(0), kOk);
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo) h.TheValve().Pass();
  });
  slotWaitsBegun.store(0);
  SetSlotWaitNoticeForTesting(&HoldFirstWakeUp);
  const StreamId s = StreamOf(0);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kOpeningStream, kOpening)), kOk);
  ASSERT_TRUE(h.TheValve().WaitHeld());
  for (int i = 0; i < kSlot + 3; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(s, 1000 + 10 * i)), kOk);
  ASSERT_TRUE(WaitFor([] { return slotWaitsBegun.load() == 1; }));
  Valve woken;
  holdWokenOnce.store(&woken);
  const uint64_t releasedBefore = h.Ledger().ReleaseCount();
  std::thread stopper([&] { h.Client().Stop(); });
  ASSERT_TRUE(woken.WaitHeld());
  ASSERT_EQ(h.Client().Start(), kOk);
  woken.Open();
  // Stopped: the frame in hand goes back, and no new slot wait begins.
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().ReleaseCount() > releasedBefore || slotWaitsBegun.load() > 1; }));
  EXPECT_EQ(slotWaitsBegun.load(), 1);
  h.TheValve().Open();
  stopper.join();
  SetSlotWaitNoticeForTesting(nullptr);
  h.Client().Stop();
  EXPECT_TRUE(h.Ledger().ExpectNoneOutstanding());
}

}  // namespace
}  // namespace Tamrel
