/*
 * Maps the distance in record time from an anchor frame onto the wall clock, moving the anchor
 * when play falls behind.
 */
#include "StepPacer.h"

#include <cmath>

namespace Tamrel {

std::optional<StepPacer::Clock::time_point> StepPacer::Due(int64_t time, int speed, Clock::time_point now) {
  if (!paced) {
    paced = true;
    paceWall = now;
    paceTime = time;
  }
  const double media = std::fabs(double(time - paceTime));
  // 400 ms of record time become 200 at speed 2 and 800 at -2.
  const double wall = speed > 0 ? media / speed : media * -speed;
  const auto due = paceWall + std::chrono::microseconds(int64_t(wall * 1000));
  if (now > due + std::chrono::seconds(1)) {
    paceWall = now;
    paceTime = time;
    return std::nullopt;
  }
  return due;
}

}  // namespace Tamrel
