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
// It also tells the presentation thread what it may still expect of this
// media thread while it merges the streams in continuous play: the order
// key (OrderKey) of the first picture, in showing order, still to come from
// the thread (nextTime), and whether the thread waits for a slot (then it
// brings nothing that comes first until the presentation takes a frame, so
// it must not hold the presentation back). A due frame is held while some
// thread may still bring one that comes before it: forward an earlier
// picture, backward a later one.
//
// Members and their locks
//  - slotWakes: atomic; moved under slotMutex so that a sleeper cannot miss
//    the notification between its test and its wait.
//  - nextTime: atomic, an order key; set by the media thread after each
//    pass, lowered by each push into its queues and by the frame it holds
//    when it starts to wait. Between passes it may lag behind a push; it
//    never runs ahead of what the thread has taken out, since a pass takes
//    what comes first. Until the thread count reaches two (since it was
//    last raised from none), no presentation reads it and neither the
//    pushes nor the passes write it; that rise lowers it to what is queued.
//  - staleNext: atomic; a nextTime the presentation waited on in vain for
//    as long as it may (a stream whose host stopped pushing while its
//    decoder holds pictures): it holds nothing back until nextTime moves.
//  - waiting: atomic; set when the thread registers for a slot, cleared by
//    Wake (the frame in hand may come first from then on, before the thread
//    has woken) and when the wait ends.
//  - notifyOwed: atomic; raised by MarkFreed under the presentation's lock,
//    lowered by NotifyFreed after it.
//  - slotMutex: taken alone, or inside the presentation's lock (Wake is
//    called while it is held); never around a wait for anything but
//    slotFreed.
//  - slotFreed: waited on under slotMutex.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "CondVar.h"
#include "Mutex.h"
#include "Stream.h"

namespace Tamrel {

class SlotWaiter {
 public:
  // The wake count now; the value to hand to WaitPast.
  // needs nothing; waits: no; host: no.
  uint64_t Wakes() const { return slotWakes.load(); }
  // Moves the wake count and wakes the thread if it sleeps.
  // takes slotMutex; waits: no; host: no.
  void Wake();
  // The first half of Wake, under the presentation's lock: moves the wake
  // count, so that a thread not asleep yet does not sleep, and owes the
  // thread a NotifyFreed, made once that lock is let go (a sleeping
  // thread's wake-up then does not lengthen the hold).
  // takes slotMutex; waits: no; host: no.
  void MarkFreed();
  // The second half: wakes the thread if it sleeps.
  // needs nothing; waits: no; host: no.
  void NotifyFreed();
  // Before the thread leaves the slot wait for good: a NotifyFreed still
  // owed to it has been made (the waiter may be destroyed once it returns).
  // needs nothing; waits: the presentation thread's NotifyFreed, a few
  // instructions after its lock was let go; host: no.
  void AwaitNotifyDone() const;
  // Sleeps until the wake count differs from seen.
  // takes slotMutex; waits: for a Wake; host: no.
  void WaitPast(uint64_t seen);

  // The place of a picture of this time in the showing order of direction:
  // the lower key is shown first. Forward the time itself, backward its
  // negation (the latest time first); the least time sorts last backward,
  // with nothing that may come.
  static constexpr int64_t OrderKey(int64_t time, uint8_t direction) {
    if (direction == kForward) return time;
    return time == INT64_MIN ? kNothingToCome : -time;
  }

  // The thread is about to wait with a frame of order key frameKey in hand
  // (an end marker when endMarker: no picture).
  // needs nothing; waits: no; host: no.
  void MarkWaiting(int64_t frameKey, bool endMarker);
  // After a pass: the order key of what may still come (kNothingToCome
  // when nothing can).
  // needs nothing; waits: no; host: no.
  void SetNextTime(int64_t key) { nextTime.store(key); }
  // A video sample of this order key went into the thread's queues.
  // needs nothing; waits: no; host: no.
  void LowerNextTime(int64_t key);
  // True when the thread, not waiting for a slot, may still bring a picture
  // shown before the one of order key key; with giveUp, what held it back
  // becomes stale.
  // needs nothing; waits: no; host: no.
  bool MayBringEarlier(int64_t key, bool giveUp);
  // The least order key of a picture the thread, not waiting for a slot,
  // may still bring (what MayBringEarlier compares), kNothingToCome
  // otherwise.
  // needs nothing; waits: no; host: no.
  int64_t EarliestItMayBring() const;
  // The order key of what may still come from the thread, waiting or not:
  // once its slot is freed, the frame it holds is among it.
  // needs nothing; waits: no; host: no.
  int64_t NextTime() const { return nextTime.load(); }

  static constexpr int64_t kNothingToCome = INT64_MAX;

 private:
  std::atomic<uint64_t> slotWakes{0};
  std::atomic<int64_t> nextTime{kNothingToCome};
  std::atomic<int64_t> staleNext{INT64_MIN};
  std::atomic<bool> waiting{false};
  // MarkFreed calls whose NotifyFreed is still to come.
  std::atomic<uint32_t> notifyOwed{0};
  Mutex slotMutex;
  CondVar slotFreed;
};

}  // namespace Tamrel
