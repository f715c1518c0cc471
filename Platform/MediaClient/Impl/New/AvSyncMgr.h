// AvSyncMgr: the batch builder of the one A/V sync stream of a search client.
//
// The client pushes the stream's samples in arrival order: audio already
// decoded, video as it arrived. The manager keeps a video queue and an audio
// queue and, while at least the minimum span of media time is buffered, cuts
// from their heads a batch (AvSyncObject) of every sample earlier than one
// slice after the earliest buffered sample. Audio and video therefore leave in
// slices of equal media time, always the minimum span ahead of what is
// released. When the stream ends, PopRemaining cuts what is left slice by
// slice, whatever its span.
//
// Ownership: a pushed sample that is queued belongs to the manager, then to
// the batch it is cut into, then to whoever pops it. Samples the manager or a
// batch still holds at destruction go to the release target. The manager's
// queues hold raw records, not OwnedStream: they go to the release target
// set at destruction (which the owner may change after a push), and without
// one they are let go without a call. A batch holds OwnedStream records with
// the target it was cut with. TakeSyncObject and TakeRemaining hand a batch
// out through unique_ptr; PopSyncObject and PopRemaining are the same for
// callers that still hold batches by raw pointer.
//
// Threads and locks: no lock of its own. The search client holds its syncLock
// around construction, replacement, destruction and every call, so exactly one
// thread uses the manager at a time; the observer is called with syncLock
// still held.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "AvSyncObject.h"
#include "AvSyncObserver.h"
#include "Stream.h"
#include "StreamAllocator.h"
#include "StreamId.h"

namespace Tamrel {

class AvSyncMgr {
 public:
  // Media time of one batch, in milliseconds.
  static constexpr int64_t kSliceLength = 1020;
  // Media time that must stay buffered before a batch is cut, in milliseconds.
  static constexpr int64_t kDefaultMinimumSpan = 3000;

  explicit AvSyncMgr(const StreamId& id);
  // Releases the video queue, then the audio queue, each in queue order, then
  // destroys the ready batches oldest first (each releasing video before
  // audio). With a null release target the queued samples are dropped.
  virtual ~AvSyncMgr();

  AvSyncMgr(const AvSyncMgr&) = delete;
  AvSyncMgr& operator=(const AvSyncMgr&) = delete;

  // Queues a video (type 1) or audio (type 2) sample and makes one cut
  // attempt. Returns
  //  - kErrInvalidArg (104) for a null sample or one of any other type: the
  //    sample stays with the caller and nothing changes;
  //  - kErrSyncPending (1702) when the sample is queued and no batch was cut;
  //  - kOk (0) when a batch was cut and appended to the ready queue (the
  //    observer, when set, has been told).
  int PushStream(Stream* sample);

  // The oldest ready batch; when there is none, the result of one cut attempt
  // made on the spot (not queued, no observer call); null when too little is
  // buffered. The caller owns the batch and deletes it.
  AvSyncObject* PopSyncObject();
  // The same, owned through unique_ptr.
  std::unique_ptr<AvSyncObject> TakeSyncObject();

  // For the end of the stream: the oldest ready batch, else one slice cut
  // from what is still buffered whatever its span; null when nothing is left.
  // The caller loops until null to deliver everything buffered; the observer
  // is not called.
  AvSyncObject* PopRemaining();
  // The same, owned through unique_ptr.
  std::unique_ptr<AvSyncObject> TakeRemaining();

  // Not owned. Takes back the samples dropped by the manager; batches copy
  // it when they are cut.
  void SetReleaseTarget(StreamAllocator* target);
  // Not owned, may be null. Told of every batch PushStream makes ready.
  void SetObserver(AvSyncObserver* observer);
  void SetMinimumSpan(int64_t ms);
  int64_t GetMinimumSpan() const;
  const StreamId& GetStreamId() const;
  // Samples held in the video and audio queues (not in ready batches).
  uint64_t GetQueuedCount() const;

 private:
  // Cuts one batch from the queue heads: every video head before the cut-off
  // or marked end of stream, every audio head before the cut-off, where the
  // cut-off is one slice after the earliest head. With checkSpan, only when
  // the buffered span reaches the minimum span. Null when nothing is cut.
  // needs the owner's syncLock; waits: no; host: no.
  std::unique_ptr<AvSyncObject> Cut(bool checkSpan);
  // Pops the oldest ready batch, or null.
  // needs the owner's syncLock; waits: no; host: no.
  std::unique_ptr<AvSyncObject> PopReady();

  const StreamId streamId;
  StreamAllocator* releaseTarget = nullptr;
  AvSyncObserver* observer = nullptr;
  int64_t minimumSpan = kDefaultMinimumSpan;
  std::deque<Stream*> video;  // type 1, push order
  std::deque<Stream*> audio;  // type 2, push order
  std::deque<std::unique_ptr<AvSyncObject>> ready;  // oldest first
};

}  // namespace Tamrel
