// Presentation: the presentation thread of a search client with two or more
// media threads, and what it owns. Media threads park each decoded video
// frame in its stream's slot in `pending` (a few frames per stream, in the
// order they are shown; the first of them has its entry in
// `presentationMgr`); the presentation thread takes the frame that comes
// next in time order, waits until it is due by `presentationSpeed`, and has
// the client hand it to the host. An end marker parked by a media thread
// ends the playback once every media thread has shown its part of the range.
//
// Waiting for work: after a look that took a frame, the thread looks again
// for a while (BusyLook: a few tens to a few hundred microseconds, as the
// frames come, yielding between looks) before it sleeps on
// presentationEvent. While the media threads park frames that fast, each
// frame is then found without a sleep, and the media thread that sets the
// event wakes nobody; a presentation with nothing coming sleeps once that
// short look has found nothing.
//
// Members and their locks
//  - presentationLock guards pending, presentationMgr, presentationSpeed,
//    presentationThread, retiredPresentationThreads, presentationRunning,
//    presentationGeneration, presentationClosing and endParked.
//  - endWaiting and holdingForEarlier are atomic: the media threads read
//    them at the end of each pass, without a lock.
//  - presentationEvent and pacingEvent are events (their own locking),
//    created with the object and living as long as it.
//  - owner, presentationReady and pacingCut are set at construction and
//    never change.
// Lock order: presentationLock is taken before the client's `lock` (the
// owner's calls made under it take that lock) and before a media thread's
// slot mutex (SlotWaiter::Wake); it is never held across a pacing wait, a
// slot wait, a wait for a thread to end or an observer call.
//
// Each function says, in the last line of its comment, what it asks of its
// caller and does: `needs` the locks the caller holds, `takes` the locks it
// takes itself, `waits` what it may block on, and `host` which host code it
// reaches (through the owner).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>

#include "Cs.h"
#include "CsLocker.h"
#include "Event.h"
#include "PresentationOwner.h"
#include "StreamId.h"
#include "Thread.h"
#include "ThreadAnnotations.h"
#include "ThreadHandler.h"

namespace Tamrel {

class PresentationMgr;
class SlotWaiter;
class SpeedController;
struct Stream;

class Presentation : public ThreadHandler {
 public:
  // The most frames a stream may have parked at once. A media thread parks
  // this many before it sleeps, and the presentation thread takes them in
  // its looks without a round trip through that thread per frame.
  static constexpr uint8_t kSlotCapacity = 8;

  // What parking a frame came to.
  enum class Parking { kParked, kNoPresentation, kStopping, kAlreadyEnding };

  // lateToleranceMs: how late a frame may be shown and keep the schedule.
  Presentation(PresentationOwner& owner, int32_t lateToleranceMs);
  ~Presentation() override;
  Presentation(const Presentation&) = delete;
  Presentation& operator=(const Presentation&) = delete;

  // The presentation loop, on presentationThread.
  int OnThreadHandlerRun(Thread& thread) override;

  // Opens the presentation (fresh objects and a running thread) at the given
  // speed and direction, or keeps an open one open.
  // takes presentationLock; waits: no; host: allocator (frames of an earlier run).
  void Start(int32_t speed, uint8_t direction) EXCLUDES(presentationLock);
  // Asks the thread to close once it has shown what is parked and the media
  // threads that left have ended (unless the count is two or more again).
  // takes presentationLock -> lock; waits: no; host: no.
  void Close() EXCLUDES(presentationLock);
  // Stops every presentation thread (never waiting for the calling one),
  // gives pending frames back and destroys the presentation objects.
  // takes presentationLock -> lock, a slot waiter's mutex; waits: for each
  // presentation thread but the caller's to end; host: allocator.
  void Stop() EXCLUDES(presentationLock);
  // Gives back what is parked (an end marker too) and forgets the order and
  // the pacing reference; cuts a pacing wait short. A frame already taken
  // out is still shown.
  // takes presentationLock -> lock, slot mutexes; waits: no; host: allocator.
  void Flush() EXCLUDES(presentationLock);
  // A restart in another direction: the order and the pacing follow it.
  // takes presentationLock; waits: no; host: no.
  void SetDirection(uint8_t direction) EXCLUDES(presentationLock);
  // The host's speed paces the merged video too.
  // takes presentationLock; waits: no; host: no.
  void SetSpeed(int32_t speed) EXCLUDES(presentationLock);
  // The host stopped these streams: their parked frames go back and their
  // entries leave the order (kept, they would come up again forever).
  // takes presentationLock -> lock, slot mutexes; waits: no; host: allocator.
  void DropStreams(const std::set<StreamId>& stopped) EXCLUDES(presentationLock);
  // Frames parked now.
  // takes presentationLock; waits: no; host: no.
  uint64_t GetPendingCount() EXCLUDES(presentationLock);
  // Parks a frame (or the end marker of a range, carrying endValue) for the
  // media thread running on thread, which waits on waiter while its stream's
  // slot has no room for it; leaving is set when a lower thread count let that
  // thread go, stopped when a Stop took it out of the client (it gives up
  // even if the client is started again meanwhile). Only when kParked does
  // pending own the frame.
  // takes presentationLock -> lock, waiter's mutex; waits: the slot wait
  // (until the slot frees or the client stops); host: no.
  Parking Park(SlotWaiter& waiter, Thread& thread, const std::atomic<bool>& leaving, const std::atomic<bool>& stopped,
               Stream* frame, bool endMarker, uint32_t endValue) EXCLUDES(presentationLock);
  // The presentation's lock, named in the client's lock contracts (no code
  // outside takes it).
  const Cs& Lock() const TAMREL_TSA(lock_returned(presentationLock)) { return presentationLock; }
  // An end marker waits for the media threads to have shown their part.
  // needs nothing; waits: no; host: no.
  bool EndWaiting() const { return endWaiting.load(); }
  // A media thread ended a pass: the thread may be waiting for that.
  // needs nothing; waits: no; host: no.
  void OnPassEnded() {
    if (endWaiting.load() || holdingForEarlier.load()) SetEvent(presentationReady);
  }

