#include "Clock.h"

#include <atomic>
#include <chrono>

namespace Tamrel {

namespace {
std::atomic<TimeSource> timeSource{nullptr};
}

int64_t GetCurTimeMicros() {
  if (TimeSource source = timeSource.load(std::memory_order_acquire)) return source();
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // Keep clear of 0, which the pacing code reads as "no reading".
  return us + 1000 * 1000;
}

int64_t GetWallMicros() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

int64_t GetCurTime() {
  const int64_t us = GetCurTimeMicros();
  // Rounded down, also for a (fake) reading below 0.
  return us >= 0 ? us / 1000 : -((-us + 999) / 1000);
}

void SetTimeSourceForTesting(TimeSource source) { timeSource.store(source, std::memory_order_release); }

}  // namespace Tamrel
