// Playback control of SearchMediaClientImpl: what is played (streaming
// control), how fast, key frames only, continuous play against stepping, and
// the one stream played with its audio and video synchronised. Methods of
// SearchMediaClientImpl kept in their own file; the members they use are
// declared in its header.
#include <climits>
#include <list>
#include <memory>

#include "AvSyncMgr.h"
#include "MultipleStreamMgr.h"
#include "ResultCodes.h"
#include "SearchMediaClientImpl.h"

namespace Tamrel {

int SearchMediaClientImpl::ApplyStreamingControl(const StreamingControl& next) {
  bool restart;
  std::set<StreamId> stopped;
  {
    CsLocker hold(lock);
    restart = control.videoStreams.empty() || next.direction != control.direction ||
              next.beginTime != control.beginTime;
    GetStopStreams(control.videoStreams, next.videoStreams, stopped);
    control = next;
    MovePassEpoch();
  }
  if (restart) {
    ClearAvSyncStream();
    Flush();
    std::list<MediaThreadPtr> copy;
    {
      CsLocker hold(lock);
      copy = threads;
      lastPushedTime = 0;
      lastPresentedTime = 0;
    }
    for (const MediaThreadPtr& media : copy) {
      media->streamMgr->SetDirection(next.direction, 0);
      // What the thread told of the old direction's order means nothing in
      // the new one; its next pass tells anew.
      media->slot.SetNextTime(SlotWaiter::kNothingToCome);
    }
    presentation.SetDirection(next.direction);
    return kOk;
  }
  {
    // The clocks restart even when no stream stopped: the host has named
    // what is played from here, and pacing starts again from its next frame.
    CsLocker hold(lock);
    for (const StreamId& id : stopped) streamThreads.erase(id);
    for (const MediaThreadPtr& media : threads) {
      if (!stopped.empty()) media->streamMgr->RemoveStreams(stopped);
      media->streamMgr->ResetClocks();
    }
  }
  if (stopped.empty()) return kOk;
  presentation.DropStreams(stopped);
  bool clearSync;
  {
    CsLocker hold(syncLock);
    clearSync = stopped.count(syncStream) != 0;
  }
  if (clearSync) ClearAvSyncStream();
  return kOk;
}

int SearchMediaClientImpl::SetPlayMode(uint32_t mode) {
  uint64_t count;
  {
    CsLocker hold(lock);
    if (mode == playMode) return kOk;
    bufferLimit = kBufferLimit;
    count = savedThreadCount;
    if (mode == kStep) {
      bufferLimit = kStepBufferLimit;
      count = 1;
    } else {
      // Leaving step mode (or entering a mode that shows nothing) forgets
      // the step range: a Step in continuous play has no position.
      lastPushedTime = 0;
      lastPresentedTime = 0;
      stepTarget = 0;
      rangeStart = 0;
      rangeEnd = 0;
      stepCount = 0;
    }
    playMode = mode;
    MovePassEpoch();
  }
  Close();
  Open();
  if (count != 0) SetThreadCount(count);
  return kOk;
}

uint32_t SearchMediaClientImpl::GetPlayMode() {
  CsLocker hold(lock);
  return playMode;
}

int SearchMediaClientImpl::GetSpeed(int32_t& out) {
  CsLocker hold(lock);
  out = speed;
  return kOk;
}

int SearchMediaClientImpl::SetSpeed(const int32_t& s) {
  const int32_t value = s;
  int32_t keyOnly;
  GetKeyFramesOnly(keyOnly);
  if (value == 0 && keyOnly == 1) return kErrInvalidArg;
  std::list<MediaThreadPtr> copy;
  {
    CsLocker hold(lock);
    if (value == speed) return kOk;
    copy = threads;
    speed = value;
    unpaced.store(value == 0);
  }
  for (const MediaThreadPtr& media : copy) media->streamMgr->SetSpeed(value);
  {
    // The synchronised stream plays at the host's speed too.
    CsLocker hold(syncLock);
    if (syncStreamMgr != nullptr) syncStreamMgr->SetSpeed(value);
  }
  // With several media threads the presentation thread paces the video, so
  // it follows the host's speed too.
  presentation.SetSpeed(value);
  return kOk;
}

int SearchMediaClientImpl::ResetSpeed() { return SetSpeed(1); }

void SearchMediaClientImpl::GetKeyFramesOnly(int32_t& out) {
  CsLocker hold(lock);
  out = keyFramesOnly;
}

void SearchMediaClientImpl::SetKeyFramesOnly(int32_t value) {
  CsLocker hold(lock);
  keyFramesOnly = value;
  MovePassEpoch();
}

int SearchMediaClientImpl::SetStepRange(const int64_t& start, const int64_t& position, const int64_t& end) {
  if (start > position || position > end) return kErrInvalidArg;
  {
    CsLocker hold(lock);
    if (playMode != kStep) return kErrNotAllowed;
    stepReset = 1;
    lastPushedTime = start;
    lastPresentedTime = 0;
    stepTarget = position;
    rangeStart = start;
    rangeEnd = end;
    stepCount = 0;
    ++stepEpoch;
    MovePassEpoch();
  }
  Flush();
  return kOk;
}

int SearchMediaClientImpl::Step(const std::set<StreamId>& streams, const uint8_t& direction) {
  const uint8_t dir = direction;
  int64_t from;
  int64_t to;
  bool directionChange;
  SearchMediaClientObserver* obs;
  {
    CsLocker hold(lock);
    if (stepTarget == 0) return kErrNoStepPosition;
    if (stepCount < UINT64_MAX) ++stepCount;
    // Once for the whole hold: the count here, and the control and step
    // target below when the step restarts the streaming.
    MovePassEpoch();
    const bool wasReset = stepReset != 0;
    stepReset = 0;
    const bool same = streams == control.videoStreams;
    directionChange = dir != control.direction;
    if (!directionChange && same && !wasReset) {
      if (!threads.empty()) threads.front()->wakeEvent.Set();
      return kOk;
    }
    if (directionChange) stepCount = 1;
    ++stepEpoch;
    control.allVideo = 0;
    control.allAudio = 0;
    control.videoStreams = streams;
    control.audioStreams.clear();
    control.direction = dir;
    if (lastPresentedTime != 0) {
      // One time unit beyond the last frame, saturating at the ends of the
      // time line (a frame at the very end has nothing beyond it).
      stepTarget = lastPresentedTime;
      if (dir == kForward && stepTarget < INT64_MAX) ++stepTarget;
      if (dir == kBackward && stepTarget > INT64_MIN) --stepTarget;
    }
    from = stepTarget;
    to = dir == kForward ? rangeEnd : rangeStart;
    control.beginTime = from;
    control.endTime = to;
    obs = observer;
  }
  Flush();
  if (directionChange) {
    CsLocker hold(lock);
    if (!threads.empty()) threads.front()->streamMgr->SetDirection(dir, 0);
  }
  if (obs != nullptr) {
    obs->OnStopStreaming(this);
    obs->OnStartStreaming(this, from, to);
  }
  return kOk;
}

int SearchMediaClientImpl::SetAvSyncStream(const StreamId& id, const int64_t& spanSeconds) {
  if (id.IsNull()) return kErrInvalidArg;
  uint8_t direction;
  int32_t currentSpeed;
  StreamAllocator* a;
  std::wstring dir;
  DecoderPreferences preferences;
  OutputFormats formats;
  {
    CsLocker hold(lock);
    if (control.allAudio == 0 && control.audioStreams.count(id) == 0) return kErrNothing;
    if (playMode == kStep || control.direction == kBackward) return kErrNotAllowed;
    direction = control.direction;
    currentSpeed = speed;
    a = allocator;
    dir = pluginDir;
    preferences = decoderPreferences;
    formats = outputFormats;
  }
  CsLocker hold(syncLock);
  if (id == syncStream) return kOk;
  // A slice being delivered keeps the manager it was cut with.
  auto mgr = std::make_shared<MultipleStreamMgr>();
  mgr->SetDirection(direction, 0);
  mgr->SetStreamAllocator(a);
  mgr->SetPluginDir(dir);
  mgr->SetLateTolerance(kPacingLateToleranceMs);
  if (!preferences.empty()) mgr->SetDecoderPreferences(preferences);
  if (!formats.empty()) mgr->SetOutputFormats(formats);
  syncStreamMgr = std::move(mgr);
  avSyncMgr = std::make_unique<AvSyncMgr>(id);
  avSyncMgr->SetReleaseTarget(a);
  const int64_t seconds = spanSeconds;
  avSyncMgr->SetMinimumSpan(seconds > INT64_MAX / 1000 ? INT64_MAX : seconds < INT64_MIN / 1000 ? INT64_MIN : seconds * 1000);
  syncStream = id;
  syncStreamSet.store(true);
  syncStreamMgr->SetSpeed(currentSpeed);
  return kOk;
}

int SearchMediaClientImpl::ClearAvSyncStream() {
  {
    CsLocker hold(syncLock);
    avSyncMgr.reset();
    syncStream = StreamId();
    syncStreamSet.store(false);
  }
  CsLocker hold(lock);
  CsLocker keyHold(keyWaitLock);
  keyWaitStreams = control.videoStreams;
  keyWaitAny.store(!keyWaitStreams.empty());
  return kOk;
}

}  // namespace Tamrel