 private:
  // One frame parked for the presentation thread (or the end marker of a
  // range, carrying endValue, which ends the playback there instead of
  // being shown), with the time its entry in the order carries (a frame's
  // own time) and its kind. Both are copied when it is parked, while the
  // parking thread has the record at hand: the presentation thread orders
  // and paces by them without reading the record, which another core wrote.
  struct PendingFrame {
    Stream* frame = nullptr;
    bool endMarker = false;
    uint32_t endValue = 0;
    int64_t entryTime = 0;
    char kind = 0;
  };
  // Once a media thread sleeps on a full slot, it is woken when the slot is
  // down to this many: it then parks several frames per wake-up. Only in
  // forward play, where what it holds comes after what it parked; otherwise
  // (and whenever its thread may bring something earlier) each take wakes it.
  static constexpr uint8_t kSlotWakeAt = kSlotCapacity / 2;
  // A frame joins a stream's parked frames behind others only when it is due
  // within this much wall time of the first of them: frames due together
  // (pacing off, or a high speed) go in one look; a paced stream keeps one
  // frame parked, and what is not due yet stays with its media thread.
  static constexpr int64_t kParkAheadUs = 1000;
  // The pending slot of one stream: its parked frames in the order they are
  // shown (first one first, count of them; only the first has an entry in
  // the order), and the media thread waiting for room, if any. A stream's
  // slot stays once made, so that parking a frame allocates nothing.
  struct PendingSlot {
    PendingFrame parked[kSlotCapacity];
    uint8_t first = 0;
    uint8_t count = 0;
    SlotWaiter* waiter = nullptr;  // alive while it waits: it clears this before it leaves
    int64_t waiterTime = 0;        // the order key of the frame the waiter holds (kNothingToCome: an end marker)
    bool crowded = false;          // a second thread waited too: every waiter is woken
    PendingFrame& Head() { return parked[first]; }
    const PendingFrame& Head() const { return parked[first]; }
    PendingFrame& At(uint8_t i) { return parked[(first + i) % kSlotCapacity]; }
    void PushBack(const PendingFrame& frame) {
      parked[(first + count) % kSlotCapacity] = frame;
      ++count;
    }
    PendingFrame PopFront() {
      PendingFrame head = parked[first];
      parked[first] = PendingFrame{};
      first = static_cast<uint8_t>((first + 1) % kSlotCapacity);
      --count;
      return head;
    }
  };
  // What a look at the order came to.
  enum class Taken { kNothing, kNotDue, kFrame, kClosed };
  // The most frames one look takes out before they are shown: every frame
  // that is due and first in order goes in one lock hold and one wake-up,
  // instead of a round trip through the event per frame. Fixed, so that a
  // look allocates nothing; what is left stays parked for the next look.
  static constexpr size_t kMaxTaken = 32;
  // What one look took out, in the order it is shown. Only the last may
  // still have a pacing wait (wait) or be an end marker; status says what
  // the look that ended the run came to (with kNotDue, notDueWait is how
  // long the frame first in order is still to wait).
  struct TakenRun {
    PendingFrame frames[kMaxTaken];
    size_t count = 0;
    int64_t wait = 0;
    int64_t notDueWait = 0;
    Taken status = Taken::kNothing;
    uint32_t pollMs = 0;
    // Threads whose slot was freed, to be woken once the lock is let go.
    SlotWaiter* freed[kMaxTaken];
    size_t freedCount = 0;
    // What the owner last read to show a frame; this thread's own, as the
    // run lives on its loop's stack.
    PresentationOwner::ShownFacts shown;
  };

