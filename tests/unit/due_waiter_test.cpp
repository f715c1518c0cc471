// DueWaiter on a scripted machine: a fake clock whose timed waits wake a
// given latency after their limit, and whose final-loop turns each take one
// microsecond. What is checked is what a pacer relies on: a wait never ends
// before its deadline, ends at it once the latency is learnt, spins no more
// than kSpinUs, and on a machine that wakes on time is one timed wait of the
// whole limit (as the fake waits of the pacing tests see it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "DueWaiter.h"
#include "Event.h"

namespace Tamrel {
namespace {

// The scripted machine. One test at a time uses it.
struct Machine {
  int64_t clock = 1'000'000;
  std::function<int64_t()> latency = [] { return int64_t(0); };
  std::vector<int64_t> asked;  // the limit of every timed wait
  int64_t turns = 0;           // final-loop turns
  // Set during the timed wait that is numbered so (from 1), which then
  // reports handle 0 as woken, or at the final loop's turn numbered so.
  size_t setInWait = 0;
  int64_t setAtTurn = 0;
  Event* toSet = nullptr;
};
Machine machine;

int64_t FakeNow() { return machine.clock; }

uint32_t FakeTimedWait(uint32_t, const EventHandle*, int64_t timeoutUs) {
  machine.asked.push_back(timeoutUs);
  if (machine.setInWait == machine.asked.size()) {
    machine.clock += timeoutUs / 2;
    machine.toSet->Set();
    return 0;
  }
  machine.clock += timeoutUs + machine.latency();
  return kWaitTimeout;
}

void FakeRelax() {
  ++machine.turns;
  ++machine.clock;
  if (machine.setAtTurn != 0 && machine.turns == machine.setAtTurn) machine.toSet->Set();
}

class DueWaiterTest : public ::testing::Test {
 protected:
  void SetUp() override { machine = Machine(); }
  DueWaiter waiter{&FakeNow, &FakeTimedWait, &FakeRelax};
};

// One wait of timeoutUs with no handle set: how late it ended, how many
// timed waits and final-loop turns it took.
struct Outcome {
  int64_t late;
  size_t timedWaits;
  int64_t turns;
};
Outcome WaitOnce(DueWaiter& waiter, int64_t timeoutUs) {
  const int64_t deadline = machine.clock + timeoutUs;
  const size_t waitsBefore = machine.asked.size();
  const int64_t turnsBefore = machine.turns;
  EXPECT_EQ(waiter.Wait(0, nullptr, timeoutUs), kWaitTimeout);
  return {machine.clock - deadline, machine.asked.size() - waitsBefore, machine.turns - turnsBefore};
}

// A steady wake-up latency: once learnt, waits end at their deadline (or,
// past what a wait may be cut short by, that much less late), never before
// it, and spin no more than kSpinUs.
TEST_F(DueWaiterTest, SteadyLatencyIsLearntAndWaitsEndOnTime) {
  struct Case {
    int64_t latency;
    int64_t lateOnceLearnt;
  };
  const Case cases[] = {
      {0, 0},
      {30, 0},
      {150, 0},
      {900, 0},
      {DueWaiter::kMaxEarlyUs + 700, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latency);
    machine = Machine();
    machine.latency = [&] { return c.latency; };
    DueWaiter fresh(&FakeNow, &FakeTimedWait, &FakeRelax);
    for (int i = 0; i < 200; ++i) {
      const Outcome o = WaitOnce(fresh, 10'000);
      ASSERT_GE(o.late, 0) << "wait " << i << " ended before its deadline";
      ASSERT_LE(o.turns, DueWaiter::kSpinUs) << "wait " << i;
      if (i >= 150) {
        EXPECT_EQ(o.late, c.lateOnceLearnt) << "wait " << i;
        EXPECT_EQ(o.timedWaits, 1u) << "wait " << i;
      }
    }
    EXPECT_EQ(fresh.Early(), std::min(c.latency, DueWaiter::kMaxEarlyUs));
  }
}

// A machine that wakes on time (the fake waits of the pacing tests): every
// wait longer than kSpinUs is a single timed wait of the whole limit, with
// no final loop; a shorter one is only the final loop.
TEST_F(DueWaiterTest, OnTimeWakesAreOneWaitOfTheWholeLimit) {
  for (int64_t limit : {int64_t(1), DueWaiter::kSpinUs, DueWaiter::kSpinUs + 1, int64_t(10'000), int64_t(1'000'000)}) {
    SCOPED_TRACE(limit);
    const Outcome o = WaitOnce(waiter, limit);
    EXPECT_EQ(o.late, 0);
    if (limit <= DueWaiter::kSpinUs) {
      EXPECT_EQ(o.timedWaits, 0u);
      EXPECT_EQ(o.turns, limit);
    } else {
      ASSERT_EQ(o.timedWaits, 1u);
      EXPECT_EQ(machine.asked.back(), limit);
      EXPECT_EQ(o.turns, 0);
    }
  }
  EXPECT_EQ(waiter.Early(), 0);
}

// Latency that varies from wake to wake: the learnt value settles between
// the readings; no wait ends early or spins long, and the lateness left is
// at most the spread of the latency.
TEST_F(DueWaiterTest, JitteryLatencyStaysWithinItsSpread) {
  const int64_t readings[] = {120, 180, 140, 200, 100, 160};
  size_t n = 0;
  machine.latency = [&] { return readings[n++ % 6]; };
  for (int i = 0; i < 300; ++i) {
    const Outcome o = WaitOnce(waiter, 10'000);
    ASSERT_GE(o.late, 0);
    ASSERT_LE(o.turns, DueWaiter::kSpinUs);
    if (i >= 100) {
      EXPECT_LE(o.late, 100) << "wait " << i;
    }
  }
  EXPECT_GE(waiter.Early(), 100);
  EXPECT_LE(waiter.Early(), 200);
}

// One stall among steady wakes moves what is learnt by one bounded step:
// the next wait is still on time and spins no more than that step.
TEST_F(DueWaiterTest, OneStallMovesTheEstimateOneStep) {
  bool stall = false;
  machine.latency = [&] { return stall ? int64_t(8'000) : int64_t(150); };
  for (int i = 0; i < 100; ++i) WaitOnce(waiter, 10'000);
  ASSERT_EQ(waiter.Early(), 150);
  stall = true;
  const Outcome stalled = WaitOnce(waiter, 10'000);
  EXPECT_EQ(stalled.late, 8'000 - 150);
  EXPECT_EQ(waiter.Early(), 150 + DueWaiter::kMaxStepUs);
  stall = false;
  const Outcome after = WaitOnce(waiter, 10'000);
  EXPECT_EQ(after.late, 0);
  EXPECT_LE(after.turns, DueWaiter::kMaxStepUs);
}

// The latency falls away (the load is gone): waits woken far too early
// sleep again rather than spin, end on time, and the estimate follows down.
TEST_F(DueWaiterTest, FallingLatencySleepsAgainInsteadOfSpinning) {
  int64_t latency = 800;
  machine.latency = [&] { return latency; };
  for (int i = 0; i < 200; ++i) WaitOnce(waiter, 10'000);
  ASSERT_EQ(waiter.Early(), 800);
  latency = 0;
  for (int i = 0; i < 100; ++i) {
    const Outcome o = WaitOnce(waiter, 10'000);
    ASSERT_EQ(o.late, 0) << "wait " << i;
    ASSERT_LE(o.turns, DueWaiter::kSpinUs) << "wait " << i;
  }
  EXPECT_EQ(waiter.Early(), 0);
}

// Handles: one set already answers at once, one reported by the timed wait
// or set during the final loop ends the wait before its deadline with its
// index; bad arguments fail, and a limit of 0 or less only looks.
TEST_F(DueWaiterTest, HandlesEndTheWaitWithTheirIndex) {
  Event stop, work;
  stop.Create(1, 0, nullptr);
  work.Create(1, 0, nullptr);
  const EventHandle handles[2] = {stop.GetHandle(), work.GetHandle()};

  work.Set();
  EXPECT_EQ(waiter.Wait(2, handles, 10'000), 1u);
  EXPECT_TRUE(machine.asked.empty());
  work.Reset();

  machine.toSet = &stop;
  machine.setInWait = 1;
  int64_t start = machine.clock;
  EXPECT_EQ(waiter.Wait(2, handles, 10'000), 0u);
  EXPECT_LT(machine.clock, start + 10'000);
  stop.Reset();

  // A learnt latency leaves a final loop; the handle is set on its tenth turn.
  machine = Machine();
  machine.latency = [] { return int64_t(100); };
  for (int i = 0; i < 100; ++i) WaitOnce(waiter, 10'000);
  machine.latency = [] { return int64_t(60); };  // wakes 40 us early
  machine.toSet = &work;
  machine.setAtTurn = machine.turns + 10;
  start = machine.clock;
  EXPECT_EQ(waiter.Wait(2, handles, 10'000), 1u);
  EXPECT_LT(machine.clock, start + 10'000);
  work.Reset();

  const EventHandle withNull[2] = {stop.GetHandle(), nullptr};
  EXPECT_EQ(waiter.Wait(2, withNull, 10'000), kWaitFailed);
  const size_t waitsBefore = machine.asked.size();
  EXPECT_EQ(waiter.Wait(2, handles, 0), kWaitTimeout);
  EXPECT_EQ(waiter.Wait(0, nullptr, -5), kWaitTimeout);
  EXPECT_EQ(machine.asked.size(), waitsBefore);
}

}  // namespace
}  // namespace Tamrel
