// The A/V feed of SearchMediaClientImpl: how the media threads hand the
// one synchronised stream to its AvSyncMgr and deliver the slices it cuts
// (audio first, then paced video). Methods of SearchMediaClientImpl kept in
// their own file; the members they use are declared in its header.
#include <memory>
#include <utility>

#include "AvSyncMgr.h"
#include "AvSyncObject.h"
#include "MultipleStreamMgr.h"
#include "OwnedStream.h"
#include "ResultCodes.h"
#include "SearchMediaClientImpl.h"

namespace Tamrel {

namespace {

// The A/V feed wakes this much (microseconds) before a frame is due.
constexpr int64_t kAvSyncEarlyWakeUs = 10 * 1000;

}  // namespace

int SearchMediaClientImpl::FeedAvSync(Thread& thread, OwnedStream& frame) {
  std::unique_ptr<AvSyncObject> batch;
  std::shared_ptr<MultipleStreamMgr> pacer;
  {
    // Only what the slice needs is taken under the lock: delivery and
    // pacing run outside it, so that SetSpeed, Stop or a replacement of the
    // A/V stream never waits for a callback or a pacing wait. A refused
    // frame stays in the caller's handle and goes back outside the lock.
    CsLocker hold(syncLock);
    if (avSyncMgr == nullptr) return 1;
    const int pushed = avSyncMgr->PushStream(frame.get());
    if (pushed == kErrInvalidArg) return 1;  // refused: still the caller's
    (void)frame.release();                   // the A/V manager holds it now
    if (pushed != kOk) return 0;             // held until a slice can be cut
    batch = avSyncMgr->TakeSyncObject();
    pacer = syncStreamMgr;
  }
  if (batch != nullptr) DeliverAvSyncBatch(thread, std::move(batch), pacer.get());
  return 0;
}

void SearchMediaClientImpl::DeliverAvSyncTail(Thread& thread) {
  // A callback may clear the stream meanwhile: look again every round.
  for (;;) {
    std::unique_ptr<AvSyncObject> batch;
    std::shared_ptr<MultipleStreamMgr> pacer;
    {
      CsLocker hold(syncLock);
      if (avSyncMgr == nullptr) return;
      batch = avSyncMgr->TakeRemaining();
      pacer = syncStreamMgr;
    }
    if (batch == nullptr) break;
    DeliverAvSyncBatch(thread, std::move(batch), pacer.get());
  }
  // The pictures the decoder still holds back close the stream.
  std::shared_ptr<MultipleStreamMgr> pacer;
  StreamId sync;
  {
    CsLocker hold(syncLock);
    if (avSyncMgr == nullptr) return;
    pacer = syncStreamMgr;
    sync = syncStream;
  }
  if (pacer == nullptr || sync.IsNull()) return;
  SearchMediaClientObserver* obs = GetObserver();
  StreamAllocator* frames = GetAllocator();
  Stream* held = nullptr;
  while (pacer->Drain(sync, held) == kOk && held != nullptr) {
    ShowAvSyncPicture(thread, OwnedStream::FromHost(held, frames), pacer.get(), obs);
    held = nullptr;
  }
}

void SearchMediaClientImpl::DeliverAvSyncBatch(Thread& thread, std::unique_ptr<AvSyncObject> batch,
                                               MultipleStreamMgr* pacer) {
  SearchMediaClientObserver* obs = GetObserver();
  StreamAllocator* records = GetAllocator();
  while (Stream* taken = batch->PopAudioStream()) {
    OwnedStream audio = OwnedStream::FromHost(taken, records);
    if (obs != nullptr && IsDeliverable(audio.get()) && obs->OnAudio(this, audio.get()) != 0)
      (void)audio.release();  // the host keeps it
  }
  while (Stream* taken = batch->PopVideoStream()) {
    OwnedStream video = OwnedStream::FromHost(taken, records);
    if (!video->encoded) {
      ShowAvSyncPicture(thread, std::move(video), pacer, obs);
      continue;
    }
    Stream* decoded = nullptr;
    const int result = pacer != nullptr ? pacer->Decode(video.get(), decoded) : kErrMissing;
    OwnedStream frame = OwnedStream::FromHost(decoded, records);
    video.reset();  // the picture carries on without its source
    if (result != kOk || !frame) continue;
    ShowAvSyncPicture(thread, std::move(frame), pacer, obs);
  }
}

void SearchMediaClientImpl::ShowAvSyncPicture(Thread& thread, OwnedStream frame, MultipleStreamMgr* pacer,
                                              SearchMediaClientObserver* obs) {
  const int64_t time = frame->time;
  if (pacer != nullptr) {
    // Cut short when the thread is asked to stop (Stop signals it).
    const int64_t wait = pacer->PaceStreamMicros(frame->streamId, time);
    if (wait > kAvSyncEarlyWakeUs) PacingWait(thread, wait - kAvSyncEarlyWakeUs);
  }
  if (obs == nullptr || !IsDeliverable(frame.get())) return;  // never shown: the last presented time stays
  if (obs->OnVideo(this, frame.get()) != 0)
    (void)frame.release();  // the host keeps it
  else
    frame.reset();  // given back before the lock below, as the host expects
  CsLocker hold(lock);
  lastPresentedTime = time;
}

}  // namespace Tamrel