  // The loop: merges, paces and shows parked frames, and ends each playback
  // once every media thread has shown its part.
  // takes presentationLock -> lock, presentationLock -> slot mutexes; waits:
  // for a frame or a stop, pacing, polls while closing or ending; host:
  // OnVideo, OnPlaybackEnd, OnAudio and OnVideo (A/V tail), allocator.
  void Run(Thread& thread) EXCLUDES(presentationLock);
  // How long the loop may wait for a frame: polls while it waits for media
  // threads (to close, or to show the rest of a range).
  // needs presentationLock; waits: no; host: no.
  uint32_t PollTimeout() REQUIRES(presentationLock);
  // Takes out, in one hold of the lock, every frame that is due and comes
  // next in order (up to kMaxTaken), stopping after one that still has a
  // pacing wait or is an end marker, and says what the look that ended the
  // run came to and how long the loop may then wait for a frame.
  // takes presentationLock -> lock, slot mutexes; waits: no; host: no.
  void TakeDue(Thread& thread, TakenRun& run) EXCLUDES(presentationLock);
  // TakeDue's look, under the lock; earliest and crowded as for TakeNext.
  // needs presentationLock; as TakeNext.
  void TakeDueLocked(Thread& thread, TakenRun& run, int64_t& earliest, bool& crowded) REQUIRES(presentationLock);
  // Takes out the frame that comes next when it is due (kFrame, with the
  // wait still to make in wait), or names why not. Closes a presentation
  // asked to close once nothing more can come (kClosed). earliest is the
  // least order key (SlotWaiter::OrderKey: the picture shown first) of
  // what another media thread may still bring (from the
  // owner before the look); a frame taken out of a slot a thread waits for
  // lowers it to what that thread holds, and a slot that several threads
  // waited for sets crowded (every thread is woken: the look ends).
  // needs presentationLock; takes lock (ending, closing, crowded slots,
  // giving up a hold), slot mutexes; waits: no; host: no.
  Taken TakeNext(Thread& thread, PendingFrame& next, int64_t& wait, int64_t& earliest, bool& crowded,
                 SlotWaiter*& freed) REQUIRES(presentationLock);
  // Shows what a look took out, in order, pacing each; a stop gives the
  // rest back. False when the loop is to end (a stop).
  // needs nothing; waits: pacing; host: OnVideo, OnPlaybackEnd, allocator.
  bool ShowTaken(Thread& thread, TakenRun& run) EXCLUDES(presentationLock);
  // The end marker comes after every in-range frame of every stream, also
  // those other media threads still hold or queue: false (the marker put
  // back) while some are.
  // needs presentationLock; takes lock; waits: no; host: no.
  bool EndMayCome(const StreamId& id, char kind, int64_t time) REQUIRES(presentationLock);
  // A frame not due yet stays parked (true, its entry put back): the wait
  // then ends early when another frame is parked, which may come first. A
  // frame that moved the reference point (a jump) is waited out taken.
  // needs presentationLock; waits: no; host: no.
  bool StaysParked(const PendingFrame& slot, const StreamId& id, char kind, int64_t time, int64_t& wait)
      REQUIRES(presentationLock);
  // A due frame stays parked (true, its entry put back) while another media
  // thread may still bring one shown before it, forward an earlier one and
  // backward a later one (a stream that has not parked its first frame yet,
  // or whose decoder holds pictures back deeper than the others': one whose
  // order key is below earliest), for SampleRouter::kMaxHoldForOrderUs at most; giving
  // up asks the owner again, which marks what held it back as stale.
  // needs presentationLock; takes lock (giving up only); waits: no; host: no.
  bool HoldsForEarlier(const PendingFrame& slot, const StreamId& id, char kind, int64_t time, int64_t earliest)
      REQUIRES(presentationLock);
  // Takes the first frame out of its stream's slot, enters the one behind it
  // in the order, and frees the thread that waits for room when the slot is
  // low enough (freed: it is owed a NotifyFreed once the lock is let go);
  // earliest and crowded as for TakeNext.
  // needs presentationLock; takes lock (crowded slots), slot mutexes; waits: no; host: no.
  void TakeOut(const StreamId& id, PendingSlot& slot, PendingFrame& next, int64_t& earliest, bool& crowded,
               SlotWaiter*& freed) REQUIRES(presentationLock);
  // Whether a frame of time (an end marker when endMarker) fits behind what
  // the slot holds now.
  // needs presentationLock; waits: no; host: no.
  bool Fits(const PendingSlot& slot, int64_t time, bool endMarker) REQUIRES(presentationLock);
  // Whether taking a frame out of the slot wakes the thread waiting for room.
  // needs presentationLock; waits: no; host: no.
  bool FreesWaiter(const PendingSlot& slot) REQUIRES(presentationLock);
  // Waits while the frame that comes first is not due; false on a stop.
  // needs nothing; waits: up to wait, cut short by a stop, a flush or a new frame; host: no.
  bool WaitNotDue(Thread& thread, int64_t wait) EXCLUDES(presentationLock);
  // Ends the playback with the end marker taken out; the presentation goes
  // on for the next range.
  // takes presentationLock; waits: pacing of the A/V tail; host:
  // OnPlaybackEnd, OnAudio, OnVideo, allocator.
  void EndShownPlayback(Thread& thread, const PendingFrame& next) EXCLUDES(presentationLock);
  // Tries once to park; kParked, kStopping, kNoPresentation or
  // kAlreadyEnding settle it, anything else (returned as false) means wait;
  // entered says that a parked frame made its stream's entry in the order
  // (it was the only one parked for its stream).
  // needs presentationLock; takes lock; waits: no; host: no.
  bool TryPark(SlotWaiter& waiter, Thread& thread, const std::atomic<bool>& leaving, const std::atomic<bool>& stopped,
               Stream* frame, bool endMarker, uint32_t endValue, int64_t time, Parking& result, bool& entered)
      REQUIRES(presentationLock);
  // Gives every pending frame back and empties pending.
  // needs presentationLock; takes lock, slot mutexes; waits: no; host: allocator.
  void ReleasePending() REQUIRES(presentationLock);
  // Destroys presentationMgr and presentationSpeed.
  // needs presentationLock; waits: no; host: no.
  void DestroyObjects() REQUIRES(presentationLock);

