// The media-thread loop of SearchMediaClientImpl: each pass takes one sample
// out of the thread's stream manager, asks SampleRouter what to do with it,
// and carries that out (decoding, holding pictures back for the time order,
// pacing and delivery, parking frames for the presentation thread, the A/V
// feed, the end of a range). Methods of SearchMediaClientImpl kept in their
// own file; the members they use are declared in its header.
#include <algorithm>
#include <deque>
#include <list>
#include <thread>
#include <utility>

#include "Clock.h"
#include "MultipleStreamMgr.h"
#include "OwnedStream.h"
#include "ResultCodes.h"
#include "SearchMediaClientImpl.h"
#include "Waits.h"

namespace Tamrel {

namespace {

// Frames one media thread holds back to keep its streams in one time order;
// past this many the earliest is shown whatever may still come (a stream
// whose decoder holds pictures while its queue waits for the host).
constexpr size_t kMaxReordered = 16;
// Step mode holds more, this many for each stream the thread serves: a
// step waits for every stream to have brought its next picture, and while
// one stream's decoder holds an early picture until its next sample comes,
// every other stream's decoder hands out the pictures of the samples the
// host pushed in between, as many as a frame-threaded decoder holds back
// (a dozen or so each on a machine of many cores).
constexpr size_t kMaxReorderedPerSteppedStream = 24;
// The heap's order: the frame shown first in direction at the front.
struct ShownLater {
  uint8_t direction;
  bool operator()(const OwnedStream& a, const OwnedStream& b) const {
    return SlotWaiter::OrderKey(a->time, direction) > SlotWaiter::OrderKey(b->time, direction);
  }
};
// Backward play waits at most this long before retrying a queue that cannot
// start; a push (the key frame it waits for, perhaps) ends the wait sooner.
constexpr uint32_t kBackwardRetryMs = 5;
// How often a thread holding frames for the time order looks again on its
// own, so that a bound that does not move lets them go after
// SampleRouter::kMaxHoldForOrderUs.
constexpr uint32_t kReorderedPollMs = 50;
// Unencoded video with one media thread: at most this many samples are
// taken out of the queues in one hold. A thread that keeps up with its
// host would otherwise take the stream lock, and move the queues' lines
// between its core and the host's, for every sample.
constexpr size_t kAheadMax = 16;
// After a take of fewer than half of kAheadMax, the next waits this long
// for more to gather.
constexpr int64_t kGatherUs = 10;

}  // namespace

int SearchMediaClientImpl::OnThreadHandlerRun(Thread& thread) {
  RunMediaThread(thread);
  return 0;
}

void SearchMediaClientImpl::PacingWait(Thread& thread, int64_t us) {
  if (us <= 0) return;
  const EventHandle stop = thread.GetStopThreadEvent();
  WaitMicros(1, &stop, us);
}

void SearchMediaClientImpl::RunMediaThread(Thread& thread) {
  MediaThreadPtr self;
  MediaThreadPtr retired;
  {
    CsLocker hold(lock);
    for (const MediaThreadPtr& media : threads)
      if (media->thread == thread) self = media;
    for (const MediaThreadPtr& media : retiredThreads)
      if (media->thread == thread) retired = media;
  }
  if (!self) {
    // Let go (its streams handed on) before its loop began: threads that
    // stay may already wait for it to have handed over a frame.
    if (retired && !retired->loopDone.exchange(true) && retired->leaving.load()) {
      leavingThreads.fetch_sub(1);
      WakeSlotWaiters();
    }
    return;
  }
  // The streams queued for this thread are counted under it, so that their
  // decoders open with the share they keep.
  self->streamMgr->SetFeeder();
  StreamId lastSyncStream;
  const EventHandle handles[2] = {thread.GetStopThreadEvent(), self->wake};
  for (;;) {
    // Frames kept for the time order are looked at again now and then, so
    // that a bound that never moves lets them go.
    // While samples come one after another the thread looks for the next
    // one before it sleeps (BusyLook), so that the host finds it awake.
    const uint32_t woken = PollThenWait(2, handles, self->look.LookUs(GetWallMicros()),
                                        self->reordered.empty() ? kInfinite : kReorderedPollMs);
    // A thread a lower count let go still hands on what it took out
    // ahead, in its passes, as it hands on the frame of the pass it is in;
    // it ends once a pass hands on nothing more.
    const bool handsOnAhead = woken == 0 && self->leaving.load() && !self->stopped.load() && !self->ahead.empty();
    if (woken == 0 && !handsOnAhead) break;
    if (!handsOnAhead && woken != 1 && !(woken == kWaitTimeout && !self->reordered.empty())) continue;
    const size_t aheadBefore = self->ahead.size();
    self->inPass.store(1);
    const bool goOn = MediaPass(thread, self, lastSyncStream);
    PublishNextTime(*self);
    self->inPass.store(0);
    // The presentation thread may be waiting for this thread to have shown
    // its part of the range.
    presentation.OnPassEnded();
    if (!goOn) break;
    if (handsOnAhead && self->ahead.size() >= aheadBefore) break;
  }
  // Frames held back for the time order when the client stopped go back,
  // and so do samples taken out ahead.
  DropReordered(self);
  DropAhead(*self);
  // Threads that stay may wait for this one to have handed over its frame.
  if (!self->loopDone.exchange(true) && self->leaving.load()) {
    leavingThreads.fetch_sub(1);
    WakeSlotWaiters();
  }
  // Dropping self may destroy the record, its manager and this Thread.
}

bool SearchMediaClientImpl::MediaPass(Thread& thread, const MediaThreadPtr& self, StreamId& lastSyncStream) {
  MultipleStreamMgr* mgr = self->streamMgr.get();
  // Reset before looking at the queues: a push that lands after the look
  // sets the event again, so no wake-up is lost. After a pass that took a
  // sample the event stays set instead (more is likely queued): the host
  // then finds it set and changes nothing, where a reset for every sample
  // would have it set the event again for every sample. A pass that finds
  // nothing is then followed by one that resets first and looks again, so
  // the thread still sleeps only after a look made with the event reset.
  if (!self->keepWake) ResetEvent(self->wake);
  self->keepWake = false;
  PassState state;
  bool resumeCheck;
  if (!BeginPass(*self, state, resumeCheck)) {
    // No step owed: the wait for an earlier picture starts afresh with the
    // next step, rather than counting the time nobody asked for one. What
    // a flush made unwanted goes back now, not at the next step.
    self->stuckBound = INT64_MIN;
    if ((!self->reordered.empty() || self->stepEnd) && self->reorderedClears != self->streamMgr->GetClearCount())
      DropReordered(self);
    return true;
  }
  self->publishNext = state.threadCount >= 2 && state.playMode == kContinuous;
  self->publishDirection = state.direction;
  SettleReordered(thread, self, state);
  if (resumeCheck) OnResumeBuffering(0);
  if (state.playMode == kStep) {
    bool goOn = true;
    if (StepFromReordered(thread, self, state, goOn)) return goOn;
  }
  if (state.direction == kBackward && ShowOwedPicture(thread, self, state)) return true;
  if (state.direction == kForward && ShowEndedStreamPicture(thread, self, state)) return true;

  // Forward, nothing queued means nothing to take out, and the look takes
  // no lock: a thread faster than its host finds its queues empty after
  // nearly every sample, and would take the lock the host's next push
  // wants. (Backward, an empty queue still answers that it cannot start,
  // which asks the host to resume.)
  OwnedStream sample;
  int popped = kErrNothing;
  if (TakeAhead(*self, state, sample)) {
    popped = kOk;
  } else {
    if (state.direction == kForward && !mgr->MayHaveQueued()) {
      IdlePass(thread, self, state);
      return true;
    }
    Stream* taken = nullptr;
    popped = mgr->PopStream(taken);
    sample = OwnedStream::FromHost(taken, state.allocator);
  }
  if (popped == kErrBackwardNotReady) {
    OnResumeBuffering(1);
    // The host streams the group's samples key frame last: waiting out the
    // whole retry time after it came would leave the decoder idle between
    // groups for nothing.
    const EventHandle stopOrPush[2] = {thread.GetStopThreadEvent(), self->wake};
    WaitMicros(2, stopOrPush, int64_t(kBackwardRetryMs) * 1000);
    SetEvent(self->wake);
    return true;
  }
  if (popped != kOk || !sample) {
    IdlePass(thread, self, state);
    return true;
  }
  self->takenClears = mgr->GetClearCount();
  self->look.OnTake(GetWallMicros());
  self->keepWake = true;
  // More may be queued: come back for it.
  SetEvent(self->wake);
  // A step waits for an earlier picture as long as samples still come out
  // (the host's next one brings it); only a wait with nothing to take out
  // counts against the bound's time.
  if (state.playMode == kStep) self->stuckBound = INT64_MIN;

  SampleRouter::State routing;
  const SampleRouter::Facts facts = ReadFacts(sample.get(), state, lastSyncStream, routing);
  const SampleRouter::Route route = SampleRouter::RouteSample(facts, routing);
  if (route.clearBackFromSync) lastSyncStream = StreamId();
  if (route.endsKeyWait) {
    CsLocker hold(keyWaitLock);
    keyWaitStreams.erase(facts.id);
    keyWaitAny.store(!keyWaitStreams.empty());
  }
  return CarryOut(thread, self, std::move(sample), facts.id, route, state, lastSyncStream);
}

bool SearchMediaClientImpl::CarryOut(Thread& thread, const MediaThreadPtr& self, OwnedStream sample, const StreamId& id,
                                     const SampleRouter::Route& route, const PassState& state,
                                     StreamId& lastSyncStream) {
  switch (route.action) {
    case SampleRouter::Action::kEndPlayback:
      ShowBeforeEnd(thread, self, state);
      if (state.playMode == kStep) {
        // A flush meanwhile (a new step range, a change of direction) made
        // the end stale: it goes back.
        if (self->takenClears != self->streamMgr->GetClearCount()) return true;
        // Every picture still held back is owed a step of its own before
        // the end.
        if (!self->reordered.empty()) {
          self->stepEnd = std::move(sample);
          return true;
        }
      }
      return EndPlayback(self, std::move(sample), state);
    case SampleRouter::Action::kFeedAvAudio:
      FeedAvAudio(thread, self, std::move(sample));
      return true;
    case SampleRouter::Action::kFeedAvVideo:
      FeedAvSync(thread, sample);  // a frame not taken goes back with the handle
      sample.reset();
      lastSyncStream = id;
      return true;
    case SampleRouter::Action::kDiscardGroup:
      self->streamMgr->DiscardHeadGop(id);
      return true;
    case SampleRouter::Action::kDecodeVideo:
      DecodeVideo(thread, self, std::move(sample), state, route.drainStream);
      return true;
    case SampleRouter::Action::kPresentVideo:
      PresentPicture(thread, self, std::move(sample), state);
      return true;
    case SampleRouter::Action::kDeliverAudio:
      DeliverAudio(self, std::move(sample), state);
      return true;
    case SampleRouter::Action::kDeliverData:
      // The data record goes back whatever the observer answers.
      if (state.observer != nullptr && IsDeliverable(sample.get(), state)) state.observer->OnData(this, sample.get());
      return true;
    default:
      return true;  // out of range, unwanted, or waiting: the record goes back
  }
}

bool SearchMediaClientImpl::BeginPass(MediaThread& media, PassState& state, bool& resumeCheck) {
  // Samples one after another: nothing the last reading holds has changed
  // while the epoch stays, and the host's push then has `lock` to itself.
  if (media.lastReadHolds && controlEpoch.load() == media.lastRead.controlEpoch) {
    state = media.lastRead;
    resumeCheck = false;
    return true;
  }
  CsLocker hold(lock);
  state = {playMode,
           threadCount,
           control.direction,
           control.beginTime,
           control.endTime,
           stepTarget,
           stepEpoch,
           observer,
           allocator,
           control.allVideo != 0,
           control.allAudio != 0,
           keyFramesOnly == 1,
           controlEpoch.load()};
  media.lastReadHolds = false;
  if (playMode == kStep && stepCount == 0) return false;
  // Read in the same hold: the resume check has nothing to do unless the
  // host was asked to pause or a notice is being made.
  resumeCheck = streamingPaused != 0 || noticeBusy;
  media.lastRead = state;
  media.lastReadHolds = playMode == kContinuous && !resumeCheck;
  return true;
}

void SearchMediaClientImpl::SettleReordered(Thread& thread, const MediaThreadPtr& self, const PassState& state) {
  if (self->reordered.empty() && !self->stepEnd) return;
  // Held back for the time order: unwanted after a flush, a stop or a
  // change of direction or mode; shown as they are once a second media
  // thread hands frames to the presentation thread.
  if (self->reorderedClears != self->streamMgr->GetClearCount() ||
      !SampleRouter::HoldsForOrder(RoutingState(state), true, true) || state.direction != self->reorderedDirection)
    DropReordered(self);
  else if (state.playMode == kContinuous && state.threadCount >= 2)
    ShowInOrder(thread, self, state, true);
}

bool SearchMediaClientImpl::StepFromReordered(Thread& thread, const MediaThreadPtr& self, const PassState& state,
                                              bool& goOn) {
  if (self->reordered.empty() && !self->stepEnd) return false;
  const size_t before = self->reordered.size();
  // Once the end was met nothing more is taken out: what is held back is
  // all that is left of the range.
  ShowInOrder(thread, self, state, bool(self->stepEnd));
  if (self->stepEnd) {
    if (self->reordered.empty() && StepOwed(state)) goOn = EndPlayback(self, std::move(self->stepEnd), state);
    return true;
  }
  // Nothing could be shown yet: the next sample taken out may bring the
  // earlier picture that is waited for.
  if (self->reordered.size() == before) return false;
  SetEvent(self->wake);  // more steps may be owed
  return true;
}

bool SearchMediaClientImpl::StepOwed(const PassState& state) {
  CsLocker hold(lock);
  return playMode == kStep && stepEpoch == state.stepEpoch && stepCount > 0;
}

bool SearchMediaClientImpl::ShowOwedPicture(Thread& thread, const MediaThreadPtr& self, const PassState& state) {
  // Backward, a group's first sample also stands for the leading pictures
  // of the group shown before it: those are shown one a pass, before the
  // next sample is taken, so that each step shows one picture.
  Stream* owed = nullptr;
  if (self->streamMgr->Drain(StreamId(), owed) != kOk || owed == nullptr) return false;
  OwnedStream picture = OwnedStream::FromHost(owed, state.allocator);
  self->holdsPictures.store(true);
  SetEvent(self->wake);
  PresentPicture(thread, self, std::move(picture), state);
  return true;
}

bool SearchMediaClientImpl::ShowEndedStreamPicture(Thread& thread, const MediaThreadPtr& self,
                                                   const PassState& state) {
  // A stream left with only its end record hands out what its decoder
  // holds when that comes first: its last pictures keep their place in the
  // time order of the streams that play on.
  if (!self->holdsPictures.load()) return false;
  Stream* last = nullptr;
  if (self->streamMgr->DrainEndedFirst(last) != kOk || last == nullptr) return false;
  OwnedStream picture = OwnedStream::FromHost(last, state.allocator);
  SetEvent(self->wake);
  PresentPicture(thread, self, std::move(picture), state);
  return true;
}

void SearchMediaClientImpl::PublishNextTime(MediaThread& media) {
  int64_t next = 0;
  const bool any = (media.publishNext || nextTimesRead.load()) && media.streamMgr != nullptr &&
                   media.streamMgr->FirstShownPictureTime(media.publishDirection, next);
  const int64_t key = any ? SlotWaiter::OrderKey(next, media.publishDirection) : SlotWaiter::kNothingToCome;
  // Written only when it changes: the pushing threads read it for every
  // sample once the client has had two threads (SlotWaiter::LowerNextTime).
  if (media.slot.NextTime() != key) media.slot.SetNextTime(key);
}

bool SearchMediaClientImpl::TakesAhead(const MediaThread& media, const PassState& state) const {
  return state.playMode == kContinuous && state.direction == kForward && state.threadCount == 1 && unpaced.load() &&
         !state.keyFramesOnly && !nextTimesRead.load() && !syncStreamSet.load() && !keyWaitAny.load() &&
         media.reordered.empty() && !media.holdsPictures.load();
}

bool SearchMediaClientImpl::TakeAhead(MediaThread& media, const PassState& state, OwnedStream& out) {
  MultipleStreamMgr& mgr = *media.streamMgr;
  // A flush, a stop or a change of direction since the take: unwanted.
  if (!media.ahead.empty() && media.aheadClears != mgr.GetClearCount()) DropAhead(media);
  if (media.ahead.empty()) {
    if (!TakesAhead(media, state) || !mgr.MayHaveQueued()) return false;
    if (media.aheadSmall) {
      // The host is about as fast as this thread: let a few samples queue
      // up, so that they come out in one hold.
      const int64_t until = GetWallMicros() + kGatherUs;
      while (GetWallMicros() < until) std::this_thread::yield();
    }
    std::deque<Stream*> taken;
    const size_t count = mgr.PopRawAhead(taken, kAheadMax, media.aheadClears);
    media.aheadSmall = count < kAheadMax / 2;
    for (Stream* sample : taken) media.ahead.push_back(OwnedStream::FromHost(sample, state.allocator));
    if (media.ahead.empty()) return false;
  }
  out = std::move(media.ahead.front());
  media.ahead.pop_front();
  if (media.ahead.empty()) {
    mgr.SetTakenAhead(false, 0);
  } else {
    mgr.SetTakenAhead(true, media.ahead.front()->time);
  }
  return true;
}

void SearchMediaClientImpl::DropAhead(MediaThread& media) {
  if (media.ahead.empty()) return;
  media.streamMgr->SetTakenAhead(false, 0);
  media.ahead.clear();  // each sample goes back as its handle goes
}

void SearchMediaClientImpl::IdlePass(Thread& thread, const MediaThreadPtr& self, const PassState& state) {
  // Nothing left to take out. When another thread's stream has ended the
  // range, what this thread's decoders hold is still part of it: shown
  // now, before the end (backward, owed pictures came out pass by pass).
  if (self->holdsPictures.load() && presentation.EndWaiting()) {
    if (state.direction == kForward) DrainDecoders(thread, self, StreamId(), state);
    self->holdsPictures.store(false);
  }
  // Nothing queued: only what the decoders hold can still come first.
  ShowInOrder(thread, self, state, false);
}

SampleRouter::Facts SearchMediaClientImpl::ReadFacts(const Stream* sample, const PassState& state,
                                                     const StreamId& lastSyncStream, SampleRouter::State& routing) {
  SampleRouter::Facts facts;
  facts.type = sample->type;
  facts.encoded = sample->encoded != 0;
  facts.dependent = IsDependentPicture(*sample);
  facts.endOfStream = sample->state == kStateEndOfStream;
  facts.id = sample->streamId;
  // Forward, a sample decoded after the end codes no picture shown before
  // it (display follows decoding). Backward, the samples are key frames,
  // each shown at its display time, which may lie inside the range though
  // it was coded before the range's start.
  facts.rangeTime = sample->time;
  if (state.direction == kBackward) GetDisplayTime(sample, facts.rangeTime);
  facts.backFromSync = !lastSyncStream.IsNull() && lastSyncStream == facts.id;
  routing = RoutingState(state);
  routing.keyFramesOnly = state.keyFramesOnly;
  // Each lock only when its answer is not known already: no stream is
  // synchronised, every stream of the class is wanted, none waits for a
  // key frame is the usual case, and each is one look at a flag.
  if (syncStreamSet.load()) {
    CsLocker hold(syncLock);
    routing.syncStream = syncStream;
  }
  if (WantedByAll(facts.type, state)) {
    facts.wanted = true;
  } else {
    CsLocker hold(lock);
    facts.wanted = IsStreamWanted(facts.type, facts.id);
  }
  if (facts.type == kStreamVideo && state.direction == kForward && keyWaitAny.load()) {
    CsLocker hold(keyWaitLock);
    facts.keyWaiting = keyWaitStreams.count(facts.id) != 0;
  }
  return facts;
}

SampleRouter::State SearchMediaClientImpl::RoutingState(const PassState& state) {
  SampleRouter::State routing;
  routing.playMode = state.playMode;
  routing.direction = state.direction;
  routing.beginTime = state.beginTime;
  routing.endTime = state.endTime;
  routing.stepTarget = state.stepTarget;
  return routing;
}

void SearchMediaClientImpl::DrainDecoders(Thread& thread, const MediaThreadPtr& self, const StreamId& of,
                                          const PassState& state) {
  // Pictures the decoders still hold back belong to the stream: at its end,
  // and after a key frame shown on its own, they are taken out and shown.
  Stream* held = nullptr;
  while (self->streamMgr->Drain(of, held) == kOk && held != nullptr) {
    PresentPicture(thread, self, OwnedStream::FromHost(held, state.allocator), state);
    held = nullptr;
  }
}

void SearchMediaClientImpl::ShowBeforeEnd(Thread& thread, const MediaThreadPtr& self, const PassState& state) {
  if (state.direction == kForward) {
    DrainDecoders(thread, self, StreamId(), state);
    ShowInOrder(thread, self, state, true);
    return;
  }
  // Pictures that waited for a group that did not come are shown as far as
  // their own group makes them.
  Stream* held = nullptr;
  while (self->streamMgr->DrainWaiting(StreamId(), held) == kOk && held != nullptr) {
    PresentPicture(thread, self, OwnedStream::FromHost(held, state.allocator), state);
    held = nullptr;
  }
  ShowInOrder(thread, self, state, true);
}

void SearchMediaClientImpl::FeedAvAudio(Thread& thread, const MediaThreadPtr& self, OwnedStream sample) {
  if (!sample->encoded) {
    FeedAvSync(thread, sample);  // a frame not taken goes back with the handle
    return;
  }
  Stream* decoded = nullptr;
  const int result = self->streamMgr->Decode(sample.get(), decoded);
  OwnedStream frame = OwnedStream::FromHost(decoded, sample.GetAllocator());
  if (result != kOk || !frame) return;
  FeedAvSync(thread, frame);
  frame.reset();  // not taken: back before its source, as always
}

void SearchMediaClientImpl::DecodeVideo(Thread& thread, const MediaThreadPtr& self, OwnedStream sample,
                                        const PassState& state, bool drainAfter) {
  const StreamId id = sample->streamId;
  Stream* decoded = nullptr;
  self->holdsPictures.store(true);
  const int result = self->streamMgr->Decode(sample.get(), decoded);
  OwnedStream frame = OwnedStream::FromHost(decoded, state.allocator);
  sample.reset();  // the picture carries on without its source
  if (result == kOk && frame) PresentPicture(thread, self, std::move(frame), state);
  // Backward, the decoder goes on with the group before the one shown while
  // the host looks at the picture.
  if (state.direction == kBackward) self->streamMgr->FeedAhead(id);
  // Forward, a key frame shown on its own gives its picture only once the
  // decoder lets go of it.
  if (drainAfter) DrainDecoders(thread, self, id, state);
}

void SearchMediaClientImpl::DeliverAudio(const MediaThreadPtr& self, OwnedStream sample, const PassState& state) {
  OwnedStream frame = std::move(sample);
  if (frame->encoded) {
    Stream* decoded = nullptr;
    const int result = self->streamMgr->Decode(frame.get(), decoded);
    OwnedStream made = OwnedStream::FromHost(decoded, state.allocator);
    if (result != kOk || !made) return;  // the sample goes back
    frame = std::move(made);              // the sample goes back here
  }
  if (state.observer != nullptr && IsDeliverable(frame.get(), state) && state.observer->OnAudio(this, frame.get()) != 0)
    (void)frame.release();  // the host keeps it
}

void SearchMediaClientImpl::PresentPicture(Thread& thread, const MediaThreadPtr& self, OwnedStream frame,
                                           const PassState& state) {
  // A picture is judged by its own time, which reordered pictures do not
  // share with the sample they came out with.
  const int64_t time = frame->time;
  if (!SampleRouter::ShowsPicture(time, RoutingState(state))) return;  // the frame goes back
  DeliverVideo(thread, self, std::move(frame), state);
}

void SearchMediaClientImpl::DeliverVideo(Thread& thread, const MediaThreadPtr& self, OwnedStream frame,
                                         const PassState& state) {
  if (state.playMode == kContinuous) {
    // With two or more media threads (or while the presentation thread
    // still shows what was parked before the count dropped) the
    // presentation thread orders, paces and shows the frame.
    switch (presentation.Park(self->slot, self->thread, self->leaving, self->stopped, frame.get(), false, 0)) {
      case Presentation::Parking::kParked:
        (void)frame.release();  // the presentation holds it now
        return;
      case Presentation::Parking::kStopping:
      case Presentation::Parking::kAlreadyEnding:
        return;  // the client is stopping: the frame goes back
      case Presentation::Parking::kNoPresentation:
        break;
    }
  }
  // Without decoders that may hold pictures, frames come out in the order
  // their samples were taken, which is the time order: no need to hold any.
  if (SampleRouter::HoldsForOrder(RoutingState(state), !self->reordered.empty(), self->holdsPictures.load())) {
    // One media thread for every stream: a picture a decoder held back may
    // be older than what another stream shows next, so frames wait until
    // nothing earlier can come.
    if (self->reordered.empty()) {
      self->reorderedClears = self->streamMgr->GetClearCount();
      self->reorderedDirection = state.direction;
    }
    self->reordered.push_back(std::move(frame));
    std::push_heap(self->reordered.begin(), self->reordered.end(), ShownLater{state.direction});
    ShowInOrder(thread, self, state, false);
    return;
  }
  ShowFrame(thread, self, std::move(frame), state);
}

void SearchMediaClientImpl::ShowInOrder(Thread& thread, const MediaThreadPtr& self, const PassState& state,
                                        bool all) {
  if (self->reordered.empty()) return;
  int64_t bound = 0;
  // What may still come is bounded by its picture shown first (forward its
  // earliest, backward its latest).
  bool bounded = !all && self->streamMgr->FirstShownPictureTime(state.direction, bound);
  const bool stepped = state.playMode == kStep;
  const size_t cap =
      stepped ? std::max(kMaxReordered, kMaxReorderedPerSteppedStream * self->streamMgr->GetStreamCount())
              : kMaxReordered;
  while (!self->reordered.empty()) {
    // A callback may have flushed the client meanwhile.
    if (self->reorderedClears != self->streamMgr->GetClearCount()) {
      DropReordered(self);
      return;
    }
    // One picture a step: the rest waits for the steps to come.
    if (stepped && !StepOwed(state)) return;
    const int64_t firstTime = self->reordered.front()->time;
    if (bounded && SlotWaiter::OrderKey(firstTime, state.direction) > SlotWaiter::OrderKey(bound, state.direction) &&
        self->reordered.size() <= cap) {
      // What keeps it back may never come (a stream whose host stopped
      // pushing while its decoder holds pictures): after a while the store
      // no longer waits for that bound.
      const int64_t now = GetWallMicros();
      if (bound != self->stuckBound) {
        self->stuckBound = bound;
        self->stuckSince = now;
        return;
      }
      if (now - self->stuckSince < SampleRouter::kMaxHoldForOrderUs) return;
      bounded = false;
    }
    std::pop_heap(self->reordered.begin(), self->reordered.end(), ShownLater{state.direction});
    OwnedStream first = std::move(self->reordered.back());
    self->reordered.pop_back();
    ShowFrame(thread, self, std::move(first), state);
  }
}

void SearchMediaClientImpl::DropReordered(const MediaThreadPtr& self) {
  self->reordered.clear();  // each frame goes back as its handle goes
  self->stepEnd.reset();
}

void SearchMediaClientImpl::ShowFrame(Thread& thread, const MediaThreadPtr& self, OwnedStream frame,
                                      const PassState& state) {
  if (state.observer == nullptr) return;  // nobody to show it to: it goes back
  const StreamId id = frame->streamId;
  // Read before the host gets the frame: it may release it while keeping it.
  const int64_t time = frame->time;
  if (state.playMode == kContinuous) {
    // Paced here rather than asleep inside the manager, so that Stop cuts
    // the wait short.
    PacingWait(thread, self->streamMgr->PaceStreamMicros(id, time));
  }
  // A thread a Stop took out shows nothing more (even if the client was
  // started again meanwhile); a retired thread finishes its frame.
  const bool stopped = thread.IsStopThread(0) && (self->stopped.load() || !IsStarted());
  if (stopped || !IsDeliverable(frame.get(), state)) return;  // it goes back
  if (state.observer->OnVideo(this, frame.get()) != 0)
    (void)frame.release();  // the host keeps it
  else
    frame.reset();  // given back before the step count's lock below
  lastPresentedTime.store(time);
  if (state.playMode != kStep) return;
  CsLocker hold(lock);
  // A step restarted while this frame was on its way owes its own frame:
  // only a frame of the current steps counts against them.
  if (state.playMode == kStep && state.stepEpoch == stepEpoch) {
    if (stepCount > 0) --stepCount;
    MovePassEpoch();
    if (stepCount == 0) ResetEvent(self->wake);
  }
}

void SearchMediaClientImpl::WakeSlotWaiters() {
  CsLocker hold(lock);
  for (const MediaThreadPtr& media : threads) media->slot.Wake();
  for (const MediaThreadPtr& media : retiredThreads) media->slot.Wake();
}

bool SearchMediaClientImpl::EndPlayback(const MediaThreadPtr& self, OwnedStream sample, const PassState& state) {
  const uint32_t endValue = GetEndValue(sample.get());
  if (state.playMode == kContinuous) {
    switch (presentation.Park(self->slot, self->thread, self->leaving, self->stopped, sample.get(), true, endValue)) {
      case Presentation::Parking::kParked:
        // The presentation thread ends the playback once every media thread
        // has shown its part of the range; this thread plays on (what it
        // takes out beyond the end goes back).
        (void)sample.release();  // the presentation holds it now
        return true;
      case Presentation::Parking::kAlreadyEnding:
        return true;  // another thread met the end of this range first: it goes back
      case Presentation::Parking::kStopping:
        return true;  // it goes back
      case Presentation::Parking::kNoPresentation:
        break;  // one media thread: it ends the playback itself
    }
  }
  const uint8_t tag = sample->tag;
  sample.reset();
  // What the synchronised stream still buffers belongs to the range too.
  DeliverAvSyncTail(self->thread);
  ClearAvSyncStream();
  ResetEvent(self->wake);
  std::list<MediaThreadPtr> ended;  // retired before and finished; destroyed outside the lock
  {
    // The thread leaves the client before the host hears of the end: what
    // the host pushes once told goes to a new media thread, not into the
    // queues of this one, which are given back below.
    CsLocker hold(lock);
    for (auto it = streamThreads.begin(); it != streamThreads.end();)
      it = it->second == self ? streamThreads.erase(it) : std::next(it);
    auto found = std::find(threads.begin(), threads.end(), self);
    // A Stop made meanwhile took the record already: then the count is
    // Stop's business.
    if (found != threads.end()) {
      threads.erase(found);
      if (threadCount > 0) --threadCount;
      MovePassEpoch();
      // Stop waits for this thread: it still gives back what is queued below.
      TakeEndedRetired(ended);
      retiredThreads.push_back(self);
    }
  }
  ended.clear();
  if (state.observer != nullptr) state.observer->OnPlaybackEnd(this, tag, endValue);
  self->streamMgr->ClearAll();
  return false;
}

}  // namespace Tamrel
