#include "AvSyncMgr.h"

#include <algorithm>
#include <limits>

#include "ResultCodes.h"

namespace Tamrel {

namespace {

// Sample times cover the whole signed 64-bit range (an end-of-stream record
// may carry either extreme), so neither the span nor the cut-off is computed
// in int64_t: both comparisons below are exact for every pair of times.

// latest - earliest < minimumSpan.
bool SpanBelow(int64_t earliest, int64_t latest, int64_t minimumSpan) {
  if (latest >= earliest) {
    // The span is 0 .. 2^64-1, exact in unsigned arithmetic.
    const uint64_t span = uint64_t(latest) - uint64_t(earliest);
    return minimumSpan > 0 && span < uint64_t(minimumSpan);
  }
  // A negative span (times out of order): below every minimum >= 0, and below
  // a negative minimum when its magnitude is larger.
  const uint64_t deficit = uint64_t(earliest) - uint64_t(latest);
  return minimumSpan >= 0 || deficit > uint64_t(0) - uint64_t(minimumSpan);
}

// time < earliest + kSliceLength. A cut-off beyond the largest time is past
// every sample.
bool BeforeCutOff(int64_t time, int64_t earliest) {
  if (earliest > std::numeric_limits<int64_t>::max() - AvSyncMgr::kSliceLength) return true;
  return time < earliest + AvSyncMgr::kSliceLength;
}

}  // namespace

AvSyncMgr::AvSyncMgr(const StreamId& id) : streamId(id) {}

AvSyncMgr::~AvSyncMgr() {
  for (Stream* s : video) {
    if (releaseTarget != nullptr) releaseTarget->Release(s);
  }
  video.clear();
  for (Stream* s : audio) {
    if (releaseTarget != nullptr) releaseTarget->Release(s);
  }
  audio.clear();
  while (!ready.empty()) ready.pop_front();  // oldest batch first
}

int AvSyncMgr::PushStream(Stream* sample) {
  if (sample == nullptr) return kErrInvalidArg;
  // Only audio and video belong in a slice; anything else stays with the
  // caller, who releases it.
  if (sample->type == kStreamVideo) {
    video.push_back(sample);
  } else if (sample->type == kStreamAudio) {
    audio.push_back(sample);
  } else {
    return kErrInvalidArg;
  }

  std::unique_ptr<AvSyncObject> batch = Cut(true);
  if (!batch) return kErrSyncPending;
  ready.push_back(std::move(batch));
  // The batch is in the ready queue before the observer hears of it, so the
  // observer may pop it at once; nothing is touched after the call.
  if (observer != nullptr) observer->OnSyncObjectReady(this);
  return kOk;
}

std::unique_ptr<AvSyncObject> AvSyncMgr::PopReady() {
  if (ready.empty()) return nullptr;
  std::unique_ptr<AvSyncObject> batch = std::move(ready.front());
  ready.pop_front();
  return batch;
}

std::unique_ptr<AvSyncObject> AvSyncMgr::TakeSyncObject() {
  if (std::unique_ptr<AvSyncObject> batch = PopReady()) return batch;
  return Cut(true);
}

std::unique_ptr<AvSyncObject> AvSyncMgr::TakeRemaining() {
  if (std::unique_ptr<AvSyncObject> batch = PopReady()) return batch;
  // No span check: whatever is left leaves, even times out of order.
  return Cut(false);
}

AvSyncObject* AvSyncMgr::PopSyncObject() { return TakeSyncObject().release(); }

AvSyncObject* AvSyncMgr::PopRemaining() { return TakeRemaining().release(); }

std::unique_ptr<AvSyncObject> AvSyncMgr::Cut(bool checkSpan) {
  if (video.empty() && audio.empty()) return nullptr;

  // Stream is packed: its time is read by value, never bound to a reference.
  int64_t earliest = std::numeric_limits<int64_t>::max();
  int64_t latest = std::numeric_limits<int64_t>::min();
  for (const std::deque<Stream*>* queue : {&video, &audio}) {
    if (queue->empty()) continue;
    const int64_t head = queue->front()->time;
    const int64_t tail = queue->back()->time;
    earliest = std::min(earliest, head);
    latest = std::max(latest, tail);
  }
  if (checkSpan && SpanBelow(earliest, latest, minimumSpan)) return nullptr;

  auto batch = std::make_unique<AvSyncObject>(releaseTarget);
  // Each sample is handed to the batch before it leaves the queue, so a
  // failed allocation leaves it with exactly one owner.
  while (!video.empty()) {
    Stream* head = video.front();
    if (!BeforeCutOff(head->time, earliest) && head->state != kStateEndOfStream) break;
    batch->AppendVideo(head);
    video.pop_front();
  }
  while (!audio.empty()) {
    Stream* head = audio.front();
    if (!BeforeCutOff(head->time, earliest)) break;
    batch->AppendAudio(head);
    audio.pop_front();
  }
  // The head whose time is the earliest always leaves, so the batch is never
  // empty.
  return batch;
}

void AvSyncMgr::SetReleaseTarget(StreamAllocator* target) { releaseTarget = target; }

void AvSyncMgr::SetObserver(AvSyncObserver* value) { observer = value; }

void AvSyncMgr::SetMinimumSpan(int64_t ms) { minimumSpan = ms; }

int64_t AvSyncMgr::GetMinimumSpan() const { return minimumSpan; }

const StreamId& AvSyncMgr::GetStreamId() const { return streamId; }

uint64_t AvSyncMgr::GetQueuedCount() const { return uint64_t(video.size()) + uint64_t(audio.size()); }

}  // namespace Tamrel
