#include "Waits.h"

#include <atomic>

#include "DueWaiter.h"

namespace Tamrel {

namespace {
// Atomic rather than locked: read on every wait, installed by a test from
// any thread while library threads wait.
std::atomic<WaitSource> waitSource{nullptr};
std::atomic<SlotWaitNotice> slotWaitNotice{nullptr};
}  // namespace

uint32_t WaitMicros(uint32_t count, const EventHandle* handles, int64_t timeoutUs) {
  if (WaitSource source = waitSource.load(std::memory_order_acquire)) return source(count, handles, timeoutUs);
  // Each thread learns its own wake-up latency: the media and presentation
  // threads that pace frames wait here for every frame.
  thread_local DueWaiter waiter;
  return waiter.Wait(count, handles, timeoutUs);
}

void SetWaitSourceForTesting(WaitSource source) { waitSource.store(source, std::memory_order_release); }

void NoteSlotWait(bool begins) {
  if (SlotWaitNotice notice = slotWaitNotice.load(std::memory_order_acquire)) notice(begins);
}

void SetSlotWaitNoticeForTesting(SlotWaitNotice notice) { slotWaitNotice.store(notice, std::memory_order_release); }

}  // namespace Tamrel
