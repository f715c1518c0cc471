// The A/V feed of SearchMediaClientImpl: how the media threads hand the
// one synchronised stream to its AvSyncMgr and deliver the slices it cuts
// (audio first, then paced video). Methods of SearchMediaClientImpl kept in
// their own file; the members they use are declared in its header.
#include <memory>

#include "AvSyncMgr.h"
#include "AvSyncObject.h"
#include "MultipleStreamMgr.h"
#include "ResultCodes.h"
#include "SearchMediaClientImpl.h"

namespace Tamrel {

namespace {

// The A/V feed wakes this much (microseconds) before a frame is due.
constexpr int64_t kAvSyncEarlyWakeUs = 10 * 1000;

}  // namespace

int SearchMediaClientImpl::FeedAvSync(Thread& thread, Stream* frame) {
  AvSyncObject* batch = nullptr;
  std::shared_ptr<MultipleStreamMgr> pacer;
  {
    // Only what the slice needs is taken under the lock: delivery and
    // pacing run outside it, so that SetSpeed, Stop or a replacement of the
    // A/V stream never waits for a callback or a pacing wait.
    CsLocker hold(syncLock);
    if (avSyncMgr == nullptr) return 1;
    const int pushed = avSyncMgr->PushStream(frame);
    if (pushed == kErrInvalidArg) return 1;  // refused: still the caller's
    if (pushed != kOk) return 0;             // held until a slice can be cut
    batch = avSyncMgr->PopSyncObject();
    pacer = syncStreamMgr;
  }
  if (batch != nullptr) {
    DeliverAvSyncBatch(thread, batch, pacer.get());
    delete batch;
  }
  return 0;
}

void SearchMediaClientImpl::DeliverAvSyncTail(Thread& thread) {
  // A callback may clear the stream meanwhile: look again every round.
  for (;;) {
    AvSyncObject* batch = nullptr;
    std::shared_ptr<MultipleStreamMgr> pacer;
    {
      CsLocker hold(syncLock);
      if (avSyncMgr == nullptr) return;
      batch = avSyncMgr->PopRemaining();
      pacer = syncStreamMgr;
    }
    if (batch == nullptr) break;
    DeliverAvSyncBatch(thread, batch, pacer.get());
    delete batch;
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
  Stream* held = nullptr;
  while (pacer->Drain(sync, held) == kOk && held != nullptr) {
    ShowAvSyncPicture(thread, held, pacer.get(), obs);
    held = nullptr;
  }
}

void SearchMediaClientImpl::DeliverAvSyncBatch(Thread& thread, AvSyncObject* batch, MultipleStreamMgr* pacer) {
  SearchMediaClientObserver* obs = GetObserver();
  while (Stream* audio = batch->PopAudioStream()) {
    if (obs == nullptr || !IsDeliverable(audio) || obs->OnAudio(this, audio) == 0) Release(audio);
  }
  while (Stream* video = batch->PopVideoStream()) {
    Stream* frame = video;
    if (video->encoded) {
      frame = nullptr;
      const int decoded = pacer != nullptr ? pacer->Decode(video, frame) : kErrMissing;
      Release(video);
      if (decoded != kOk || frame == nullptr) continue;
    }
    ShowAvSyncPicture(thread, frame, pacer, obs);
  }
}

void SearchMediaClientImpl::ShowAvSyncPicture(Thread& thread, Stream* frame, MultipleStreamMgr* pacer,
                                              SearchMediaClientObserver* obs) {
  const int64_t time = frame->time;
  if (pacer != nullptr) {
    // Cut short when the thread is asked to stop (Stop signals it).
    const int64_t wait = pacer->PaceStreamMicros(frame->streamId, time);
    if (wait > kAvSyncEarlyWakeUs) PacingWait(thread, wait - kAvSyncEarlyWakeUs);
  }
  if (obs == nullptr || !IsDeliverable(frame)) {
    Release(frame);  // never shown: the last presented time stays
    return;
  }
  if (obs->OnVideo(this, frame) == 0) Release(frame);
  CsLocker hold(lock);
  lastPresentedTime = time;
}

}  // namespace Tamrel
