/*
 * Hands out one turn at a time among lanes under a single mutex and condition variable. Enter
 * announces a time and sleeps until MayPush agrees; a true return must be followed by Leave, which
 * frees the turn and wakes the others. The round number ties waiters and turns to the Reset they
 * began under.
 */
#include "PushOrder.h"

namespace Tamrel {

PushOrder::PushOrder(int count) : lanes(size_t(count > 0 ? count : 0)) {}

void PushOrder::Reset(uint8_t given) {
  std::lock_guard<std::mutex> hold(mutex);
  ++round;
  direction = given;
  turnTaken = false;
  for (Lane& lane : lanes) lane = Lane();
  changed.notify_all();
}

void PushOrder::Shutdown() {
  std::lock_guard<std::mutex> hold(mutex);
  shut = true;
  ++round;
  changed.notify_all();
}

bool PushOrder::MayPush(int index) const {
  if (turnTaken) return false;
  const int64_t mine = lanes[size_t(index)].time;
  for (size_t i = 0; i < lanes.size(); ++i) {
    const Lane& other = lanes[i];
    if (int(i) == index || !other.active) continue;
    // A silent lane could still announce an earlier time. With lanes at 100 and 140 forward, the
    // first goes; the second then waits until the first announces again, say 180, or ends.
    if (!other.announced) return false;
    // Ties go to the lower lane, so that equal times keep one order.
    const bool earlier = direction == 1 ? other.time < mine : other.time > mine;
    if (earlier || (other.time == mine && int(i) < index)) return false;
  }
  return true;
}

bool PushOrder::Enter(int index, int64_t time, bool) {
  std::unique_lock<std::mutex> hold(mutex);
  if (shut || index < 0 || size_t(index) >= lanes.size()) return false;
  // Remembered because a Reset during the wait must send this waiter away, not give it a turn in
  // the new round.
  const uint64_t mine = round;
  Lane& lane = lanes[size_t(index)];
  lane.active = true;
  lane.announced = true;
  lane.time = time;
  changed.notify_all();
  changed.wait(hold, [&] { return shut || round != mine || MayPush(index); });
  if (shut || round != mine) return false;
  turnTaken = true;
  lane.heldRound = mine;
  return true;
}

void PushOrder::Leave(int index, bool end) {
  std::lock_guard<std::mutex> hold(mutex);
  if (index < 0 || size_t(index) >= lanes.size()) return;
  Lane& lane = lanes[size_t(index)];
  // A turn of a round that has been reset is not this round's.
  if (lane.heldRound != round) return;
  turnTaken = false;
  lane.announced = false;
  if (end) lane.active = false;
  changed.notify_all();
}

}  // namespace Tamrel
