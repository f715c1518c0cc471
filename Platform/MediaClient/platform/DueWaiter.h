// DueWaiter: waits out a time limit so that it ends close to the deadline
// rather than when the system gets round to waking the thread.
//
// A timed wait on a condition variable ends late by the system's wake-up
// latency: on a loaded or virtual machine a tenth of a millisecond and more
// at the median. A pacer that waits the full time is therefore late at every
// frame. DueWaiter learns the latency of its thread's timed waits, sleeps
// until that much before the deadline and finishes the last stretch, at most
// kSpinUs, by looking at the clock and the handles in a loop. It does not
// give the processor away there: on a loaded machine a thread that yields
// may not run again for a whole time slice. Longer stretches are always
// slept, so the processor time it adds is at most kSpinUs per wait.
//
// The latency it keeps is a running median of how late its timed waits
// woke (each wake moves it a bounded step towards the new reading), so one
// stall does not make later waits end early by much, and a machine that
// wakes on time keeps it near 0: the first wait, and every wait of a thread
// whose waits end on time, is one timed wait of the whole limit (unless the
// limit is kSpinUs or less: that is all final stretch).
//
// The clock, the timed wait and the pause of the final loop are parameters, so that tests can
// script a wake-up latency on a fake clock.
//
// Threads and locks: none. One DueWaiter belongs to one thread (WaitMicros
// keeps one per thread); it is never shared.
#pragma once

#include <cstdint>

#include "Event.h"

namespace Tamrel {

class DueWaiter {
 public:
  // Microseconds of a monotonic clock.
  using Now = int64_t (*)();
  // Waits until one of count handles is signalled or timeoutUs (> 0) has
  // passed, as WaitForMultipleObjectsMicros; count 0 just sleeps the time.
  using TimedWait = uint32_t (*)(uint32_t count, const EventHandle* handles, int64_t timeoutUs);
  // One turn of the final loop's wait (a processor hint, or a fake clock's
  // step in tests).
  using Relax = void (*)();

  // The longest stretch finished in the clock-watching loop instead of
  // asleep.
  static constexpr int64_t kSpinUs = 50;
  // The most a wait is cut short by the learnt latency.
  static constexpr int64_t kMaxEarlyUs = 1000;
  // The largest step one wake moves the learnt latency.
  static constexpr int64_t kMaxStepUs = 25;

  // The system's clock, timed wait and processor hint.
  DueWaiter();
  DueWaiter(Now now, TimedWait timedWait, Relax relax);

  // Waits until one of count handles is signalled or timeoutUs has passed:
  // the index of the first signalled handle in array order, or kWaitTimeout
  // once the deadline has been reached (never before it, by this waiter's
  // clock). A limit of 0 or less only looks at the handles.
  uint32_t Wait(uint32_t count, const EventHandle* handles, int64_t timeoutUs);

  // How much earlier than the deadline the next wait wakes: the wake-up
  // latency learnt so far.
  int64_t Early() const { return early; }

 private:
  // The first signalled handle, or kWaitTimeout.
  static uint32_t Poll(uint32_t count, const EventHandle* handles);
  void Learn(int64_t late);

  Now now;
  TimedWait timedWait;
  Relax relax;
  int64_t early = 0;
};

}  // namespace Tamrel
