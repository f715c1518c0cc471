#include "Presentation.h"

#include <algorithm>
#include <climits>

#include "BusyLook.h"
#include "Clock.h"
#include "PresentationMgr.h"
#include "PresentationOwner.h"
#include "SampleRouter.h"
#include "SlotWaiter.h"
#include "SpeedController.h"
#include "Stream.h"
#include "Waits.h"

namespace Tamrel {

namespace {

// The end marker sorts after every frame queued with it in either order.
constexpr int64_t kEndMarkerForward = INT64_MAX;
constexpr int64_t kEndMarkerBackward = INT64_MIN;
// While the presentation thread waits for media threads (to close, or to
// show the rest of a range) it looks again at least this often.
constexpr uint32_t kPresentationPollMs = 5;
// While a due frame is held for an earlier one (at most
// SampleRouter::kMaxHoldForOrderUs), the thread looks again this often; a
// safety net: every pass end wakes it.
constexpr uint32_t kHoldPollMs = 2;

}  // namespace

Presentation::Presentation(PresentationOwner& owner, int32_t lateToleranceMs)
    : owner(owner), lateTolerance(lateToleranceMs) {
  presentationEvent.Create(1, 0, nullptr);
  pacingEvent.Create(1, 0, nullptr);
  pacingCut = pacingEvent.GetHandle();
  presentationReady = presentationEvent.GetHandle();
}

Presentation::~Presentation() {
  // The client has stopped every presentation thread by now; a stop that
  // met a newer start may have left that start's objects.
  CsLocker hold(presentationLock);
  DestroyObjects();
}

int Presentation::OnThreadHandlerRun(Thread& thread) {
  Run(thread);
  return 0;
}

void Presentation::DestroyObjects() {
  delete presentationMgr;
  presentationMgr = nullptr;
  delete presentationSpeed;
  presentationSpeed = nullptr;
}

// ---------------------------------------------------------------------------
// Opening and closing

void Presentation::Start(int32_t speed, uint8_t direction) {
  std::shared_ptr<Thread> start;
  {
    CsLocker hold(presentationLock);
    presentationClosing = false;
    if (presentationRunning && presentationMgr != nullptr) return;  // open, and stays open
    // Fresh objects: entries of an earlier run must not outlive their frames.
    ReleasePending();
    endParked = false;
    endWaiting.store(false);
    DestroyObjects();
    presentationMgr = new PresentationMgr();
    presentationMgr->SetOrder(direction, 0);
    presentationSpeed = new SpeedController();
    presentationSpeed->speed = speed;
    presentationSpeed->direction = direction;
    presentationSpeed->lateTolerance = lateTolerance;
    ++presentationGeneration;
    ResetEvent(presentationReady);
    if (presentationThread && presentationThread->IsThreadRunning()) {
      // An earlier loop still returns (it was stopped from inside its own
      // callback, which is where this call may come from): it cannot be
      // waited for here, so a new thread runs the loop and Stop waits for
      // the old one.
      retiredPresentationThreads.push_back(presentationThread);
      presentationThread.reset();
    }
    if (!presentationThread) {
      presentationThread = std::make_shared<Thread>();
      presentationThread->SetThreadHandler(this);
    }
    presentationRunning = true;
    start = presentationThread;
  }
  if (start->StartThread(0) != 0) {
    CsLocker hold(presentationLock);
    if (presentationThread == start) presentationRunning = false;
  }
}

void Presentation::Close() {
  {
    CsLocker hold(presentationLock);
    // Read inside: a count raised again meanwhile keeps the presentation.
    if (presentationMgr == nullptr || owner.GetThreadCount() >= 2) return;
    presentationClosing = true;
  }
  SetEvent(presentationReady);
}

void Presentation::Stop() {
  SetEvent(pacingCut);
  std::list<std::shared_ptr<Thread>> stopping;
  uint64_t generation;
  {
    CsLocker hold(presentationLock);
    stopping.swap(retiredPresentationThreads);
    if (presentationThread) stopping.push_back(presentationThread);
    presentationRunning = false;
    generation = presentationGeneration;
  }
  const uint64_t self = Thread::GetCurThreadId();
  std::list<std::shared_ptr<Thread>> ownCaller;
  for (const std::shared_ptr<Thread>& t : stopping) t->StopThread(0);  // asks every one first
  for (const std::shared_ptr<Thread>& t : stopping) {
    if (t->GetThreadId() == self && t->IsThreadRunning()) {
      // Stopped from one of its own callbacks: it returns once the callback
      // does, and the next Stop or the destructor waits for it.
      ownCaller.push_back(t);
      continue;
    }
    t->StopThread(-1);
  }
  CsLocker hold(presentationLock);
  for (const std::shared_ptr<Thread>& t : ownCaller)
    if (t != presentationThread) retiredPresentationThreads.push_back(t);
  // A start from another thread (or from a callback) while this stop waited
  // made objects of its own: they stay.
  if (generation != presentationGeneration) return;
  presentationClosing = false;
  endParked = false;
  endWaiting.store(false);
  ReleasePending();
  DestroyObjects();
}

// ---------------------------------------------------------------------------
// Control from the client

void Presentation::Flush() {
  {
    CsLocker hold(presentationLock);
    ReleasePending();  // an end marker too: the range it ended is gone
    endParked = false;
    endWaiting.store(false);
    if (presentationMgr != nullptr) presentationMgr->Clear();
    if (presentationSpeed != nullptr) presentationSpeed->ClearReference();
  }
  SetEvent(pacingCut);
}

void Presentation::SetDirection(uint8_t direction) {
  CsLocker hold(presentationLock);
  if (presentationMgr != nullptr) presentationMgr->SetOrder(direction, 0);
  if (presentationSpeed != nullptr) {
    presentationSpeed->direction = direction;
    presentationSpeed->ClearReference();
  }
}

void Presentation::SetSpeed(int32_t speed) {
  CsLocker hold(presentationLock);
  if (presentationSpeed != nullptr && presentationSpeed->speed != speed) {
    presentationSpeed->speed = speed;
    presentationSpeed->ClearReference();
  }
}

void Presentation::DropStreams(const std::set<StreamId>& stopped) {
  CsLocker hold(presentationLock);
  for (const StreamId& id : stopped) {
    auto found = pending.find(id);
    if (found != pending.end()) {
      PendingSlot& slot = found->second;
      // An end marker is the end of the range, not a frame of the stream:
      // it stays, and with it the slot and the entry it has or will have.
      PendingFrame marker;
      for (uint8_t i = 0; i < slot.count; ++i) {
        PendingFrame& parked = slot.At(i);
        if (parked.endMarker)
          marker = parked;
        else
          owner.Release(parked.frame);
      }
      const bool headWasMarker = slot.count != 0 && slot.Head().endMarker;
      if (slot.waiter != nullptr) slot.waiter->Wake();
      if (slot.crowded) owner.WakeSlotWaiters();
      slot.waiter = nullptr;
      slot.crowded = false;
      if (marker.frame != nullptr) {
        slot.first = 0;
        slot.count = 0;
        slot.PushBack(marker);
        if (headWasMarker) continue;  // its entry is in the order already
        if (presentationMgr != nullptr) {
          presentationMgr->RemoveAll(id);
          presentationMgr->Push(id, marker.kind, marker.entryTime);
        }
        continue;
      }
      pending.erase(found);
    }
    if (presentationMgr != nullptr) presentationMgr->RemoveAll(id);
  }
}

uint64_t Presentation::GetPendingCount() {
  CsLocker hold(presentationLock);
  uint64_t count = 0;
  for (const auto& entry : pending) count += entry.second.count;
  return count;
}

void Presentation::ReleasePending() {
  for (auto& entry : pending)
    for (uint8_t i = 0; i < entry.second.count; ++i) owner.Release(entry.second.At(i).frame);
  pending.clear();
  owner.WakeSlotWaiters();
}

// ---------------------------------------------------------------------------
// Parking, on the media threads

Presentation::Parking Presentation::Park(SlotWaiter& waiter, Thread& thread, const std::atomic<bool>& leaving,
                                         const std::atomic<bool>& stopped, Stream* frame, bool endMarker,
                                         uint32_t endValue) {
  int64_t time = frame->time;
  if (endMarker) time = frame->direction == kForward ? kEndMarkerForward : kEndMarkerBackward;
  for (;;) {
    uint64_t seen;
    Parking result;
    bool settled;
    bool entered = false;
    {
      CsLocker hold(presentationLock);
      // Read before the stop and the leaving threads are looked at: a
      // wake-up that comes after those readings moves it, so none is lost.
      seen = waiter.Wakes();
      settled = TryPark(waiter, thread, leaving, stopped, frame, endMarker, endValue, time, result, entered);
    }
    if (settled) {
      // Woken after the lock is let go: the presentation thread takes that
      // lock at once, and a look that finds nothing resets the event under
      // it, so the frame parked here is seen either way. A frame parked
      // behind others of its stream comes after them and wakes nothing: the
      // look that takes the one before it sees it.
      if (result == Parking::kParked && entered) SetEvent(presentationReady);
      // The presentation thread may still owe this waiter its wake-up.
      waiter.AwaitNotifyDone();
      return result;
    }
    // Waiting, this thread brings nothing earlier: a presentation thread
    // that holds a frame for it looks again.
    if (holdingForEarlier.load()) SetEvent(presentationReady);
    // The presentation thread, a stop, a thread-count change, a flush or a
    // leaving thread's end moves the wake count.
    waiter.WaitPast(seen);
  }
}

bool Presentation::TryPark(SlotWaiter& waiter, Thread& thread, const std::atomic<bool>& leaving,
                           const std::atomic<bool>& stopped, Stream* frame, bool endMarker, uint32_t endValue,
                           int64_t time, Parking& result, bool& entered) {
  const StreamId id = frame->streamId;
  // A thread a Stop took out gives up even when another host thread has
  // started the client again since: the presentation thread that Stop ends
  // next would never free its slot.
  const bool stopping = thread.IsStopThread(0) && (stopped.load() || !owner.IsClientStarted());
  auto slot = pending.find(id);
  if (slot != pending.end() && slot->second.waiter == &waiter) slot->second.waiter = nullptr;
  // Only a stopping client gives up: a thread that a lower thread count
  // let go still hands its frame over, in order, and then ends.
  result = stopping                            ? Parking::kStopping
           : presentationMgr == nullptr        ? Parking::kNoPresentation
           : endMarker && endParked            ? Parking::kAlreadyEnding
                                               : Parking::kParked;
  if (result != Parking::kParked) return true;
  // A thread that stays waits while one that is leaving may still hand
  // over a frame: that frame is earlier in its stream than anything the
  // stream's new thread takes out. The leaving thread wakes every waiter
  // when it ends.
  const bool yield = !leaving.load() && owner.RetiredMediaThreadsLeaving();
  if (slot == pending.end()) slot = pending.emplace(id, PendingSlot{}).first;
  PendingSlot& parked = slot->second;
  if (!yield && Fits(parked, time, endMarker)) {
    parked.PushBack(PendingFrame{frame, endMarker, endValue, time, static_cast<char>(frame->type)});
    // Only the first parked frame of a stream is in the order: the one
    // behind it enters when it is taken out, so the order holds one entry
    // per stream as it would with one frame parked each.
    entered = parked.count == 1;
    if (entered) presentationMgr->Push(id, static_cast<char>(frame->type), time);
    if (endMarker) endParked = true;
    return true;
  }
  if (!yield) {
    // The presentation thread wakes this thread alone once it has taken
    // frames out of this slot; from then on this frame may come before what
    // other threads have parked.
    waiter.MarkWaiting(SlotWaiter::OrderKey(time, frame->direction), endMarker);
    if (parked.waiter == nullptr) {
      parked.waiter = &waiter;
      parked.waiterTime = endMarker ? SlotWaiter::kNothingToCome : SlotWaiter::OrderKey(time, frame->direction);
    } else {
      parked.crowded = true;
    }
  }
  return false;
}

bool Presentation::Fits(const PendingSlot& slot, int64_t time, bool endMarker) {
  if (slot.count == 0) return true;
  if (slot.count == kSlotCapacity) return false;
  const int32_t speed = presentationSpeed != nullptr ? presentationSpeed->speed : 0;
  // Pacing off: every frame is due at once.
  if (speed == 0) return true;
  // Paced, an end marker waits until the stream's frames are out, as the
  // end of a range is not shown at a time of its own; nothing joins behind
  // one either.
  if (endMarker || slot.Head().endMarker) return false;
  const int64_t headTime = slot.Head().entryTime;
  // The distance in media time, without overflow for any two times.
  const uint64_t distanceMs =
      time >= headTime ? uint64_t(time) - uint64_t(headTime) : uint64_t(headTime) - uint64_t(time);
  // Slowed down, even a millisecond of media time lasts longer than that.
  if (speed < 0) return distanceMs <= uint64_t(kParkAheadUs) / 1000 / uint64_t(-int64_t(speed));
  if (distanceMs > (uint64_t(1) << 40)) return false;
  return distanceMs * 1000 / uint64_t(speed) <= uint64_t(kParkAheadUs);
}

bool Presentation::FreesWaiter(const PendingSlot& slot) {
  if (slot.count <= kSlotWakeAt) return true;
  // Backward, what the thread holds is earlier than what it parked: woken
  // at every take, it keeps its place in the order.
  if (presentationSpeed == nullptr || presentationSpeed->direction != kForward) return true;
  // Something pushed to that thread meanwhile may come before the frame it
  // holds (a late sample of another of its streams): it must bring it now.
  return slot.waiter->NextTime() < slot.waiterTime;
}

// ---------------------------------------------------------------------------
// The presentation loop

void Presentation::Run(Thread& thread) {
  const EventHandle handles[2] = {thread.GetStopThreadEvent(), presentationReady};
  uint32_t pollMs = kInfinite;
  TakenRun run;
  // While frames are parked one after another, the thread looks for the
  // next before it sleeps, so that the media thread parking it wakes nobody.
  BusyLook look;
  for (;;) {
    const uint32_t woken = PollThenWait(2, handles, look.LookUs(GetWallMicros()), pollMs);
    if (woken == 0) break;
    if (woken != 1 && woken != kWaitTimeout) continue;

    TakeDue(thread, run);
    pollMs = run.pollMs;
    const Taken status = run.status;
    const int64_t wait = run.notDueWait;
    const bool took = run.count != 0;
    if (took) look.OnTake(GetWallMicros());
    if (!ShowTaken(thread, run)) break;
    if (status == Taken::kClosed) return;
    if (status == Taken::kNotDue) {
      // Frames shown first made the wait stale: the look is made again.
      if (took) {
        SetEvent(presentationReady);
        continue;
      }
      if (!WaitNotDue(thread, wait)) break;
    }
  }
  CsLocker hold(presentationLock);
  if (presentationThread.get() == &thread) presentationRunning = false;
}

void Presentation::TakeDue(Thread& thread, TakenRun& run) {
  run.count = 0;
  run.wait = 0;
  run.notDueWait = 0;
  // Asked before the presentation's lock is taken: the media threads park
  // meanwhile instead of queueing behind a presentation thread that waits
  // for the client's lock.
  int64_t earliest = owner.EarliestFrameMayCome();
  bool crowded = false;
  run.freedCount = 0;
  {
    CsLocker hold(presentationLock);
    TakeDueLocked(thread, run, earliest, crowded);
  }
  // Each freed thread waits in Park until it has been notified here.
  for (size_t i = 0; i < run.freedCount; ++i) run.freed[i]->NotifyFreed();
  run.freedCount = 0;
}

void Presentation::TakeDueLocked(Thread& thread, TakenRun& run, int64_t& earliest, bool& crowded) {
  for (;;) {
    PendingFrame& next = run.frames[run.count];
    int64_t wait = 0;
    SlotWaiter* freed = nullptr;
    const Taken taken = TakeNext(thread, next, wait, earliest, crowded, freed);
    if (freed != nullptr) run.freed[run.freedCount++] = freed;
    if (taken != Taken::kFrame) {
      // An entry whose stream was stopped leaves the event set: the next
      // look goes on past it.
      run.status = taken;
      run.notDueWait = wait;
      break;
    }
    ++run.count;
    run.status = Taken::kFrame;
    // A frame still to be waited for, or the end of a range, closes the
    // run: what comes after it is looked at once it is shown.
    if (wait > 0 || next.endMarker || crowded || run.count == kMaxTaken) {
      run.wait = wait;
      break;
    }
  }
  // A look that ended on a taken frame may leave frames parked behind it
  // whose threads sleep until their slots run low: nobody else would set
  // the event for them, so the next look is owed here.
  if (run.status == Taken::kFrame) SetEvent(presentationReady);
  if (run.status != Taken::kClosed) run.pollMs = PollTimeout();
}

bool Presentation::ShowTaken(Thread& thread, TakenRun& run) {
  const EventHandle pacing[2] = {thread.GetStopThreadEvent(), pacingCut};
  for (size_t i = 0; i < run.count; ++i) {
    PendingFrame& next = run.frames[i];
    if (i != 0 && thread.IsStopThread(0)) {
      // Stopping: the frame first taken is shown at once, as a stop cuts
      // its wait short; what came with it goes back, as it would have from
      // pending.
      for (size_t j = i; j < run.count; ++j) owner.Release(run.frames[j].frame);
      run.count = 0;
      return false;
    }
    if (next.endMarker) {
      EndShownPlayback(thread, next);
      continue;
    }
    if (i + 1 == run.count && run.wait > 0) WaitMicros(2, pacing, run.wait);
    owner.ShowPresented(next.frame, run.shown);
  }
  run.count = 0;
  return true;
}

uint32_t Presentation::PollTimeout() {
  if (holdingForEarlier.load()) return kHoldPollMs;
  return presentationClosing || endWaiting.load() ? kPresentationPollMs : kInfinite;
}

Presentation::Taken Presentation::TakeNext(Thread& thread, PendingFrame& next, int64_t& wait, int64_t& earliest,
                                           bool& crowded, SlotWaiter*& freed) {
  StreamId id;
  char kind;
  int64_t time;
  if (presentationMgr == nullptr) {
    ResetEvent(presentationReady);
    return Taken::kNothing;
  }
  if (!presentationMgr->Pop(id, kind, time)) {
    if (presentationClosing && !owner.RetiredMediaThreadsRunning() && owner.GetThreadCount() < 2) {
      // Everything parked is shown and no thread that left can park
      // more: the remaining media thread delivers from now on.
      DestroyObjects();
      presentationClosing = false;
      if (presentationThread.get() == &thread) presentationRunning = false;
      return Taken::kClosed;
    }
    ResetEvent(presentationReady);
    // Nothing parked (a flush took what was held): nothing to hold.
    holdingForEarlier.store(false);
    holdSince = 0;
    return Taken::kNothing;
  }
  auto found = pending.find(id);
  // An entry whose frame is gone (its stream was stopped) is dropped;
  // kept, it would come up again forever.
  if (found == pending.end() || found->second.count == 0) return Taken::kNothing;
  PendingSlot& parked = found->second;
  const PendingFrame& slot = parked.Head();
  if (slot.endMarker && !EndMayCome(id, kind, time)) return Taken::kNothing;
  if (!slot.endMarker && presentationSpeed != nullptr && StaysParked(slot, id, kind, time, wait))
    return Taken::kNotDue;
  if (!slot.endMarker && HoldsForEarlier(slot, id, kind, time, earliest)) return Taken::kNothing;
  TakeOut(id, parked, next, earliest, crowded, freed);
  if (next.frame == nullptr) return Taken::kNothing;
  ResetEvent(pacingCut);
  return Taken::kFrame;
}

bool Presentation::EndMayCome(const StreamId& id, char kind, int64_t time) {
  ResetEvent(presentationReady);
  endWaiting.store(true);
  if (!owner.MediaThreadsDrained()) {
    presentationMgr->Push(id, kind, time);
    return false;
  }
  endWaiting.store(false);
  return true;
}

bool Presentation::StaysParked(const PendingFrame& slot, const StreamId& id, char kind, int64_t time,
                               int64_t& wait) {
  const int64_t frameTime = slot.entryTime;  // the frame's own time, copied when parked
  const int64_t anchor = presentationSpeed->refStreamTime;
  wait = presentationSpeed->GetWaitMicros(frameTime);
  if (wait <= 0 || presentationSpeed->refStreamTime != anchor) return false;
  // Not due yet: the frame stays parked, and the wait ends early when
  // another is parked, which may come first (the first frame of a stream on
  // another media thread, parked a moment after this one, must not start
  // the schedule a frame late).
  presentationMgr->Push(id, kind, time);
  ResetEvent(presentationReady);
  ResetEvent(pacingCut);
  return true;
}

bool Presentation::HoldsForEarlier(const PendingFrame& slot, const StreamId& id, char kind, int64_t time,
                                   int64_t earliest) {
  const int64_t frameTime = slot.entryTime;  // the frame's own time, copied when parked
  // Compared in showing order: backward a later picture comes first.
  const int64_t frameKey = SlotWaiter::OrderKey(frameTime, presentationSpeed != nullptr ? presentationSpeed->direction
                                                                                        : uint8_t(kForward));
  // Nothing that comes first may come: the common case, with no clock read.
  if (earliest >= frameKey) {
    holdSince = 0;
    holdingForEarlier.store(false);
    return false;
  }
  const int64_t now = GetWallMicros();
  if (holdSince == 0) holdSince = now;
  const bool giveUp = now - holdSince >= SampleRouter::kMaxHoldForOrderUs;
  if (giveUp) owner.EarlierFrameMayCome(frameKey, true);  // marks what held it back as stale
  if (!giveUp) {
    presentationMgr->Push(id, kind, time);
    holdingForEarlier.store(true);
    ResetEvent(presentationReady);
    return true;
  }
  holdSince = 0;
  holdingForEarlier.store(false);
  return false;
}

void Presentation::TakeOut(const StreamId& id, PendingSlot& slot, PendingFrame& next, int64_t& earliest,
                           bool& crowded, SlotWaiter*& freed) {
  next = slot.PopFront();
  if (slot.count != 0) {
    const PendingFrame& behind = slot.Head();
    presentationMgr->Push(id, behind.kind, behind.entryTime);
  }
  // Only the thread that waits for this slot is woken. From now on the
  // frame it holds may come before what others have parked.
  if (slot.waiter != nullptr && FreesWaiter(slot)) {
    slot.waiter->MarkFreed();
    freed = slot.waiter;
    earliest = std::min(earliest, slot.waiter->NextTime());
    slot.waiter = nullptr;
  }
  if (slot.crowded) {
    owner.WakeSlotWaiters();
    crowded = true;
  }
  slot.crowded = false;
}

bool Presentation::WaitNotDue(Thread& thread, int64_t wait) {
  const EventHandle waits[3] = {thread.GetStopThreadEvent(), pacingCut, presentationReady};
  if (WaitMicros(3, waits, wait) == 0) return false;
  // Due, cut short, or another frame parked: look again.
  SetEvent(presentationReady);
  return true;
}

void Presentation::EndShownPlayback(Thread& thread, const PendingFrame& next) {
  const uint8_t tag = next.frame->tag;
  owner.Release(next.frame);
  owner.FinishAvSync(thread);
  {
    CsLocker hold(presentationLock);
    endParked = false;
  }
  // The presentation goes on: the next range plays through it.
  SetEvent(presentationReady);
  owner.ReportPlaybackEnd(tag, next.endValue);
}

}  // namespace Tamrel
