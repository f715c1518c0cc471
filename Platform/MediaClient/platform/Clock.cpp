#include "Clock.h"

#include <atomic>
#include <chrono>

namespace Tamrel {

namespace {
std::atomic<TimeSource> timeSource{nullptr};
}

int64_t GetCurTime() {
  if (TimeSource source = timeSource.load(std::memory_order_acquire)) return source();
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // Keep clear of 0, which the pacing code reads as "no reading".
  return ms + 1000;
}

void SetTimeSourceForTesting(TimeSource source) { timeSource.store(source, std::memory_order_release); }

}  // namespace Tamrel
