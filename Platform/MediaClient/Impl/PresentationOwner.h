// PresentationOwner: what the presentation thread asks of the client it
// works for. The presentation knows the media threads only through these
// calls, and the host (observer, allocator) only through the client.
//
// Lock order: the calls marked "under the presentation's lock" are made
// while Presentation holds its presentationLock; they may take the client's
// `lock` (which is therefore taken inside presentationLock, never around
// it), the manager locks inside it, and a media thread's slot mutex, but
// never call the host's observer or wait. The other calls are made with no
// presentation lock held.
#pragma once

#include <cstdint>

namespace Tamrel {

class SearchMediaClientObserver;
class StreamAllocator;
class Thread;
struct Stream;

class PresentationOwner {
 public:
  // What the owner read under its lock when it last showed a frame, kept by
  // the presentation thread between frames (each thread its own): while
  // the owner's control epoch has not moved, the next frame is shown from
  // these without a look under the owner's lock.
  struct ShownFacts {
    SearchMediaClientObserver* observer = nullptr;
    StreamAllocator* allocator = nullptr;
    uint64_t controlEpoch = 0;
    uint8_t direction = 0;
    bool allVideo = false;
    bool valid = false;
  };

  // Under the presentation's lock. The number of media threads now.
  virtual uint64_t GetThreadCount() = 0;
  // Under the presentation's lock. Non-zero while the client is started.
  virtual int IsClientStarted() = 0;
  // Under the presentation's lock. True when no media thread holds or queues
  // anything any more; wakes those whose decoders may still hold pictures.
  virtual bool MediaThreadsDrained() = 0;
  // Under the presentation's lock. A media thread that left the client
  // still runs (it may still park a frame).
  virtual bool RetiredMediaThreadsRunning() = 0;
  // Under the presentation's lock. A media thread that a lower thread count
  // let go still runs: it may still hand over a frame that comes first.
  virtual bool RetiredMediaThreadsLeaving() = 0;
  // Under the presentation's lock. True when a media thread that does not
  // wait for a slot may still bring a picture shown before the one of order
  // key key (SlotWaiter::OrderKey; continuous play only); with giveUp, what
  // held it back is marked stale.
  virtual bool EarlierFrameMayCome(int64_t key, bool giveUp) = 0;
  // No presentation lock. The least order key of a picture that a media
  // thread not waiting for a slot may still bring (continuous play only): a
  // due frame of a greater key is held. INT64_MAX when none may. Asked once
  // per look at the order, so that the presentation's lock is not held
  // while the client's is waited for.
  virtual int64_t EarliestFrameMayCome() = 0;
  // Under the presentation's lock. Wakes every media thread's slot wait.
  virtual void WakeSlotWaiters() = 0;
  // Under the presentation's lock or not. Gives a record back to the host's
  // allocator (nothing for null); the allocator must not call back.
  virtual void Release(Stream* stream) = 0;
  // No presentation lock. Hands a frame that is due to the observer's
  // OnVideo, or gives it back when no longer wanted; takes it over. facts
  // is the calling thread's own, refreshed when the control has changed.
  virtual void ShowPresented(Stream* frame, ShownFacts& facts) = 0;
  // No presentation lock. The range has been shown: delivers what the A/V
  // stream still holds and ends the synchronised play.
  virtual void FinishAvSync(Thread& thread) = 0;
  // No presentation lock. Tells the observer that the range was played.
  virtual void ReportPlaybackEnd(uint8_t tag, uint32_t endValue) = 0;

 protected:
  ~PresentationOwner() = default;
};

}  // namespace Tamrel
