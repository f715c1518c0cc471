// WaitMicros: the one call through which the library waits out time (a frame
// not yet due, a retry after a pause); NoteSlotWait: told when a media thread
// begins and ends waiting for its stream's slot at the presentation thread.
//
// By default WaitMicros waits on the handles through DueWaiter, which ends a
// timed-out wait at its deadline to within tens of microseconds instead of
// a wake-up latency after it, and NoteSlotWait does nothing. Tests replace
// them, the same way as the clock (SetTimeSourceForTesting): a fake wait
// moves a fake clock to the wait's deadline and returns at once, so that
// pacing runs on exact times, and a slot-wait notice lets a test wait for
// "this thread has parked what it can" rather than poll counts. The
// library itself never sets them.
#pragma once

#include <cstdint>

#include "Event.h"

namespace Tamrel {

// Waits until one of count handles is signalled or timeoutUs microseconds
// have passed: the index of the first signalled handle in array order,
// kWaitTimeout, or kWaitFailed (null handle, bad arguments). A wait of 0 or
// less only looks at the handles. count 0 (no handles) just waits the time.
// A timeout is never reported before the time has passed.
uint32_t WaitMicros(uint32_t count, const EventHandle* handles, int64_t timeoutUs);

// A replacement for WaitMicros, with the same contract.
using WaitSource = uint32_t (*)(uint32_t count, const EventHandle* handles, int64_t timeoutUs);
// Replaces the timed wait (null restores the real one). Thread-safe; for tests.
void SetWaitSourceForTesting(WaitSource source);

// Told with true just before a thread blocks for a slot, with false once it
// is woken. Untimed: a slot is freed by another thread, never by the clock.
void NoteSlotWait(bool begins);
using SlotWaitNotice = void (*)(bool begins);
// Installs a listener for NoteSlotWait (null removes it). Thread-safe; for
// tests.
void SetSlotWaitNoticeForTesting(SlotWaitNotice notice);

}  // namespace Tamrel
