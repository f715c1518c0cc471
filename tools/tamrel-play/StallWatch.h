// StallWatch: tells a player's control loop when continuous play has
// stalled: neither a frame delivered nor a sample pushed (or refused) for
// longer than a limit. Any movement of either count starts the limit again.
//
// Used by the control thread only.
#pragma once

#include <chrono>
#include <cstdint>

namespace Tamrel {

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts from 0 at `start`.
  StallWatch(Clock::duration limit, Clock::time_point start) : limit(limit), lastChange(start) {}

  // Notes the counts as seen at `now`; true when they have not moved for
  // longer than the limit.
  bool Stalled(uint64_t answered, uint64_t pushed, Clock::time_point now);

 private:
  const Clock::duration limit;
  uint64_t lastAnswered = 0;
  uint64_t lastPushed = 0;
  Clock::time_point lastChange;
};

}  // namespace Tamrel
