#include "SpeedController.h"

#include "Clock.h"

namespace Tamrel {

namespace {

// The low 32 bits of a 64-bit time. Distances are taken in wrapping 32-bit
// arithmetic, so they stay exact across a wrap of the low bits of the clock
// or of the sample times as long as they lie within +-2^31 milliseconds.
// Unsigned arithmetic wraps by definition; the conversion back to signed is
// modular.
uint32_t Low32(int64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

SpeedController::SpeedController() = default;

SpeedController::~SpeedController() = default;

void SpeedController::ClearReference() {
  refStreamTime = 0;
  refClockTime = 0;
}

int32_t SpeedController::GetWaitTime(const int64_t& time) {
  if (speed == 0) return 0;
  const int64_t now = GetCurTime();

  int32_t wait = 0;
  bool reanchor;
  if (refStreamTime != 0) {
    const uint32_t distance =
        direction == 1 ? Low32(time) - Low32(refStreamTime) : Low32(refStreamTime) - Low32(time);
    uint32_t scaled;
    if (speed > 0) {
      // Signed division truncating toward zero; cannot overflow with a
      // positive divisor.
      scaled = static_cast<uint32_t>(static_cast<int32_t>(distance) / speed);
    } else {
      scaled = distance * (0u - static_cast<uint32_t>(speed));
    }
    wait = static_cast<int32_t>(Low32(refClockTime) - Low32(now) + scaled);
    reanchor = wait < 0 || wait > maxWait;
  } else {
    reanchor = 0 > maxWait;
  }

  if (reanchor) {
    // A late sample keeps its (negative) lateness; a jump is capped.
    if (wait > maxWait) wait = zeroWaitOnJump != 0 ? 0 : maxWait;
    refClockTime = now;
    refStreamTime = time;
  }
  if (refClockTime == 0) refClockTime = now;
  if (refStreamTime == 0) refStreamTime = time;
  return wait;
}

}  // namespace Tamrel
