// StepPacer: spaces the steps of step-mode play by the times of the frames
// they bring, at the asked speed, as the one-stream and the many-stream
// players both do. The client delivers a frame per step at once; the host
// waits before the next step until the frame's time has passed on the wall
// clock, scaled by the speed (positive: times faster, negative: times
// slower). Far behind (a slow decode), it starts again from the frame at
// hand instead of hurrying to catch up.
//
// One pacer per run of steps, used by the control thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace Tamrel {

class StepPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // The wall time to wait for before the next step, after a frame of
  // record time `time` came at `now` (the first frame: now); none when play
  // fell more than a second behind, and the pacing starts again from this
  // frame. speed is never 0 (unpaced steps are not asked about).
  std::optional<Clock::time_point> Due(int64_t time, int speed, Clock::time_point now);
  // The next frame starts the pacing again (after a pause or a new speed).
  void Restart() { paced = false; }

 private:
  bool paced = false;
  Clock::time_point paceWall;  // wall time of the frame the pacing counts from
  int64_t paceTime = 0;        // record time of that frame
};

}  // namespace Tamrel
