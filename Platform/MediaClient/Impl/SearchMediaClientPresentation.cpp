// What SearchMediaClientImpl does for its Presentation (the PresentationOwner
// calls): the state of the media threads, and handing frames and the end of
// a range to the host. Methods of SearchMediaClientImpl kept in their own
// file; the members they use are declared in its header.
#include <algorithm>
#include <list>

#include "MultipleStreamMgr.h"
#include "OwnedStream.h"
#include "SearchMediaClientImpl.h"

namespace Tamrel {

void SearchMediaClientImpl::StartPresentation() {
  int32_t s;
  uint8_t d;
  {
    CsLocker hold(lock);
    s = speed;
    d = control.direction;
  }
  presentation.Start(s, d);
}

bool SearchMediaClientImpl::MediaThreadsDrained() {
  std::list<MediaThreadPtr> all;
  {
    CsLocker hold(lock);
    all = threads;
    all.insert(all.end(), retiredThreads.begin(), retiredThreads.end());
  }
  // The queue first, then the pass: a thread takes a sample out only inside
  // a pass, so a sample is always seen in one place or the other.
  bool drained = true;
  for (const MediaThreadPtr& media : all) {
    if (media->streamMgr->GetTotalQueuedCount() != 0) return false;
    if (media->inPass.load() != 0) return false;
    // A thread that has ended holds nothing: its managers were emptied.
    if (media->holdsPictures.load() && media->thread.IsThreadRunning() != 0) {
      media->wakeEvent.Set();  // its next pass drains them
      drained = false;
    }
  }
  return drained;
}

bool SearchMediaClientImpl::EarlierFrameMayCome(int64_t key, bool giveUp) {
  CsLocker hold(lock);
  // In either direction: each thread publishes order keys of its own
  // direction (SlotWaiter::OrderKey).
  if (playMode != kContinuous) return false;
  // Every thread is asked, so that giving up marks each one that held back.
  bool may = false;
  for (const MediaThreadPtr& media : threads) may |= media->slot.MayBringEarlier(key, giveUp);
  for (const MediaThreadPtr& media : retiredThreads)
    if (!media->loopDone.load()) may |= media->slot.MayBringEarlier(key, giveUp);
  return may;
}

int64_t SearchMediaClientImpl::EarliestFrameMayCome() {
  CsLocker hold(lock);
  int64_t earliest = SlotWaiter::kNothingToCome;
  if (playMode != kContinuous) return earliest;
  for (const MediaThreadPtr& media : threads) earliest = std::min(earliest, media->slot.EarliestItMayBring());
  for (const MediaThreadPtr& media : retiredThreads)
    if (!media->loopDone.load()) earliest = std::min(earliest, media->slot.EarliestItMayBring());
  return earliest;
}

bool SearchMediaClientImpl::RetiredMediaThreadsRunning() {
  CsLocker hold(lock);
  for (const MediaThreadPtr& media : retiredThreads)
    if (media->thread.IsThreadRunning() != 0) return true;
  return false;
}

bool SearchMediaClientImpl::RetiredMediaThreadsLeaving() {
  // Parking a frame asks this every time: mostly no thread is leaving.
  if (leavingThreads.load() == 0) return false;
  CsLocker hold(lock);
  for (const MediaThreadPtr& media : retiredThreads)
    if (media->leaving.load() && !media->loopDone.load() && media->thread.IsThreadRunning() != 0) return true;
  return false;
}

int SearchMediaClientImpl::IsClientStarted() { return IsStarted(); }

void SearchMediaClientImpl::ShowPresented(Stream* frame, ShownFacts& facts) {
  // Frames come one after another for every stream at once: while no control
  // call has moved the epoch since the facts were read, and every video
  // stream is wanted, the frame needs no look under the client lock.
  const bool wantedByAll = frame->type == kStreamVideo || frame->type == kStreamData;
  bool deliverable;
  if (facts.valid && controlEpoch.load() == facts.controlEpoch && facts.allVideo && wantedByAll) {
    deliverable = frame->direction == facts.direction;
  } else {
    CsLocker hold(lock);
    // Read in the same hold as the facts: every change of them moves it
    // under this lock.
    facts.controlEpoch = controlEpoch.load();
    facts.observer = observer;
    facts.allocator = allocator;
    facts.direction = control.direction;
    facts.allVideo = control.allVideo != 0;
    facts.valid = true;
    deliverable = frame->direction == control.direction && IsStreamWanted(frame->type, frame->streamId);
  }
  SearchMediaClientObserver* obs = facts.observer;
  StreamAllocator* frames = facts.allocator;
  // Held from here, outside the lock: it goes back unless the host keeps it.
  OwnedStream shown = OwnedStream::FromHost(frame, frames);
  const int64_t time = shown->time;
  if (obs == nullptr || !deliverable) return;  // never shown: the last presented time stays
  if (obs->OnVideo(this, shown.get()) != 0)
    (void)shown.release();  // the host keeps it
  else
    shown.reset();
  lastPresentedTime.store(time);
}

void SearchMediaClientImpl::FinishAvSync(Thread& thread) {
  DeliverAvSyncTail(thread);
  ClearAvSyncStream();
}

void SearchMediaClientImpl::ReportPlaybackEnd(uint8_t tag, uint32_t endValue) {
  if (SearchMediaClientObserver* obs = GetObserver()) obs->OnPlaybackEnd(this, tag, endValue);
}

}  // namespace Tamrel
