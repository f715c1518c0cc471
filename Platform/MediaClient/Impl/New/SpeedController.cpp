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

// The millisecond and the microseconds past it of a microsecond reading,
// rounded down also below 0.
void SplitMicros(int64_t us, int64_t& ms, int32_t& rest) {
  ms = us >= 0 ? us / 1000 : -((-us + 999) / 1000);
  rest = static_cast<int32_t>(us - ms * 1000);
}

// a * b, held within +-2^62 so that later sums cannot overflow (a wait that
// large is far beyond any maxWait either way).
int64_t SaturatedProduct(int64_t a, int64_t b) {
  constexpr int64_t kLimit = int64_t(1) << 62;
  if (a == 0 || b == 0) return 0;
  const bool negative = (a < 0) != (b < 0);
  const uint64_t ua = a < 0 ? 0 - uint64_t(a) : uint64_t(a);
  const uint64_t ub = b < 0 ? 0 - uint64_t(b) : uint64_t(b);
  if (ua > uint64_t(kLimit) / ub) return negative ? -kLimit : kLimit;
  const int64_t p = int64_t(ua * ub);
  return negative ? -p : p;
}

}  // namespace

SpeedController::SpeedController() = default;

SpeedController::~SpeedController() = default;

void SpeedController::ClearReference() {
  refStreamTime = 0;
  refClockTime = 0;
  refClockMicros = 0;
}

int32_t SpeedController::GetWaitTime(const int64_t& time) {
  if (speed == 0) return 0;
  int64_t now;
  int32_t nowMicros;
  SplitMicros(GetCurTimeMicros(), now, nowMicros);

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
    reanchor = int64_t(wait) < -int64_t(lateTolerance) || wait > maxWait;
  } else {
    reanchor = 0 > maxWait;
  }

  if (reanchor) {
    // A late sample keeps its (negative) lateness; a jump is capped.
    if (wait > maxWait) wait = zeroWaitOnJump != 0 ? 0 : maxWait;
    refClockTime = now;
    refClockMicros = nowMicros;
    refStreamTime = time;
  }
  if (refClockTime == 0) {
    refClockTime = now;
    refClockMicros = nowMicros;
  }
  if (refStreamTime == 0) refStreamTime = time;
  return wait;
}

int64_t SpeedController::GetWaitMicros(const int64_t& time) {
  if (speed == 0) return 0;
  const int64_t nowUs = GetCurTimeMicros();
  const int64_t maxWaitUs = int64_t(maxWait) * 1000;

  int64_t wait = 0;
  bool reanchor;
  if (refStreamTime != 0) {
    const uint32_t distance =
        direction == 1 ? Low32(time) - Low32(refStreamTime) : Low32(refStreamTime) - Low32(time);
    const int64_t distanceUs = int64_t(static_cast<int32_t>(distance)) * 1000;
    const int64_t scaled = speed > 0 ? distanceUs / speed : SaturatedProduct(distanceUs, -int64_t(speed));
    const int64_t refUs = SaturatedProduct(refClockTime, 1000) + refClockMicros;
    wait = refUs - nowUs + scaled;
    reanchor = wait < -int64_t(lateTolerance) * 1000 || wait > maxWaitUs;
  } else {
    reanchor = 0 > maxWaitUs;
  }

  int64_t nowMs;
  int32_t nowMicros;
  SplitMicros(nowUs, nowMs, nowMicros);
  if (reanchor) {
    if (wait > maxWaitUs) wait = zeroWaitOnJump != 0 ? 0 : maxWaitUs;
    refClockTime = nowMs;
    refClockMicros = nowMicros;
    refStreamTime = time;
  }
  if (refClockTime == 0) {
    refClockTime = nowMs;
    refClockMicros = nowMicros;
  }
  if (refStreamTime == 0) refStreamTime = time;
  return wait;
}

}  // namespace Tamrel
