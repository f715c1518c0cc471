/*
 * Sleeping and waking go through a count guarded by slotMutex, while the questions about what may
 * still come are answered from atomics alone, without that lock.
 */
#include "SlotWaiter.h"

#include <thread>

#include "MutexLocker.h"
#include "Waits.h"

namespace Tamrel {

void SlotWaiter::Wake() {
  waiting.store(false);
  {
    MutexLocker hold(slotMutex);
    slotWakes.fetch_add(1);
  }
  slotFreed.NotifyOne();
}

void SlotWaiter::MarkFreed() {
  waiting.store(false);
  // Raised before the count moves, so a thread released by the new count already sees the debt in
  // AwaitNotifyDone.
  notifyOwed.fetch_add(1);
  MutexLocker hold(slotMutex);
  slotWakes.fetch_add(1);
}

void SlotWaiter::NotifyFreed() {
  slotFreed.NotifyOne();
  notifyOwed.fetch_sub(1);
}

void SlotWaiter::AwaitNotifyDone() const {
  while (notifyOwed.load() != 0) std::this_thread::yield();
}

void SlotWaiter::WaitPast(uint64_t seen) {
  NoteSlotWait(true);
  {
    MutexLocker hold(slotMutex);
    while (slotWakes.load() == seen) slotFreed.Wait(slotMutex);
  }
  // A wake that came before MarkWaiting leaves the flag set, so it is cleared here too.
  waiting.store(false);
  NoteSlotWait(false);
}

void SlotWaiter::MarkWaiting(int64_t frameKey, bool endMarker) {
  if (!endMarker) LowerNextTime(frameKey);
  waiting.store(true);
}

void SlotWaiter::LowerNextTime(int64_t key) {
  int64_t next = nextTime.load(std::memory_order_relaxed);
  // A failed exchange reloads next: with key 40, if another thread stores 30 first, the loop ends
  // and 30 stays.
  while (key < next && !nextTime.compare_exchange_weak(next, key)) {
  }
}

bool SlotWaiter::MayBringEarlier(int64_t key, bool giveUp) {
  const int64_t next = nextTime.load();
  if (waiting.load() || next >= key || next == staleNext.load()) return false;
  // With next 30 and key 40, this call still returns true; later ones return false while nextTime
  // stays 30.
  if (giveUp) staleNext.store(next);
  return true;
}

int64_t SlotWaiter::EarliestItMayBring() const {
  const int64_t next = nextTime.load();
  if (waiting.load() || next == staleNext.load()) return kNothingToCome;
  return next;
}

}  // namespace Tamrel
