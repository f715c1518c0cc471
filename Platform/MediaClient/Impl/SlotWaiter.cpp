#include "SlotWaiter.h"

#include "MutexLocker.h"

namespace Tamrel {

void SlotWaiter::Wake() {
  {
    MutexLocker hold(slotMutex);
    slotWakes.fetch_add(1);
  }
  slotFreed.NotifyOne();
}

void SlotWaiter::WaitPast(uint64_t seen) {
  MutexLocker hold(slotMutex);
  while (slotWakes.load() == seen) slotFreed.Wait(slotMutex);
}

}  // namespace Tamrel
