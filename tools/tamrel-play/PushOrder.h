// PushOrder: makes the pushers of several streams push into one search
// client in one time order, so that the client, which always takes the
// earliest head among its queues (latest backward), never meets a sample
// of one stream before an earlier one of another stream has arrived.
//
// Each lane (one stream's pusher) announces the time of the record it is
// about to push and waits until no other active lane announces an earlier
// time (later, backward) and every active lane has announced; one lane
// pushes at a time. A lane's end-of-stream record takes it out of the
// round once pushed. Reset starts a new round (every lane active, waiters
// of the old round dropped); Shutdown drops every waiter for good.
//
// Threads: Enter and Leave on the pushers' threads, Reset and Shutdown on
// any thread. `mutex` guards every member below it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "StreamPusher.h"

namespace Tamrel {

class PushOrder : public StreamPusher::Gate {
 public:
  explicit PushOrder(int lanes);

  // A new round in the given direction (1 forward, 2 backward).
  void Reset(uint8_t direction);
  void Shutdown();

  bool Enter(int lane, int64_t time, bool end) override;
  void Leave(int lane, bool end) override;

 private:
  struct Lane {
    bool active = true;
    bool announced = false;
    int64_t time = 0;
    uint64_t heldRound = UINT64_MAX;  // the round whose turn the lane holds
  };
  bool MayPush(int lane) const;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Lane> lanes;
  uint64_t round = 0;
  uint8_t direction = 1;
  bool turnTaken = false;
  bool shut = false;
};

}  // namespace Tamrel