  PresentationOwner& owner;
  const int32_t lateTolerance;
  // The thread running the presentation loop now, and earlier ones told to
  // stop from inside their own callbacks (Stop waits for them).
  std::shared_ptr<Thread> presentationThread GUARDED_BY(presentationLock);
  std::list<std::shared_ptr<Thread>> retiredPresentationThreads GUARDED_BY(presentationLock);
  // The presentation thread runs its loop (set by Start, cleared by the
  // loop when it closes or stops, and by Stop).
  bool presentationRunning GUARDED_BY(presentationLock) = false;
  // Counts the openings of the presentation, so that a stop leaves alone
  // what a start made while the stop waited for the old thread.
  uint64_t presentationGeneration GUARDED_BY(presentationLock) = 0;
  // The thread count dropped below two: close once everything is shown.
  bool presentationClosing GUARDED_BY(presentationLock) = false;
  // An end marker is parked or waiting: further ends of the same range are
  // given back rather than reported again.
  bool endParked GUARDED_BY(presentationLock) = false;
  // The presentation thread holds the end marker until the media threads
  // have shown their part of the range; each pass end then wakes it.
  std::atomic<bool> endWaiting{false};
  // A due frame is held for an earlier one; each pass end then wakes the
  // thread, which also looks again every kHoldPollMs.
  std::atomic<bool> holdingForEarlier{false};
  // Wall time (GetWallMicros) since which the frame first in order has been
  // held for an earlier one; 0 while none is.
  int64_t holdSince GUARDED_BY(presentationLock) = 0;
  Event presentationEvent;  // manual reset: set when a frame is parked
  // presentationEvent's state, taken once at construction and never changed
  // (the event is never closed): every park sets it, and going through the
  // Event would take its mutex and copy the handle each time.
  EventHandle presentationReady;
  std::map<StreamId, PendingSlot> pending GUARDED_BY(presentationLock);
  PresentationMgr* presentationMgr GUARDED_BY(presentationLock) = nullptr;
  SpeedController* presentationSpeed GUARDED_BY(presentationLock) = nullptr;
  Event pacingEvent;  // manual reset: set by Stop and Flush to cut a pacing wait short
  // pacingEvent's state, taken once at construction like presentationReady:
  // every frame taken out resets it.
  EventHandle pacingCut;
  Cs presentationLock;
};

}  // namespace Tamrel
