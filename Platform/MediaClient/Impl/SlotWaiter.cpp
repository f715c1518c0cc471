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
  waiting.store(false);
  NoteSlotWait(false);
}

void SlotWaiter::MarkWaiting(int64_t frameTime, bool endMarker) {
  if (!endMarker) LowerNextTime(frameTime);
  waiting.store(true);
}

void SlotWaiter::LowerNextTime(int64_t time) {
  int64_t next = nextTime.load(std::memory_order_relaxed);
  while (time < next && !nextTime.compare_exchange_weak(next, time)) {
  }
}

bool SlotWaiter::MayBringEarlier(int64_t time, bool giveUp) {
  const int64_t next = nextTime.load();
  if (waiting.load() || next >= time || next == staleNext.load()) return false;
  if (giveUp) staleNext.store(next);
  return true;
}

int64_t SlotWaiter::EarliestItMayBring() const {
  const int64_t next = nextTime.load();
  if (waiting.load() || next == staleNext.load()) return kNothingToCome;
  return next;
}

}  // namespace Tamrel
