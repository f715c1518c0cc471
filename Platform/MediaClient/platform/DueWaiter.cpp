#include "DueWaiter.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Clock.h"

namespace Tamrel {

namespace {

uint32_t SystemTimedWait(uint32_t count, const EventHandle* handles, int64_t timeoutUs) {
  if (count == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(timeoutUs));
    return kWaitTimeout;
  }
  return WaitForMultipleObjectsMicros(count, handles, false, timeoutUs);
}

// Tells the processor that this is a wait loop, where it has such a hint.
void SystemRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

DueWaiter::DueWaiter() : DueWaiter(&GetWallMicros, &SystemTimedWait, &SystemRelax) {}

DueWaiter::DueWaiter(Now now, TimedWait timedWait, Relax relax) : now(now), timedWait(timedWait), relax(relax) {}

uint32_t DueWaiter::Poll(uint32_t count, const EventHandle* handles) {
  if (count == 0) return kWaitTimeout;
  return WaitForMultipleObjectsMicros(count, handles, false, 0);
}

uint32_t DueWaiter::Wait(uint32_t count, const EventHandle* handles, int64_t timeoutUs) {
  // A handle set already (or bad arguments) answers without a wait.
  const uint32_t first = Poll(count, handles);
  if (first != kWaitTimeout || timeoutUs <= 0) return first;
  const int64_t deadline = now() + timeoutUs;
  for (;;) {
    const int64_t left = deadline - now();
    if (left <= 0) return kWaitTimeout;
    if (left <= kSpinUs) {
      // The last stretch: shorter than a wake-up takes, so it is not slept.
      for (;;) {
        const uint32_t woken = Poll(count, handles);
        if (woken != kWaitTimeout) return woken;
        if (now() >= deadline) return kWaitTimeout;
        relax();
      }
    }
    // Wake the learnt latency early; when that is all that is left, the
    // shortest sleep ends the least late.
    const int64_t sleep = std::max<int64_t>(left - early, 1);
    const int64_t asleep = now();
    const uint32_t woken = timedWait(count, handles, sleep);
    if (woken != kWaitTimeout) return woken;
    Learn(now() - (asleep + sleep));
  }
}

void DueWaiter::Learn(int64_t late) {
  // A bounded step towards each reading: small differences are followed in
  // proportion, large ones (a stall, a burst of load) by at most kMaxStepUs,
  // so the value settles near the median of the readings.
  const int64_t diff = std::clamp<int64_t>(late, 0, kMaxEarlyUs) - early;
  int64_t step = std::clamp<int64_t>(diff / 4, -kMaxStepUs, kMaxStepUs);
  if (step == 0 && diff != 0) step = diff > 0 ? 1 : -1;
  early = std::clamp<int64_t>(early + step, 0, kMaxEarlyUs);
}

}  // namespace Tamrel
