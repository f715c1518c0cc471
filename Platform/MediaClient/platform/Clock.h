// GetCurTime: the library's clock, monotonic milliseconds.
//
// Only differences between readings matter; a reading is never 0, since 0
// means "no reference point" to the pacing code. Tests replace the source
// with SetTimeSourceForTesting so that pacing runs on a fake clock; the
// library itself never sets it.
#pragma once

#include <cstdint>

namespace Tamrel {

int64_t GetCurTime();

using TimeSource = int64_t (*)();
// Replaces the clock (null restores the real one). Thread-safe; for tests.
void SetTimeSourceForTesting(TimeSource source);

}  // namespace Tamrel
