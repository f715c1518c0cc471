// SlotWaiter: where one media thread sleeps while the pending slot of its
// stream still holds the frame it parked before.
//
// The thread reads the wake count (Wakes) while it still holds the
// presentation's lock and finds the slot taken, lets go of that lock, and
// then sleeps until the count has moved past what it read (WaitPast). The
// presentation thread moves it (Wake) when it takes the frame out of that
// slot; stopping, a thread-count change, a flush and a leaving thread's end
// move it for every thread. A wake that comes between the reading and the
// sleep is therefore never lost.
//
// Members and their locks
//  - slotWakes: atomic; moved under slotMutex so that a sleeper cannot miss
//    the notification between its test and its wait.
//  - slotMutex: taken alone, or inside the presentation's lock (Wake is
//    called while it is held); never around a wait for anything but
//    slotFreed.
//  - slotFreed: waited on under slotMutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "CondVar.h"
#include "Mutex.h"

namespace Tamrel {

class SlotWaiter {
 public:
  // The wake count now; the value to hand to WaitPast.
  // needs nothing; waits: no; host: no.
  uint64_t Wakes() const { return slotWakes.load(); }
  // Moves the wake count and wakes the thread if it sleeps.
  // takes slotMutex; waits: no; host: no.
  void Wake();
  // Sleeps until the wake count differs from seen.
  // takes slotMutex; waits: for a Wake; host: no.
  void WaitPast(uint64_t seen);

 private:
  std::atomic<uint64_t> slotWakes{0};
  Mutex slotMutex;
  CondVar slotFreed;
};

}  // namespace Tamrel
