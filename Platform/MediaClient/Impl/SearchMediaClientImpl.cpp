#include "SearchMediaClientImpl.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <utility>
#include <vector>

#include "AvSyncMgr.h"
#include "AvSyncObject.h"
#include "MultipleStreamMgr.h"
#include "ResultCodes.h"
#include "StringUtil.h"
#include "SysLog.h"

namespace Tamrel {

int CreateSearchMediaClient(SearchMediaClient*& client) {
  // The members allocate too (events, threads, containers): a failure
  // there surfaces as an exception, which must not cross the factory.
  SearchMediaClientImpl* created = nullptr;
  try {
    created = new SearchMediaClientImpl();
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  client = created;
  return kOk;
}

SearchMediaClientImpl::MediaThread::~MediaThread() {
  // The loop has ended by now: either Stop joined it, or the loop itself let
  // go of the last reference on its way out. The manager goes first, before
  // the thread's event and slot, as it always has.
  streamMgr.reset();
}

SearchMediaClientImpl::SearchMediaClientImpl() = default;

SearchMediaClientImpl::~SearchMediaClientImpl() {
  {
    CsLocker hold(lock);
    opened = 0;
  }
  // Also when never opened: Initialize starts media threads, which must have
  // ended before the members go.
  Stop();
  CsLocker hold(syncLock);
  avSyncMgr.reset();
  syncStreamMgr.reset();
}

// ---------------------------------------------------------------------------
// Configuration and lifecycle

uint8_t SearchMediaClientImpl::GetClientType() { return 2; }

void SearchMediaClientImpl::SetStreamAllocator(StreamAllocator* a) {
  CsLocker hold(lock);
  allocator = a;
  // What was read with the control (a pass's reading, the presentation's
  // shown facts) is stale.
  MovePassEpoch();
}

void SearchMediaClientImpl::SetObserver(SearchMediaClientObserver* o) {
  CsLocker hold(lock);
  observer = o;
  MovePassEpoch();
}

void SearchMediaClientImpl::SetPluginDir(const std::wstring& dir) {
  CsLocker hold(lock);
  pluginDir = dir;
}

void SearchMediaClientImpl::SetDecoderPreferences(const DecoderPreferences& preferences) {
  CsLocker hold(lock);
  if (&preferences != &decoderPreferences) decoderPreferences = preferences;
}

void SearchMediaClientImpl::SetOutputFormats(const OutputFormats& formats) {
  CsLocker hold(lock);
  if (&formats != &outputFormats) outputFormats = formats;
}

int SearchMediaClientImpl::Initialize(uint64_t count) {
  const int result = SetThreadCount(count);
  if (result != kOk) return result;
  CsLocker hold(lock);
  savedThreadCount = threadCount;
  return kOk;
}

int SearchMediaClientImpl::Open() {
  CsLocker hold(lock);
  opened = 1;
  return kOk;
}

int SearchMediaClientImpl::IsOpen() {
  CsLocker hold(lock);
  return opened;
}

void SearchMediaClientImpl::Close() {
  {
    CsLocker hold(lock);
    if (!opened) return;
    opened = 0;
  }
  Stop();
}

int SearchMediaClientImpl::Start() {
  CsLocker hold(lock);
  if (!opened) return kErrNotOpen;
  if (observer == nullptr || allocator == nullptr) return kErrInvalidArg;
  started = 1;
  return kOk;
}

int SearchMediaClientImpl::IsStarted() {
  CsLocker hold(lock);
  return started;
}

void SearchMediaClientImpl::Stop() {
  ClearAvSyncStream();
  std::list<MediaThreadPtr> stopping;
  const uint64_t caller = Thread::GetCurThreadId();
  {
    CsLocker hold(lock);
    stopping.swap(threads);
    stopping.splice(stopping.end(), retiredThreads);
    // A callback on a media thread is stopping the client: that thread runs
    // on inside it until the callback returns. It is retired in the same
    // hold that takes it out of the thread list, so that a Stop racing this
    // one (the host's, the destructor's) always finds it and waits for it.
    for (const MediaThreadPtr& media : stopping)
      if (media->thread.GetThreadId() == caller && media->thread.IsThreadRunning()) retiredThreads.push_back(media);
    streamThreads.clear();
    threadCount = 0;
    control = StreamingControl();
    streamingPaused = 0;
    started = 0;
    MovePassEpoch();
  }
  for (const MediaThreadPtr& media : stopping) media->streamMgr->ResetClocks();
  StopMediaThreads(stopping);
  presentation.Stop();
}

void SearchMediaClientImpl::StopMediaThreads(std::list<MediaThreadPtr>& list) {
  const uint64_t self = Thread::GetCurThreadId();
  // Ask every thread first, and wake those waiting for a pending slot, so
  // that they all wind down at once rather than one after the other.
  for (const MediaThreadPtr& media : list) {
    media->stopped.store(true);  // before any ClearAll below: see PushStream
    media->thread.StopThread(0);
  }
  for (const MediaThreadPtr& media : list) media->slot.Wake();
  for (const MediaThreadPtr& media : list) {
    if (media->thread.GetThreadId() == self && media->thread.IsThreadRunning()) {
      // A callback on this thread stopped the client: the loop ends once
      // the callback returns (taking nothing more out). Stop has retired
      // it, so the next Stop or the destructor waits for it.
      media->streamMgr->ClearAll();
      continue;
    }
    media->thread.StopThread(-1);
    // Everything still queued goes back now; a host thread that looked the
    // record up may still push into the manager, and gives that sample back
    // itself (PushStream).
    media->streamMgr->ClearAll();
  }
  list.clear();
}

void SearchMediaClientImpl::Flush() {
  std::list<MediaThreadPtr> copy;
  {
    CsLocker hold(lock);
    copy = threads;
    streamingPaused = 0;
    MovePassEpoch();
  }
  for (const MediaThreadPtr& media : copy) media->streamMgr->ClearAll();
  presentation.Flush();
}

void SearchMediaClientImpl::GetStreamingControl(StreamingControl& out) {
  CsLocker hold(lock);
  out = control;
}

int64_t SearchMediaClientImpl::GetLastPresentedTime() {
  CsLocker hold(lock);
  return lastPresentedTime;
}

uint64_t SearchMediaClientImpl::GetThreadCount() {
  CsLocker hold(lock);
  return threadCount;
}

uint64_t SearchMediaClientImpl::GetPendingCount() { return presentation.GetPendingCount(); }

void SearchMediaClientImpl::SetFullBufferSeamForTesting(std::function<void()> seam) {
  CsLocker hold(lock);
  fullBufferSeam = std::move(seam);
}

int SearchMediaClientImpl::IsStreamingPaused() {
  CsLocker hold(lock);
  return streamingPaused;
}

StreamAllocator* SearchMediaClientImpl::GetAllocator() {
  CsLocker hold(lock);
  return allocator;
}

SearchMediaClientObserver* SearchMediaClientImpl::GetObserver() {
  CsLocker hold(lock);
  return observer;
}

void SearchMediaClientImpl::Release(Stream* stream) {
  if (stream == nullptr) return;
  if (StreamAllocator* a = GetAllocator()) a->Release(stream);
}

// ---------------------------------------------------------------------------
// Media threads

std::unique_ptr<MultipleStreamMgr> SearchMediaClientImpl::NewStreamMgr() {
  auto mgr = std::make_unique<MultipleStreamMgr>();
  mgr->SetStreamAllocator(allocator);
  mgr->SetOptions(0);
  mgr->SetDirection(control.direction, 0);
  mgr->SetPluginDir(pluginDir);
  mgr->SetSpeed(speed);
  mgr->SetLateTolerance(kPacingLateToleranceMs);
  if (!decoderPreferences.empty()) mgr->SetDecoderPreferences(decoderPreferences);
  if (!outputFormats.empty()) mgr->SetOutputFormats(outputFormats);
  // A group taken out for backward decoding no longer counts as buffered:
  // the host streams the group before while this one decodes.
  mgr->SetGroupTakenNotice([this] { OnResumeBuffering(0); });
  return mgr;
}

SearchMediaClientImpl::MediaThreadPtr SearchMediaClientImpl::NewMediaThread() {
  auto media = std::make_shared<MediaThread>();
  media->streamMgr = NewStreamMgr();
  media->wakeEvent.Create(1, 0, nullptr);
  media->wake = media->wakeEvent.GetHandle();
  media->thread.SetThreadHandler(this);
  return media;
}

void SearchMediaClientImpl::TakeEndedRetired(std::list<MediaThreadPtr>& ended) {
  for (auto it = retiredThreads.begin(); it != retiredThreads.end();) {
    auto next = std::next(it);
    if ((*it)->thread.IsThreadRunning() == 0) ended.splice(ended.end(), retiredThreads, it);
    it = next;
  }
}

int SearchMediaClientImpl::SetThreadCount(uint64_t n) {
  if (n == 0 || n > kMaxThreads) return kErrInvalidArg;
  {
    CsLocker hold(lock);
    if (n == threadCount) return kOk;
  }
  // The presentation is open before any media thread can see two or more
  // threads and park a frame; an open one (also one asked to close) stays.
  if (n >= 2) StartPresentation();

  std::list<MediaThreadPtr> created;
  std::list<MediaThreadPtr> removed;
  std::list<MediaThreadPtr> woken;
  std::list<MediaThreadPtr> ended;  // retired and finished; destroyed outside the lock
  {
    CsLocker hold(lock);
    const uint64_t old = threadCount;
    for (uint64_t i = old; i < n; ++i) {
      created.push_back(NewMediaThread());
      threads.push_back(created.back());
    }
    for (uint64_t i = n; i < old && !threads.empty(); ++i) {
      removed.push_back(threads.front());
      // Counted before any stream is handed on, so that a thread that
      // takes out a handed-on sample sees the count.
      leavingThreads.fetch_add(1);
      threads.pop_front();
    }
    if (!removed.empty() && !threads.empty()) {
      HandStreamsOn(removed);
      woken = threads;
    }
    for (auto it = streamThreads.begin(); it != streamThreads.end();) {
      bool gone = false;
      for (const MediaThreadPtr& r : removed) gone |= (it->second == r);
      it = gone ? streamThreads.erase(it) : std::next(it);
    }
    threadCount = threads.size();
    MovePassEpoch();
    if (threadCount >= 2 && !nextTimesRead.load()) {
      nextTimesRead.store(true);
      LowerNextTimesToQueued();
    } else if (old == 0 && threadCount == 1) {
      // No presentation runs after a count of none (Stop stops it; one
      // thread ending the playback had none).
      nextTimesRead.store(false);
    }
    n = threadCount;
    // A leaving thread finishes the pass it is in (a frame it took still
    // reaches the presentation thread, in order) and then ends; it is not
    // waited for here, so that the count can be lowered from any callback.
    TakeEndedRetired(ended);
    for (const MediaThreadPtr& media : removed) media->leaving.store(true);
    retiredThreads.insert(retiredThreads.end(), removed.begin(), removed.end());
  }
  for (const MediaThreadPtr& media : created)
    if (!media->thread.IsThreadRunning()) media->thread.StartThread(0);
  for (const MediaThreadPtr& media : woken) media->wakeEvent.Set();
  for (const MediaThreadPtr& media : removed) media->thread.StopThread(0);  // asks only
  if (!removed.empty()) WakeSlotWaiters();
  ended.clear();
  // What is parked is still shown by the presentation thread, which then
  // closes; the remaining media thread delivers itself from then on.
  if (n < 2) presentation.Close();
  return kOk;
}

void SearchMediaClientImpl::LowerNextTimesToQueued() {
  const uint8_t direction = control.direction;
  for (const MediaThreadPtr& media : threads) {
    int64_t next = 0;
    if (media->streamMgr->FirstShownPictureTime(direction, next))
      media->slot.LowerNextTime(SlotWaiter::OrderKey(next, direction));
  }
}

void SearchMediaClientImpl::HandStreamsOn(const std::list<MediaThreadPtr>& removed) {
  // Each remaining thread, oldest first, takes a share of at most e streams
  // of the leaving threads, e being their stream count over their number;
  // what is left over goes to the least loaded remaining thread.
  uint64_t held = 0;
  for (const MediaThreadPtr& r : removed) held += r->streamMgr->GetStreamCount();
  const uint64_t share = held / removed.size();
  std::vector<std::pair<MediaThreadPtr, std::set<StreamId>>> leaving;
  for (const MediaThreadPtr& r : removed) {
    std::set<StreamId> ids;
    r->streamMgr->GetStreamIds(ids);
    if (!ids.empty()) leaving.emplace_back(r, std::move(ids));
  }
  size_t source = 0;
  auto moveTo = [&leaving, &source](const MediaThreadPtr& to, uint64_t limit,
                                    std::vector<std::pair<StreamId, MediaThreadPtr>>& moved) {
    while (limit > 0 && source < leaving.size()) {
      std::set<StreamId>& ids = leaving[source].second;
      std::set<StreamId> batch;
      while (!ids.empty() && batch.size() < limit) {
        batch.insert(*ids.begin());
        ids.erase(ids.begin());
      }
      to->streamMgr->AdoptStreams(*leaving[source].first->streamMgr, batch);
      to->holdsPictures.store(true);  // the adopted decoders may hold pictures
      for (const StreamId& id : batch) moved.emplace_back(id, to);
      limit -= batch.size();
      if (ids.empty()) ++source;
    }
  };
  std::vector<std::pair<StreamId, MediaThreadPtr>> moved;
  for (const MediaThreadPtr& to : threads) moveTo(to, share, moved);
  while (source < leaving.size()) {
    MediaThreadPtr least = threads.front();
    for (const MediaThreadPtr& t : threads)
      if (t->streamMgr->GetStreamCount() < least->streamMgr->GetStreamCount()) least = t;
    moveTo(least, 1, moved);
  }
  for (const auto& [id, to] : moved) streamThreads[id] = to;
}

bool SearchMediaClientImpl::IsStreamWanted(uint8_t type, const StreamId& id) {
  switch (type) {
    case kStreamVideo:
    case kStreamData:
      return control.allVideo != 0 || control.videoStreams.count(id) != 0;
    case kStreamAudio:
      return control.allAudio != 0 || control.audioStreams.count(id) != 0;
    default:
      return false;
  }
}

bool SearchMediaClientImpl::IsDeliverable(const Stream* frame) {
  CsLocker hold(lock);
  return frame->direction == control.direction && IsStreamWanted(frame->type, frame->streamId);
}

bool SearchMediaClientImpl::IsDeliverable(const Stream* frame, const PassState& state) {
  if (controlEpoch.load() == state.controlEpoch && WantedByAll(frame->type, state))
    return frame->direction == state.direction;
  return IsDeliverable(frame);
}

bool SearchMediaClientImpl::WantedByAll(uint8_t type, const PassState& state) {
  switch (type) {
    case kStreamVideo:
    case kStreamData:
      return state.allVideo;
    case kStreamAudio:
      return state.allAudio;
    default:
      return false;
  }
}

// Kept in one piece, a little over the usual length: it is the per-sample
// path, which reads the sample once and admits it, finds its thread and
// counts the other threads' buffers in one hold of `lock`; cut up, it would
// hand a dozen values from part to part.
int SearchMediaClientImpl::PushStream(Stream* sample) {
  if (sample == nullptr) return kErrInvalidArg;
  // Everything the push path needs of the sample is read now: once a queue
  // has it, a media thread may hand it on and release it at any moment.
  const StreamId id = sample->streamId;
  const uint8_t type = sample->type;
  const uint8_t direction = sample->direction;
  const int64_t time = sample->time;
  const bool endOfStream = sample->state == kStateEndOfStream;
  const bool backwardDependent = direction == kBackward && IsDependentPicture(*sample);
  // Backward the picture of an encoded sample is shown at its display
  // time, which the order over the media threads follows (a raw picture at
  // its own time); forward the sample's own time is never later than its
  // picture's.
  int64_t shownTime = time;
  if (direction == kBackward && type == kStreamVideo && sample->encoded != 0) GetDisplayTime(sample, shownTime);
  bool paused;
  uint64_t hardCap;
  uint64_t limit;
  MediaThreadPtr serving;
  std::vector<MediaThreadPtr> candidates;
  // What the other media threads buffer, counted in the hold that finds the
  // serving thread (their managers take their own locks inside it) rather
  // than in a second hold after the push: those threads only drain while
  // the sample is pushed, or take what other host threads push at the same
  // moment, which no order of the two holds would count any better.
  uint64_t others = 0;
  // One hold of the client lock admits the sample, finds its thread and
  // counts the buffer.
  bool found = false;
  {
    CsLocker hold(lock);
    if (!started) return kErrNotStarted;
    limit = bufferLimit;
    // Paused and told: while a notice is being made (possibly on another
    // thread) the host may not have heard of the pause yet.
    paused = streamingPaused != 0 && !noticeBusy;
    hardCap = std::max(bufferLimit * kHardCapFactor, bufferedAtPause + bufferLimit);
    if (!endOfStream) {
      if (!IsStreamWanted(type, id)) return kErrNotAllowed;
      if (control.direction == kBackward && type == kStreamAudio) return kErrNotAllowed;
      if (playMode == kContinuous && backwardDependent) return kErrNotAllowed;
    }
    if (direction != control.direction) return kErrInvalidArg;
    if (threadCount != 0 && !FindServing(id, serving, candidates)) return kErrMissing;
    found = serving != nullptr;
    if (found) others = BufferedLocked(serving.get());
  }
  if (!found) {
    SetThreadCount(1);
    CsLocker hold(lock);
    if (!FindServing(id, serving, candidates)) return kErrMissing;
    others = BufferedLocked(serving.get());
  }

  // The hard cap, counted only once the host has been asked to pause: below
  // the buffer limit it cannot be met. A backward sample that a queue still
  // waits for to start decoding is let in, as the full buffer lets it in:
  // refusing it would stall the play for good. The end of a stream is small
  // and ends the buffering.
  if (paused && !endOfStream && GetBufferedCount() >= hardCap &&
      !(direction == kBackward && serving->streamMgr->AllVideoHasKeyFrame() == 0))
    return kErrQueueFull;

  uint64_t queued = 0;
  const int r = serving->streamMgr->PushCounted(sample, 0, queued);
  if (r == kOk && GiveBackIfStopped(*serving)) return kOk;
  // Before the thread's next pass tells: the presentation thread must not
  // show a frame of another thread that comes after this one ahead of it.
  // With one media thread and no presentation, nobody reads it.
  if (r == kOk && type == kStreamVideo && !endOfStream && nextTimesRead.load())
    serving->slot.LowerNextTime(SlotWaiter::OrderKey(shownTime, direction));
  bool refused;
  if (r == kOk) {
    if (others + queued < limit) {
      lastPushedTime.store(time);
      SetEvent(serving->wake);
      return kOk;
    }
    refused = false;
  } else if (r == kErrQueueFull) {
    refused = true;
  } else {
    return r;
  }

  return OnBufferFull(sample, serving, candidates, refused, direction, time);
}

bool SearchMediaClientImpl::FindServing(const StreamId& id, MediaThreadPtr& serving,
                                        std::vector<MediaThreadPtr>& candidates) {
  auto found = streamThreads.find(id);
  if (found != streamThreads.end()) {
    serving = found->second;
    return true;
  }
  if (threads.empty()) return false;
  candidates.assign(threads.begin(), threads.end());
  if (candidates.size() > 1) {
    std::vector<std::pair<uint64_t, MediaThreadPtr>> loads;
    for (const MediaThreadPtr& t : candidates) loads.emplace_back(t->streamMgr->GetStreamCount(), t);
    std::stable_sort(loads.begin(), loads.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < loads.size(); ++i) candidates[i] = loads[i].second;
  }
  serving = candidates.front();
  streamThreads[id] = serving;
  return true;
}

int SearchMediaClientImpl::OnBufferFull(Stream* sample, const MediaThreadPtr& serving,
                                        const std::vector<MediaThreadPtr>& candidates, bool refused,
                                        uint8_t direction, int64_t time) {
  // Only a refused sample is read here: a queued one may be gone already.
  if (direction == kBackward) {
    bool someCannotStart = false;
    for (const MediaThreadPtr& t : candidates) someCannotStart |= t->streamMgr->AllVideoHasKeyFrame() == 0;
    if (someCannotStart) {
      // Backward play cannot start until a group is complete: force it in.
      if (refused) {
        serving->streamMgr->CancelKeyFrameWait(sample);
        const int forced = serving->streamMgr->PushStream(sample, 1);
        if (forced != kOk) return forced;
        if (GiveBackIfStopped(*serving)) return kOk;
      }
      lastPushedTime.store(time);
      SetEvent(serving->wake);
      return kOk;
    }
  }
  // A queued sample must still wake its thread, or the buffer would never
  // drain and the host never be asked to resume.
  if (!refused) SetEvent(serving->wake);
  std::function<void()> seam;
  {
    CsLocker hold(lock);
    seam = fullBufferSeam;
  }
  if (seam) seam();
  OnPauseBuffering();
  // A refused sample stays the host's, to be pushed again after the resume.
  return refused ? kErrQueueFull : kOk;
}

bool SearchMediaClientImpl::GiveBackIfStopped(MediaThread& media) {
  // Stop sets the flag before it empties the manager, and the push is in
  // the manager (under its lock) before the flag is read here: either that
  // emptying took the sample, or the flag is seen set and the sample goes
  // back now. The manager hands each record out of its queues once, so one
  // taken by both is still released once.
  if (!media.stopped.load()) return false;
  media.streamMgr->ClearAll();
  return true;
}

// The notices' log lines are written here, in the client's own source file,
// which is the place their location names.

void SearchMediaClientImpl::LogPauseNotice(uint64_t count, int64_t last) {
  if (SysLog::IsEnabled(kLogModule, 5)) {
    const std::wstring lastText = ToSimpleString(last);
    SysLog::WriteLog(kLogModule, 5, TAMREL_LOG_LOCATION("Tamrel::SearchMediaClientImpl::OnPauseBuffering"),
                     L"Pause streaming because buffer is full!!! (Buffered stream count = %d, Last pushed time = %s)\n",
                     static_cast<int>(count), lastText.c_str());
  }
}

void SearchMediaClientImpl::LogResumeNotice(uint64_t count, int64_t last, int forced) {
  if (SysLog::IsEnabled(kLogModule, 5)) {
    const std::wstring lastText = ToSimpleString(last);
    SysLog::WriteLog(kLogModule, 5, TAMREL_LOG_LOCATION("Tamrel::SearchMediaClientImpl::OnResumeBuffering"),
                     L"Resume streaming!!! (Buffered stream count = %d, Start time = %s, bForcely = %d)\n",
                     static_cast<int>(count), lastText.c_str(), forced);
  }
}

}  // namespace Tamrel
