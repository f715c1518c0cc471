/*
 * Compares both counts with those last seen; lastChange moves only when either differs, so a
 * repeated call leaves the waiting time running.
 */
#include "StallWatch.h"

namespace Tamrel {

bool StallWatch::Stalled(uint64_t answered, uint64_t pushed, Clock::time_point now) {
  if (answered != lastAnswered || pushed != lastPushed) {
    lastAnswered = answered;
    lastPushed = pushed;
    lastChange = now;
    return false;
  }
  return now - lastChange > limit;
}

}  // namespace Tamrel
