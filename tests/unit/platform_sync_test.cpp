// The threading primitives every worker loop stands on: manual-reset events,
// WaitForMultipleObjects over a stop and a work event, Thread with its stop
// event and ids, and the recursive critical section.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Cs.h"
#include "CsLocker.h"
#include "Event.h"
#include "Thread.h"
#include "ThreadAnnotations.h"
#include "ThreadHandler.h"
#include "Waits.h"
#include "WaitFor.h"

namespace Tamrel {
namespace {

using Test::WaitFor;
using Clock = std::chrono::steady_clock;

int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// ---------------------------------------------------------------- Event

TEST(Event, ManualResetStaysSignalledUntilReset) {
  Event e;
  ASSERT_EQ(e.Create(1, 0, nullptr), 1);
  EXPECT_FALSE(e.IsSignalled());
  EXPECT_EQ(e.Wait(0), kWaitTimeout);
  e.Set();
  // Waiting does not consume the signal.
  EXPECT_EQ(e.Wait(0), 0u);
  EXPECT_EQ(e.Wait(0), 0u);
  EXPECT_EQ(e.Wait(kInfinite), 0u);
  EXPECT_TRUE(e.IsSignalled());
  e.Reset();
  EXPECT_FALSE(e.IsSignalled());
  EXPECT_EQ(e.Wait(0), kWaitTimeout);
}

TEST(Event, InitialStateAndCreatingTwiceKeepsTheEvent) {
  Event e;
  e.Create(1, 1, nullptr);
  EXPECT_EQ(e.Wait(0), 0u);
  const EventHandle before = e.GetHandle();
  e.Create(1, 0, nullptr);
  EXPECT_EQ(e.GetHandle(), before);
  EXPECT_TRUE(e.IsSignalled());
}

TEST(Event, WaitTimesOutAfterItsLimit) {
  Event e;
  e.Create(1, 0, nullptr);
  const auto start = Clock::now();
  EXPECT_EQ(e.Wait(30), kWaitTimeout);
  EXPECT_GE(ElapsedMs(start), 30);
}

TEST(Event, NeverCreatedOrClosedIsSafeToUse) {
  Event never;
  never.Set();
  never.Reset();
  EXPECT_EQ(never.Wait(0), kWaitFailed);
  EXPECT_EQ(never.GetHandle(), nullptr);
  EXPECT_FALSE(never.IsSignalled());

  Event closed;
  closed.Create(1, 1, nullptr);
  closed.Close();
  closed.Set();
  closed.Reset();
  closed.Close();
  EXPECT_EQ(closed.Wait(0), kWaitFailed);
  EXPECT_EQ(closed.Wait(kInfinite), kWaitFailed);
  EXPECT_EQ(closed.GetHandle(), nullptr);

  // A closed event can be created anew.
  closed.Create(1, 0, nullptr);
  closed.Set();
  EXPECT_EQ(closed.Wait(0), 0u);
}

TEST(Event, HandleTakenBeforeCloseStaysValidAndNeverFiresAgain) {
  Event e;
  e.Create(1, 0, nullptr);
  const EventHandle handle = e.GetHandle();
  e.Close();
  e.Set();  // reaches nothing: the event is gone
  EXPECT_EQ(WaitForMultipleObjects(1, &handle, false, 0), kWaitTimeout);

  // A handle of an event signalled before Close keeps that state.
  Event signalled;
  signalled.Create(1, 1, nullptr);
  const EventHandle kept = signalled.GetHandle();
  signalled.Close();
  EXPECT_EQ(WaitForMultipleObjects(1, &kept, false, 0), 0u);
}

TEST(Event, WaiterOnAClosedEventsHandleWakesOnlyThroughTheOtherHandle) {
  Event closing, other;
  closing.Create(1, 0, nullptr);
  other.Create(1, 0, nullptr);
  const EventHandle handles[2] = {closing.GetHandle(), other.GetHandle()};
  std::atomic<uint32_t> result{1234};
  std::thread waiter([&] { result.store(WaitForMultipleObjects(2, handles, false, kInfinite)); });
  closing.Close();
  closing.Set();
  other.Set();
  ASSERT_TRUE(WaitFor([&] { return result.load() != 1234; }));
  waiter.join();
  EXPECT_EQ(result.load(), 1u);
}

// ------------------------------------------------- WaitForMultipleObjects

// One manual-reset event for each entry of set, signalled where it is true,
// and their handles in the same order.
void MakeEvents(const std::vector<bool>& set, std::vector<std::unique_ptr<Event>>& events,
                std::vector<EventHandle>& handles) {
  for (bool s : set) {
    events.push_back(std::make_unique<Event>());
    events.back()->Create(1, 0, nullptr);
    if (s) events.back()->Set();
    handles.push_back(events.back()->GetHandle());
  }
}

TEST(WaitForMultipleObjects, FirstSignalledHandleInArrayOrderWins) {
  struct Case {
    std::vector<bool> set;
    uint32_t expected;
  } cases[] = {
      {{true, true}, 0},          // stop and work both set: stop wins
      {{false, true}, 1},         // work only
      {{true, false}, 0},         // stop only
      {{false, true, true}, 1},
      {{false, false, true}, 2},
      {{false, false, false}, kWaitTimeout},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Event>> events;
    std::vector<EventHandle> handles;
    MakeEvents(c.set, events, handles);
    EXPECT_EQ(WaitForMultipleObjects(uint32_t(handles.size()), handles.data(), false, 0), c.expected)
        << "case with " << handles.size() << " handles";
    // Waiting left every event as it was (manual reset).
    for (size_t i = 0; i < c.set.size(); ++i) EXPECT_EQ(events[i]->IsSignalled(), c.set[i]);
  }
}

TEST(WaitForMultipleObjects, WakesOnSetFromAnotherThread) {
  Event stop, work;
  stop.Create(1, 0, nullptr);
  work.Create(1, 0, nullptr);
  const EventHandle handles[2] = {stop.GetHandle(), work.GetHandle()};
  std::atomic<uint32_t> result{1234};
  std::thread waiter([&] { result.store(WaitForMultipleObjects(2, handles, false, kInfinite)); });
  work.Set();
  EXPECT_TRUE(WaitFor([&] { return result.load() == 1; }));
  waiter.join();
}

TEST(WaitForMultipleObjects, TimesOutWhenNothingIsSet) {
  Event a, b;
  a.Create(1, 0, nullptr);
  b.Create(1, 0, nullptr);
  const EventHandle handles[2] = {a.GetHandle(), b.GetHandle()};
  const auto start = Clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, handles, false, 25), kWaitTimeout);
  EXPECT_GE(ElapsedMs(start), 25);
}

