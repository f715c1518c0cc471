// GetCurTime: the library's clock, monotonic milliseconds; GetCurTimeMicros:
// the same clock in microseconds, for waits that must not lose the
// fraction of a millisecond.
//
// Only differences between readings matter; a reading is never 0, since 0
// means "no reference point" to the pacing code. GetCurTime() is always
// GetCurTimeMicros() / 1000, rounded down, so both tell the same time.
// Tests replace the source with SetTimeSourceForTesting so that pacing runs
// on a fake clock; the library itself never sets it.
#pragma once

#include <cstdint>

namespace Tamrel {

int64_t GetCurTime();
int64_t GetCurTimeMicros();
// The system's monotonic clock in microseconds, never replaced by tests: for
// bounds that guard against a stall, which must run out whatever the media
// clock does.
int64_t GetWallMicros();

// A replacement clock reading, in microseconds.
using TimeSource = int64_t (*)();
// Replaces the clock (null restores the real one). Thread-safe; for tests.
void SetTimeSourceForTesting(TimeSource source);

}  // namespace Tamrel