// PollThenWait looks before it sleeps: what is set already, or set while
// it looks, wins at once in array order; nothing set waits out the time.
TEST(PollThenWait, FirstSignalledHandleWinsWithOrWithoutALook) {
  struct Case {
    int64_t pollUs;
    std::vector<bool> set;
    uint32_t expected;
  } cases[] = {
      {0, {false, true}, 1},   {30, {false, true}, 1},  {30, {true, true}, 0},
      {0, {false, false}, kWaitTimeout}, {30, {false, false}, kWaitTimeout},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Event>> events;
    std::vector<EventHandle> handles;
    MakeEvents(c.set, events, handles);
    const auto start = Clock::now();
    EXPECT_EQ(PollThenWait(uint32_t(handles.size()), handles.data(), c.pollUs, 20), c.expected)
        << "poll " << c.pollUs << " us";
    if (c.expected == kWaitTimeout) EXPECT_GE(ElapsedMs(start), 20) << "poll " << c.pollUs << " us";
  }
  const EventHandle none[1] = {nullptr};
  EXPECT_EQ(PollThenWait(1, none, 30, 0), kWaitFailed);
}

// Work set while the thread looks is found by the look, which then ends at
// once rather than when its time is up; work set after a short look ended
// wakes the sleeping thread.
TEST(PollThenWait, SetFromAnotherThreadEndsTheLookOrTheSleep) {
  for (int64_t pollUs : {int64_t(60'000'000), int64_t(30)}) {
    Event stop, work;
    stop.Create(1, 0, nullptr);
    work.Create(1, 0, nullptr);
    const EventHandle handles[2] = {stop.GetHandle(), work.GetHandle()};
    std::atomic<uint32_t> result{1234};
    const auto start = Clock::now();
    std::thread waiter([&] { result.store(PollThenWait(2, handles, pollUs, kInfinite)); });
    work.Set();
    EXPECT_TRUE(WaitFor([&] { return result.load() == 1; })) << "poll " << pollUs << " us";
    waiter.join();
    EXPECT_LT(ElapsedMs(start), 30'000) << "the look ran out its time";
  }
}

// The library's timed wait: by default the real one (a set handle wins at
// once, nothing set waits out the time, no handles just waits); a
// replacement gets every call until it is taken out again.
TEST(WaitMicros, WaitsForRealUnlessReplaced) {
  Event a, b;
  a.Create(1, 0, nullptr);
  b.Create(1, 1, nullptr);
  const EventHandle handles[2] = {a.GetHandle(), b.GetHandle()};
  auto start = Clock::now();
  EXPECT_EQ(WaitMicros(2, handles, 5'000'000), 1u);
  EXPECT_LT(ElapsedMs(start), 2500);
  b.Reset();
  start = Clock::now();
  EXPECT_EQ(WaitMicros(2, handles, 20'000), kWaitTimeout);
  EXPECT_GE(ElapsedMs(start), 20);
  start = Clock::now();
  EXPECT_EQ(WaitMicros(0, nullptr, 20'000), kWaitTimeout);
  EXPECT_GE(ElapsedMs(start), 20);

  static std::atomic<int64_t> asked{0};
  SetWaitSourceForTesting([](uint32_t count, const EventHandle*, int64_t us) -> uint32_t {
    asked.store(us + count);
    return 7;
  });
  start = Clock::now();
  EXPECT_EQ(WaitMicros(2, handles, 60'000'000), 7u);
  EXPECT_EQ(asked.load(), 60'000'002);
  EXPECT_LT(ElapsedMs(start), 2500);
  SetWaitSourceForTesting(nullptr);
  EXPECT_EQ(WaitMicros(2, handles, 0), kWaitTimeout) << "the real wait again";
}

TEST(WaitForMultipleObjects, BadArgumentsFail) {
  Event a;
  a.Create(1, 1, nullptr);
  const EventHandle good[1] = {a.GetHandle()};
  const EventHandle withNull[2] = {a.GetHandle(), nullptr};
  EXPECT_EQ(WaitForMultipleObjects(0, good, false, 0), kWaitFailed);
  EXPECT_EQ(WaitForMultipleObjects(1, nullptr, false, 0), kWaitFailed);
  EXPECT_EQ(WaitForMultipleObjects(2, withNull, false, 0), kWaitFailed);
  EXPECT_EQ(WaitForMultipleObjects(1, good, true, 0), kWaitFailed);
}

// A waiter woken by an event that was reset again before it looked finds
// nothing signalled and goes back to waiting: it reports neither a timeout
// nor a handle that is not set. A waiter that looks while the pulse is still
// set rightly reports it, so each round gives one pulse and accepts either
// outcome; some rounds must end by the real event. How many depends on when
// the scheduler runs the woken waiter: on a loaded machine it often gets a
// core before the pulse is reset, so half of the rounds or more may rightly
// report the pulse.
TEST(WaitForMultipleObjects, PulseResetBeforeTheWaiterLooksLoopsBack) {
  int loopedBack = 0, rounds = 0;
  for (uint32_t timeout : {kInfinite, 60000u}) {
    for (int round = 0; round < 20; ++round, ++rounds) {
      Event pulsed, real;
      pulsed.Create(1, 0, nullptr);
      real.Create(1, 0, nullptr);
      const EventHandle handles[2] = {pulsed.GetHandle(), real.GetHandle()};
      std::atomic<bool> waiting{false};
      std::atomic<uint32_t> result{1234};
      std::thread waiter([&] {
        waiting.store(true);
        result.store(WaitForMultipleObjects(2, handles, false, timeout));
      });
      ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));
      for (int i = 0; i < 100; ++i) std::this_thread::yield();  // let it get to its wait
      pulsed.Set();
      pulsed.Reset();
      for (int i = 0; i < 100; ++i) std::this_thread::yield();  // let a woken waiter look
      const bool stillWaiting = result.load() == 1234;
      real.Set();
      ASSERT_TRUE(WaitFor([&] { return result.load() != 1234; }));
      waiter.join();
      if (stillWaiting) {
        // Most often the real event. The pulse only when the waiter looked
        // while it was set and then lost the processor before it reported
        // (a busy machine, or Wine's slower thread switches).
        EXPECT_TRUE(result.load() == 1u || result.load() == 0u) << "reported " << result.load();
        if (result.load() == 1u) ++loopedBack;
      } else {
        EXPECT_EQ(result.load(), 0u) << "woke for a pulse and reported " << result.load();
      }
    }
  }
  EXPECT_GT(loopedBack, 0) << "of " << rounds << " rounds";
}

// The hand-over every worker loop makes: the worker resets its event, looks
// for work, and sleeps; the other side adds work, then sets the event. A set
// that falls between the worker's look and its sleep must still wake it,
// whether it sleeps at once or looks for a while first, and whether the
// event was set or clear when the work came. Each burst ends with a wait for
// the worker to have taken everything (the next burst then comes as the
// worker goes back to sleep): a lost wake-up leaves it asleep with work
// waiting.
TEST(Event, NoWakeUpIsLostBetweenTheWorkersLookAndItsSleep) {
  for (int64_t pollUs : {int64_t(0), int64_t(30)}) {
    Event stop, work;
    stop.Create(1, 0, nullptr);
    work.Create(1, 0, nullptr);
    const EventHandle handles[2] = {stop.GetHandle(), work.GetHandle()};
    std::atomic<uint64_t> produced{0};
    std::atomic<uint64_t> consumed{0};
    std::thread worker([&] {
      for (;;) {
        ResetEvent(handles[1]);
        while (consumed.load() < produced.load()) consumed.fetch_add(1);
        if (PollThenWait(2, handles, pollUs, kInfinite) == 0) return;
      }
    });
    int lostAt = -1;
    for (int burst = 0; burst < 3000 && lostAt < 0; ++burst) {
      for (int i = 0; i <= burst % 3; ++i) {
        produced.fetch_add(1);
        SetEvent(handles[1]);
      }
      // Looked for without sleeping, so that the next burst comes while the
      // worker is on its way to sleep.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (consumed.load() != produced.load() && Clock::now() < deadline) std::this_thread::yield();
      if (consumed.load() != produced.load()) lostAt = burst;
      // The next burst comes after 0 to 24 us: at every point of the
      // worker's way from its look to its sleep.
      const auto next = Clock::now() + std::chrono::microseconds((burst * 7919) % 25);
      while (Clock::now() < next) {
      }
    }
    SetEvent(handles[0]);
    worker.join();
    EXPECT_EQ(lostAt, -1) << "poll " << pollUs << " us: the worker slept with work waiting";
  }
}

// ---------------------------------------------------------------- Thread

// Runs until a stop is requested; records what the run saw.
class LoopHandler : public ThreadHandler {
 public:
  int OnThreadHandlerRun(Thread& thread) override {
    runIds.push(Thread::GetCurThreadId(), thread.GetThreadId());
    runs.fetch_add(1);
    while (!thread.IsStopThread(1)) {
    }
    stopsSeen.fetch_add(1);
    return 0;
  }

  struct Ids {
    std::mutex mutex;
    std::vector<uint64_t> current, reported;  // guarded by mutex
    void push(uint64_t c, uint64_t r) {
      std::lock_guard<std::mutex> hold(mutex);
      current.push_back(c);
      reported.push_back(r);
    }
  } runIds;
  std::atomic<int> runs{0};
  std::atomic<int> stopsSeen{0};
};

TEST(Thread, StartsAndStopsWithNoLimit) {
  LoopHandler handler;
  Thread thread;
  EXPECT_EQ(thread.IsThreadRunning(), 0);
  thread.SetThreadHandler(&handler);
  ASSERT_EQ(thread.StartThread(0), 0);
  EXPECT_EQ(thread.IsThreadRunning(), 1);
  ASSERT_TRUE(WaitFor([&] { return handler.runs.load() == 1; }));
  EXPECT_EQ(thread.IsStopThread(1), 0);
  // Starting a running thread changes nothing.
  EXPECT_EQ(thread.StartThread(0), 0);

  EXPECT_EQ(thread.StopThread(-1), 0);
  EXPECT_EQ(thread.IsThreadRunning(), 0);
  EXPECT_EQ(handler.stopsSeen.load(), 1);
  EXPECT_EQ(handler.runs.load(), 1);
  EXPECT_NE(thread.IsStopThread(1), 0);
  const EventHandle stopEvent = thread.GetStopThreadEvent();
  EXPECT_EQ(WaitForMultipleObjects(1, &stopEvent, false, 0), 0u);
  // Stopping again, or a thread that never ran, is harmless.
  EXPECT_EQ(thread.StopThread(-1), 0);
  Thread idle;
  EXPECT_EQ(idle.StopThread(-1), 0);
  EXPECT_EQ(idle.StopThread(1), 0);
}

TEST(Thread, StartNeedsAHandlerThatAgrees) {
  struct Declining : ThreadHandler {
    int OnThreadHandlerPreStart(Thread&) override { return 0; }
    int OnThreadHandlerRun(Thread&) override {
      ran.store(true);
      return 0;
    }
    std::atomic<bool> ran{false};
  } declining;
  Thread noHandler;
  EXPECT_EQ(noHandler.StartThread(0), 1);
  EXPECT_EQ(noHandler.IsThreadRunning(), 0);
  Thread thread;
  thread.SetThreadHandler(&declining);
  EXPECT_EQ(thread.StartThread(0), 1);
  EXPECT_EQ(thread.IsThreadRunning(), 0);
  EXPECT_EQ(thread.StopThread(-1), 0);
  EXPECT_FALSE(declining.ran.load());
}

// A run that does not look at its stop event: a stop with a limit of 1 ms
// reports that the thread still runs; the stop without limit waits for it.
TEST(Thread, StopWithALimitReportsARunThatGoesOn) {
  struct Gated : ThreadHandler {
    int OnThreadHandlerRun(Thread&) override {
      entered.store(true);
      while (!open.load()) std::this_thread::yield();
      return 0;
    }
    std::atomic<bool> entered{false}, open{false};
  } gated;
  Thread thread;
  thread.SetThreadHandler(&gated);
  ASSERT_EQ(thread.StartThread(0), 0);
  ASSERT_TRUE(WaitFor([&] { return gated.entered.load(); }));
  EXPECT_EQ(thread.StopThread(1), 1);
  EXPECT_EQ(thread.IsThreadRunning(), 1);
  gated.open.store(true);
  EXPECT_EQ(thread.StopThread(-1), 0);
  EXPECT_EQ(thread.IsThreadRunning(), 0);
}

TEST(Thread, StopFromInsideTheRunOnlySignals) {
  struct SelfStopping : ThreadHandler {
    int OnThreadHandlerRun(Thread& thread) override {
      stopResult.store(thread.StopThread(-1));  // must not wait for itself
      stopSeen.store(thread.IsStopThread(0));
      return 0;
    }
    std::atomic<int> stopResult{-5}, stopSeen{-5};
  } handler;
  Thread thread;
  thread.SetThreadHandler(&handler);
  ASSERT_EQ(thread.StartThread(0), 0);
  ASSERT_TRUE(WaitFor([&] { return thread.IsThreadRunning() == 0; }));
  EXPECT_EQ(handler.stopResult.load(), 1);  // the thread still ran when it asked
  EXPECT_NE(handler.stopSeen.load(), 0);
  EXPECT_EQ(thread.StopThread(-1), 0);
}

TEST(Thread, RestartsAfterItsRunEndedWithTheStopCleared) {
  struct Counting : ThreadHandler {
    int OnThreadHandlerRun(Thread& thread) override {
      std::lock_guard<std::mutex> hold(mutex);
      ids.push_back(Thread::GetCurThreadId());
      stopAtStart.push_back(thread.IsStopThread(0));
      return 0;
    }
    std::mutex mutex;
    std::vector<uint64_t> ids;       // guarded by mutex
    std::vector<int> stopAtStart;    // guarded by mutex
    size_t Runs() {
      std::lock_guard<std::mutex> hold(mutex);
      return ids.size();
    }
  } handler;
  Thread thread;
  thread.SetThreadHandler(&handler);
  ASSERT_EQ(thread.StartThread(0), 0);
  ASSERT_TRUE(WaitFor([&] { return handler.Runs() == 1 && thread.IsThreadRunning() == 0; }));
  EXPECT_EQ(thread.StopThread(-1), 0);  // leaves the stop event set

  ASSERT_EQ(thread.StartThread(0), 0);
  // The id is the new run's as soon as the start returns.
  const uint64_t reported = thread.GetThreadId();
  ASSERT_TRUE(WaitFor([&] { return handler.Runs() == 2 && thread.IsThreadRunning() == 0; }));
  std::lock_guard<std::mutex> hold(handler.mutex);
  EXPECT_NE(handler.ids[0], handler.ids[1]);
  EXPECT_EQ(reported, handler.ids[1]);
  EXPECT_EQ(handler.stopAtStart[0], 0);
  EXPECT_EQ(handler.stopAtStart[1], 0);  // the restart cleared the earlier stop
}

TEST(Thread, IdsAreDistinctPerThreadAndNeverZero) {
  LoopHandler first, second;
  Thread a, b;
  EXPECT_EQ(a.GetThreadId(), 0u);
  a.SetThreadHandler(&first);
  b.SetThreadHandler(&second);
  ASSERT_EQ(a.StartThread(0), 0);
  const uint64_t idA = a.GetThreadId();
  ASSERT_EQ(b.StartThread(0), 0);
  const uint64_t idB = b.GetThreadId();
  ASSERT_TRUE(WaitFor([&] { return first.runs.load() == 1 && second.runs.load() == 1; }));
  const uint64_t self = Thread::GetCurThreadId();
  EXPECT_NE(self, 0u);
  EXPECT_EQ(Thread::GetCurThreadId(), self);
  {
    std::lock_guard<std::mutex> holdA(first.runIds.mutex);
    std::lock_guard<std::mutex> holdB(second.runIds.mutex);
    const uint64_t inA = first.runIds.current[0], inB = second.runIds.current[0];
    EXPECT_NE(inA, 0u);
    EXPECT_NE(inB, 0u);
    EXPECT_NE(inA, inB);
    EXPECT_NE(inA, self);
    EXPECT_NE(inB, self);
    // What the Thread reports, inside and outside the run, is the run's id.
    EXPECT_EQ(first.runIds.reported[0], inA);
    EXPECT_EQ(second.runIds.reported[0], inB);
    EXPECT_EQ(idA, inA);
    EXPECT_EQ(idB, inB);
  }
  EXPECT_TRUE(a == a);
  EXPECT_FALSE(a == b);
  a.StopThread(-1);
  b.StopThread(-1);
}

// A start and a stop of one Thread racing from two threads: whichever comes
// first, the stop never waits for a run that missed its request.
TEST(Thread, StopRacingAStartNeverHangs) {
  LoopHandler handler;
  for (int round = 0; round < 200; ++round) {
    Thread thread;
    thread.SetThreadHandler(&handler);
    std::atomic<int> ready{0};
    std::atomic<bool> stopped{false};
    std::thread starter([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      thread.StartThread(0);
    });
    std::thread stopper([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      thread.StopThread(-1);
      stopped.store(true);
    });
    starter.join();
    const bool returned = WaitFor([&] { return stopped.load(); }, std::chrono::milliseconds(5000));
    EXPECT_TRUE(returned) << "round " << round << ": the stop waits for a run that never saw it";
    if (!returned) thread.StopThread(1);  // sets the stop event again so that the stopper can finish
    stopper.join();
    thread.StopThread(-1);  // a run started after the stop ends here
    EXPECT_EQ(thread.IsThreadRunning(), 0);
    if (!returned) break;
  }
}

// The run drops the last owner of the object that holds its Thread: the
// Thread is destroyed on its own thread, which must neither join itself nor
// touch the freed object afterwards.
TEST(Thread, DestroyedFromInsideItsOwnRun) {
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<ThreadHandler> owner;  // guarded by mutex
    std::atomic<bool> release{false};
    std::atomic<bool> dropped{false};
  };
  struct Owner : ThreadHandler {
    explicit Owner(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    int OnThreadHandlerRun(Thread&) override {
      std::shared_ptr<Shared> s = shared;  // outlives this object
      while (!s->release.load()) std::this_thread::yield();
      std::shared_ptr<ThreadHandler> last;
      {
        std::lock_guard<std::mutex> hold(s->mutex);
        last.swap(s->owner);
      }
      last.reset();  // destroys this object and its Thread
      s->dropped.store(true);
      return 0;
    }
    std::shared_ptr<Shared> shared;
    Thread thread;
  };

  for (int round = 0; round < 5; ++round) {
    auto shared = std::make_shared<Shared>();
    auto owner = std::make_shared<Owner>(shared);
    owner->thread.SetThreadHandler(owner.get());
    ASSERT_EQ(owner->thread.StartThread(0), 0);
    {
      std::lock_guard<std::mutex> hold(shared->mutex);
      shared->owner = owner;
    }
    owner.reset();
    shared->release.store(true);
    EXPECT_TRUE(WaitFor([&] { return shared->dropped.load(); }));
  }
}

// ------------------------------------------------------------ Cs, CsLocker

// Holds cs through `depth` nested lockers and runs body inside the innermost,
// then lets the innermost `release` of them end before running after. The
// analysis rightly flags re-locking a held section elsewhere; here the
// re-locking is the behaviour under test.
void WithNestedLockers(const Cs& cs, int depth, const std::function<void()>& body) NO_THREAD_SAFETY_ANALYSIS {
  CsLocker hold(cs);
  if (depth > 1) WithNestedLockers(cs, depth - 1, body);
  else body();
}

TEST(Cs, ReentersOnTheHoldingThread) {
  Cs cs;
  int reached = 0;
  WithNestedLockers(cs, 3, [&] { ++reached; });
  EXPECT_EQ(reached, 1);
  // Free again once every locker has ended: another thread gets it.
  std::atomic<bool> taken{false};
  std::thread other([&] {
    CsLocker hold(cs);
    taken.store(true);
  });
  EXPECT_TRUE(WaitFor([&] { return taken.load(); }));
  other.join();
}

TEST(Cs, HeldUntilEveryLockerOfTheThreadHasEnded) {
  Cs cs;
  bool outerReleased = false;  // written by this thread while it holds cs, read by the other under cs
  bool sawReleased = false;
  std::atomic<bool> trying{false}, taken{false};
  std::thread other;
  {
    CsLocker outer(cs);
    WithNestedLockers(cs, 2, [] {});
    // Only the inner lockers have ended: the section is still this thread's.
    other = std::thread([&] {
      trying.store(true);
      CsLocker hold(cs);
      sawReleased = outerReleased;
      taken.store(true);
    });
    EXPECT_TRUE(WaitFor([&] { return trying.load(); }));
    EXPECT_FALSE(WaitFor([&] { return taken.load(); }, std::chrono::milliseconds(50)));
    outerReleased = true;
  }
  EXPECT_TRUE(WaitFor([&] { return taken.load(); }));
  other.join();
  EXPECT_TRUE(sawReleased);
}

TEST(Cs, ExcludesOtherThreads) {
  Cs cs;
  int64_t counter = 0;  // plain: only the section protects it
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i)
        WithNestedLockers(cs, 2, [&] {
          const int64_t seen = counter;
          counter = seen + 1;
        });
    });
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(counter, int64_t(kThreads) * kRounds);
}

}  // namespace
}  // namespace Tamrel
