#include "SearchMediaClientImpl.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <utility>
#include <vector>

#include "AvSyncMgr.h"
#include "MutexLocker.h"
#include "AvSyncObject.h"
#include "MultipleStreamMgr.h"
#include "PresentationMgr.h"
#include "ResultCodes.h"
#include "SpeedController.h"
#include "StringUtil.h"
#include "SysLog.h"
#include "Waits.h"

namespace Tamrel {

namespace {

constexpr int64_t kEndMarkerForward = INT64_MAX;
constexpr int64_t kEndMarkerBackward = INT64_MIN;
// The A/V feed wakes this much (microseconds) before a frame is due.
constexpr int64_t kAvSyncEarlyWakeUs = 10 * 1000;
// Frames one media thread holds back to keep its streams in one time order;
// past this many the earliest is shown whatever may still come (a stream
// whose decoder holds pictures while its queue waits for the host).
constexpr size_t kMaxReordered = 16;
bool ShownLater(const Stream* a, const Stream* b) { return a->time > b->time; }
// A frame handed out at most this late (ms) keeps the pacing schedule: a
// wake-up that came a little late, or the frames of several streams due at
// the same time going out one after the other, must not shift every frame
// behind them. A frame later than this (a stall, a jump) starts a new
// schedule. Half a frame at 25 frames a second, far above the slack of a
// timed wait.
constexpr int32_t kPacingLateToleranceMs = 20;
// Backward play waits this long before retrying a queue that cannot start.
constexpr uint32_t kBackwardRetryMs = 5;
// While the presentation thread waits for media threads (to close, or to
// show the rest of a range) it looks again at least this often.
constexpr uint32_t kPresentationPollMs = 5;
// The longest the presentation thread holds a due frame back for an earlier
// one another media thread may still bring; past it the frame is shown, so
// that a thread that stalls (a host that stops pushing one stream, say) does
// not stop the others. The poll while it holds is a safety net: every pass
// end wakes it.
constexpr int64_t kMaxHoldForEarlierUs = 250 * 1000;
constexpr uint32_t kHoldPollMs = 2;
constexpr uint32_t kReorderedPollMs = 50;

// The bounds on holding a frame for the time order are wall time, not the
// media clock (which tests replace): they guard against a stall.
int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsVideoKeyFrameOrRaw(const Stream& s) { return !s.encoded || s.desc.videoEnc.frameType == kKeyFrame; }

}  // namespace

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
  // go of the last reference on its way out.
  delete streamMgr;
}

SearchMediaClientImpl::SearchMediaClientImpl() {
  presentationEvent.Create(1, 0, nullptr);
  pacingEvent.Create(1, 0, nullptr);
}

SearchMediaClientImpl::~SearchMediaClientImpl() {
  {
    CsLocker hold(lock);
    opened = 0;
  }
  // Also when never opened: Initialize starts media threads, which must have
  // ended before the members go.
  Stop();
  CsLocker hold(syncLock);
  delete avSyncMgr;
  avSyncMgr = nullptr;
  syncStreamMgr.reset();
}

// ---------------------------------------------------------------------------
// Configuration and lifecycle

uint8_t SearchMediaClientImpl::GetClientType() { return 2; }

void SearchMediaClientImpl::SetStreamAllocator(StreamAllocator* a) {
  CsLocker hold(lock);
  allocator = a;
}

void SearchMediaClientImpl::SetObserver(SearchMediaClientObserver* o) {
  CsLocker hold(lock);
  observer = o;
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
  }
  for (const MediaThreadPtr& media : stopping) media->streamMgr->ResetClocks();
  StopMediaThreads(stopping);
  StopPresentation();
}

void SearchMediaClientImpl::StopMediaThreads(std::list<MediaThreadPtr>& list) {
  const uint64_t self = Thread::GetCurThreadId();
  // Ask every thread first, and wake those waiting for a pending slot, so
  // that they all wind down at once rather than one after the other.
  for (const MediaThreadPtr& media : list) {
    media->stopped.store(true);  // before any ClearAll below: see PushStream
    media->thread.StopThread(0);
  }
  for (const MediaThreadPtr& media : list) WakeSlotWaiter(*media);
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
  }
  for (const MediaThreadPtr& media : copy) media->streamMgr->ClearAll();
  {
    CsLocker hold(presentationLock);
    ReleasePending();  // an end marker too: the range it ended is gone
    endParked = false;
    endWaiting.store(false);
    if (presentationMgr != nullptr) presentationMgr->Clear();
    if (presentationSpeed != nullptr) presentationSpeed->ClearReference();
  }
  pacingEvent.Set();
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

uint64_t SearchMediaClientImpl::GetPendingCount() {
  CsLocker hold(presentationLock);
  uint64_t count = 0;
  for (const auto& entry : pending) count += entry.second.frame != nullptr ? 1 : 0;
  return count;
}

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

MultipleStreamMgr* SearchMediaClientImpl::NewStreamMgr() {
  auto* mgr = new MultipleStreamMgr();
  mgr->SetStreamAllocator(allocator);
  mgr->SetOptions(0);
  mgr->SetDirection(control.direction, 0);
  mgr->SetPluginDir(pluginDir);
  mgr->SetSpeed(speed);
  mgr->SetLateTolerance(kPacingLateToleranceMs);
  if (!decoderPreferences.empty()) mgr->SetDecoderPreferences(decoderPreferences);
  if (!outputFormats.empty()) mgr->SetOutputFormats(outputFormats);
  return mgr;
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
      auto media = std::make_shared<MediaThread>();
      media->streamMgr = NewStreamMgr();
      media->wakeEvent.Create(1, 0, nullptr);
      media->wake = media->wakeEvent.GetHandle();
      media->thread.SetThreadHandler(this);
      threads.push_back(media);
      created.push_back(media);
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
    n = threadCount;
    // A leaving thread finishes the pass it is in (a frame it took still
    // reaches the presentation thread, in order) and then ends; it is not
    // waited for here, so that the count can be lowered from any callback.
    for (auto it = retiredThreads.begin(); it != retiredThreads.end();) {
      auto next = std::next(it);
      if ((*it)->thread.IsThreadRunning() == 0) ended.splice(ended.end(), retiredThreads, it);
      it = next;
    }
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
  if (n < 2) ClosePresentation();
  return kOk;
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
  bool paused;
  uint64_t hardCap;
  MediaThreadPtr serving;
  std::vector<MediaThreadPtr> candidates;
  // Finds the thread that serves the stream, or gives a new stream to the
  // oldest of the least loaded threads; false when there is no thread.
  auto findServing = [&]() REQUIRES(lock) {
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
  };
  // One hold of the client lock admits the sample and finds its thread.
  bool found = false;
  {
    CsLocker hold(lock);
    if (!started) return kErrNotStarted;
    // Paused and told: while a notice is being made (possibly on another
    // thread) the host may not have heard of the pause yet.
    paused = streamingPaused != 0 && !noticeBusy;
    hardCap = bufferLimit * kHardCapFactor;
    if (!endOfStream) {
      if (!IsStreamWanted(type, id)) return kErrNotAllowed;
      if (control.direction == kBackward && type == kStreamAudio) return kErrNotAllowed;
      if (playMode == kContinuous && backwardDependent) return kErrNotAllowed;
    }
    if (direction != control.direction) return kErrInvalidArg;
    if (threadCount != 0 && !findServing()) return kErrMissing;
    found = serving != nullptr;
  }
  if (!found) {
    SetThreadCount(1);
    CsLocker hold(lock);
    if (!findServing()) return kErrMissing;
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
  bool refused;
  if (r == kOk) {
    // Before the thread's next pass tells: the presentation thread must not
    // show a later frame of another thread ahead of this one.
    if (type == kStreamVideo && !endOfStream) {
      int64_t next = serving->nextTime.load(std::memory_order_relaxed);
      while (time < next && !serving->nextTime.compare_exchange_weak(next, time)) {
      }
    }
    bool below;
    {
      // The other threads' counts are read under the client lock (the
      // managers take their own inside it) so that the thread list is not
      // copied for every sample.
      CsLocker hold(lock);
      uint64_t buffered = queued;
      for (const MediaThreadPtr& media : threads)
        if (media != serving) buffered += media->streamMgr->GetTotalQueuedCount();
      below = buffered < bufferLimit;
      if (below) lastPushedTime = time;
    }
    if (below) {
      SetEvent(serving->wake);
      return kOk;
    }
    refused = false;
  } else if (r == kErrQueueFull) {
    refused = true;
  } else {
    return r;
  }

  // The buffer is full.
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
      {
        CsLocker hold(lock);
        lastPushedTime = time;
      }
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

int SearchMediaClientImpl::OnThreadHandlerRun(Thread& thread) {
  RunMediaThread(thread);
  return 0;
}

int SearchMediaClientImpl::PresentationHandler::OnThreadHandlerRun(Thread& thread) {
  client->RunPresentation(thread);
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
  StreamId lastSyncStream;
  const EventHandle handles[2] = {thread.GetStopThreadEvent(), self->wake};
  for (;;) {
    // Frames kept for the time order are looked at again now and then, so
    // that a bound that never moves lets them go.
    const uint32_t woken =
        WaitForMultipleObjects(2, handles, false, self->reordered.empty() ? kInfinite : kReorderedPollMs);
    if (woken == 0) break;
    if (woken != 1 && !(woken == kWaitTimeout && !self->reordered.empty())) continue;
    self->inPass.store(1);
    const bool goOn = MediaPass(thread, self, lastSyncStream);
    if (self->publishNext) {
      int64_t next = 0;
      self->nextTime.store(self->streamMgr != nullptr && self->streamMgr->NextPictureTime(next) ? next : INT64_MAX);
    } else {
      self->nextTime.store(INT64_MAX);
    }
    self->inPass.store(0);
    // The presentation thread may be waiting for this thread to have shown
    // its part of the range, or for a frame this thread may bring first.
    if (endWaiting.load() || holdingForEarlier.load()) presentationEvent.Set();
    if (!goOn) break;
  }
  // Frames held back for the time order when the client stopped go back.
  for (Stream* frame : self->reordered) Release(frame);
  self->reordered.clear();
  // Threads that stay may wait for this one to have handed over its frame.
  if (!self->loopDone.exchange(true) && self->leaving.load()) {
    leavingThreads.fetch_sub(1);
    WakeSlotWaiters();
  }
  // Dropping self may destroy the record, its manager and this Thread.
}

bool SearchMediaClientImpl::MediaPass(Thread& thread, const MediaThreadPtr& self, StreamId& lastSyncStream) {
  MultipleStreamMgr* mgr = self->streamMgr;
  // Reset before looking at the queues: a push that lands after the look
  // sets the event again, so no wake-up is lost.
  ResetEvent(self->wake);
  PassState state;
  bool resumeCheck;
  {
    CsLocker hold(lock);
    state = {playMode,   threadCount, control.direction, control.beginTime, control.endTime,
             stepTarget, stepEpoch,   observer,          allocator};
    if (playMode == kStep && stepCount == 0) return true;
    // Read in the same hold: the resume check has nothing to do unless the
    // host was asked to pause or a notice is being made.
    resumeCheck = streamingPaused != 0 || noticeBusy;
  }
  self->publishNext = state.threadCount >= 2 && state.playMode == kContinuous && state.direction == kForward;
  if (!self->reordered.empty()) {
    // Held back for the time order: unwanted after a flush, a stop or a
    // change of direction or mode; shown as they are once a second media
    // thread hands frames to the presentation thread.
    if (self->reorderedClears != mgr->GetClearCount() || state.playMode != kContinuous ||
        state.direction != kForward)
      DropReordered(self, state);
    else if (state.threadCount >= 2)
      ShowInOrder(thread, self, state, true);
  }
  if (resumeCheck) OnResumeBuffering(0);

  // Backward, a group's first sample also stands for the leading pictures
  // of the group shown before it: those are shown one a pass, before the
  // next sample is taken, so that each step shows one picture.
  if (state.direction == kBackward) {
    Stream* owed = nullptr;
    if (mgr->Drain(StreamId(), owed) == kOk && owed != nullptr) {
      self->holdsPictures.store(true);
      SetEvent(self->wake);
      PresentPicture(thread, self, owed, state);
      return true;
    }
  }

  // Forward, a stream left with only its end record hands out what its
  // decoder holds when that comes first: its last pictures keep their place
  // in the time order of the streams that play on.
  if (state.direction == kForward && self->holdsPictures.load()) {
    Stream* last = nullptr;
    if (mgr->DrainEndedFirst(last) == kOk && last != nullptr) {
      SetEvent(self->wake);
      PresentPicture(thread, self, last, state);
      return true;
    }
  }

  Stream* sample = nullptr;
  const int popped = mgr->PopStream(sample);
  if (popped == kErrBackwardNotReady) {
    OnResumeBuffering(1);
    PacingWait(thread, int64_t(kBackwardRetryMs) * 1000);
    SetEvent(self->wake);
    return true;
  }
  auto giveBack = [&](Stream* s) {
    if (s != nullptr && state.allocator != nullptr) state.allocator->Release(s);
  };
  auto present = [&](Stream* frame) { PresentPicture(thread, self, frame, state); };
  // Pictures the decoders still hold back belong to the stream: at its end,
  // and after a key frame shown on its own, they are taken out and shown.
  auto drain = [&](const StreamId& of) {
    Stream* held = nullptr;
    while (mgr->Drain(of, held) == kOk && held != nullptr) {
      present(held);
      held = nullptr;
    }
  };
  if (popped != kOk || sample == nullptr) {
    // Nothing left to take out. When another thread's stream has ended the
    // range, what this thread's decoders hold is still part of it: shown
    // now, before the end (backward, owed pictures came out pass by pass).
    if (self->holdsPictures.load() && endWaiting.load()) {
      if (state.direction == kForward) drain(StreamId());
      self->holdsPictures.store(false);
    }
    // Nothing queued: only what the decoders hold can still come first.
    ShowInOrder(thread, self, state, false);
    return true;
  }
  // More may be queued: come back for it.
  SetEvent(self->wake);

  if (state.beginTime <= 0 || state.endTime <= 0) {
    giveBack(sample);
    return true;
  }

  // Forward, a sample decoded after the end codes no picture shown before
  // it (display follows decoding). Backward, the samples are key frames,
  // each shown at its display time, which may lie inside the range though
  // it was coded before the range's start.
  int64_t rangeTime = sample->time;
  if (state.direction == kBackward) GetDisplayTime(sample, rangeTime);
  const bool endOfRange =
      sample->state == kStateEndOfStream ||
      (state.playMode == kContinuous && ((state.direction == kForward && rangeTime > state.endTime) ||
                                         (state.direction == kBackward && rangeTime < state.endTime)));
  if (endOfRange) {
    if (state.direction == kForward) {
      drain(StreamId());
      ShowInOrder(thread, self, state, true);
    } else {
      // Pictures that waited for a group that did not come are shown as
      // far as their own group makes them.
      Stream* held = nullptr;
      while (mgr->DrainWaiting(StreamId(), held) == kOk && held != nullptr) {
        present(held);
        held = nullptr;
      }
    }
    return EndPlayback(self, sample, state);
  }

  StreamId sync;
  {
    CsLocker hold(syncLock);
    sync = syncStream;
  }
  const StreamId id = sample->streamId;
  if (!sync.IsNull() && id == sync) {
    if (sample->type == kStreamAudio) {
      Stream* frame = sample;
      if (sample->encoded) {
        frame = nullptr;
        if (mgr->Decode(sample, frame) != kOk || frame == nullptr) {
          giveBack(sample);
          return true;
        }
      }
      if (FeedAvSync(thread, frame) != 0) giveBack(frame);
      if (frame != sample) giveBack(sample);
    } else if (sample->type == kStreamVideo) {
      if (FeedAvSync(thread, sample) != 0) giveBack(sample);
      lastSyncStream = sync;
    } else {
      giveBack(sample);
    }
    return true;
  }
  bool wanted;
  {
    CsLocker hold(lock);
    wanted = IsStreamWanted(sample->type, id);
  }
  if (!sync.IsNull() || !wanted) {
    giveBack(sample);
    return true;
  }

  switch (sample->type) {
    case kStreamVideo: {
      if (!lastSyncStream.IsNull() && lastSyncStream == id) {
        // Back from synchronised play: skip to the next decodable picture.
        lastSyncStream = StreamId();
        if (IsDependentPicture(*sample)) {
          mgr->DiscardHeadGop(id);
          giveBack(sample);
          return true;
        }
      }
      if (state.direction == kForward) {
        // Restart at a key frame. Backward play needs no such wait: a
        // dependent picture is decoded after the rest of its group, and
        // waiting would drop the newest pictures of the first group.
        CsLocker hold(keyWaitLock);
        auto waiting = keyWaitStreams.find(id);
        if (waiting != keyWaitStreams.end()) {
          if (IsDependentPicture(*sample)) {
            giveBack(sample);
            return true;
          }
          keyWaitStreams.erase(waiting);
        }
      }
      Stream* frame = sample;
      if (sample->encoded) {
        bool keyOnly;
        {
          CsLocker hold(lock);
          keyOnly = keyFramesOnly == 1;
          if (keyOnly && !IsVideoKeyFrameOrRaw(*sample)) {
            giveBack(sample);
            return true;
          }
        }
        frame = nullptr;
        self->holdsPictures.store(true);
        const int decoded = mgr->Decode(sample, frame);
        giveBack(sample);  // the picture carries on without its source
        if (decoded == kOk && frame != nullptr) present(frame);
        // Forward, a key frame shown on its own gives its picture only once
        // the decoder lets go of it.
        if (keyOnly && state.direction == kForward) drain(id);
        return true;
      }
      present(frame);
      return true;
    }
    case kStreamAudio: {
      Stream* frame = sample;
      if (sample->encoded) {
        frame = nullptr;
        if (mgr->Decode(sample, frame) != kOk || frame == nullptr) {
          giveBack(sample);
          return true;
        }
        giveBack(sample);
      }
      if (state.observer != nullptr && IsDeliverable(frame) && state.observer->OnAudio(this, frame) != 0) return true;
      giveBack(frame);
      return true;
    }
    case kStreamData:
      if (state.observer != nullptr && IsDeliverable(sample)) state.observer->OnData(this, sample);
      giveBack(sample);
      return true;
    default:
      giveBack(sample);
      return true;
  }
}

void SearchMediaClientImpl::PresentPicture(Thread& thread, const MediaThreadPtr& self, Stream* frame,
                                           const PassState& state) {
  // A decoded picture is shown when it lies inside what is asked for: from
  // the range's begin (or the step target) on and, in continuous play, not
  // past its end (a picture is shown at its own time, which reordered
  // pictures do not share with the sample they came out with).
  const int64_t mark = state.playMode == kContinuous ? state.beginTime : state.stepTarget;
  const bool reached = (state.direction == kForward && frame->time >= mark) ||
                       (state.direction == kBackward && frame->time <= mark);
  const bool inside = state.playMode != kContinuous ||
                      (state.direction == kForward && frame->time <= state.endTime) ||
                      (state.direction == kBackward && frame->time >= state.endTime);
  if ((state.playMode != kContinuous && state.playMode != kStep) || !reached || !inside) {
    if (state.allocator != nullptr) state.allocator->Release(frame);
    return;
  }
  DeliverVideo(thread, self, frame, state);
}

void SearchMediaClientImpl::DeliverVideo(Thread& thread, const MediaThreadPtr& self, Stream* frame,
                                         const PassState& state) {
  if (state.playMode == kContinuous) {
    // With two or more media threads (or while the presentation thread
    // still shows what was parked before the count dropped) the
    // presentation thread orders, paces and shows the frame.
    switch (ParkPending(self, frame, false, 0)) {
      case Parking::kParked:
        return;
      case Parking::kStopping:
      case Parking::kAlreadyEnding:
        Release(frame);  // the client is stopping
        return;
      case Parking::kNoPresentation:
        break;
    }
  }
  // Without decoders that may hold pictures, frames come out in the order
  // their samples were taken, which is the time order: no need to hold any.
  if (state.playMode == kContinuous && state.direction == kForward &&
      (!self->reordered.empty() || self->holdsPictures.load())) {
    // One media thread for every stream: a picture a decoder held back may
    // be older than what another stream shows next, so frames wait until
    // nothing earlier can come.
    if (self->reordered.empty()) self->reorderedClears = self->streamMgr->GetClearCount();
    self->reordered.push_back(frame);
    std::push_heap(self->reordered.begin(), self->reordered.end(), ShownLater);
    ShowInOrder(thread, self, state, false);
    return;
  }
  ShowFrame(thread, self, frame, state);
}

void SearchMediaClientImpl::ShowInOrder(Thread& thread, const MediaThreadPtr& self, const PassState& state,
                                        bool all) {
  int64_t bound = 0;
  bool bounded = !all && self->streamMgr->NextPictureTime(bound);
  while (!self->reordered.empty()) {
    // A callback may have flushed the client meanwhile.
    if (self->reorderedClears != self->streamMgr->GetClearCount()) {
      DropReordered(self, state);
      return;
    }
    Stream* first = self->reordered.front();
    if (bounded && first->time > bound && self->reordered.size() <= kMaxReordered) {
      // What keeps it back may never come (a stream whose host stopped
      // pushing while its decoder holds pictures): after a while the store
      // no longer waits for that bound.
      const int64_t now = WallMicros();
      if (bound != self->stuckBound) {
        self->stuckBound = bound;
        self->stuckSince = now;
        return;
      }
      if (now - self->stuckSince < kMaxHoldForEarlierUs) return;
      bounded = false;
    }
    std::pop_heap(self->reordered.begin(), self->reordered.end(), ShownLater);
    self->reordered.pop_back();
    ShowFrame(thread, self, first, state);
  }
}

void SearchMediaClientImpl::DropReordered(const MediaThreadPtr& self, const PassState& state) {
  for (Stream* frame : self->reordered)
    if (state.allocator != nullptr) state.allocator->Release(frame);
  self->reordered.clear();
}

void SearchMediaClientImpl::ShowFrame(Thread& thread, const MediaThreadPtr& self, Stream* frame,
                                      const PassState& state) {
  if (state.observer == nullptr) {
    Release(frame);
    return;
  }
  const StreamId id = frame->streamId;
  // Read before the host gets the frame: it may release it while keeping it.
  const int64_t time = frame->time;
  if (state.playMode == kContinuous) {
    // Paced here rather than asleep inside the manager, so that Stop cuts
    // the wait short.
    PacingWait(thread, self->streamMgr->PaceStreamMicros(id, time));
  }
  // A stopped client shows nothing more; a retired thread finishes its frame.
  if ((thread.IsStopThread(0) && !IsStarted()) || !IsDeliverable(frame)) {
    Release(frame);
    return;
  }
  if (state.observer->OnVideo(this, frame) == 0 && state.allocator != nullptr) state.allocator->Release(frame);
  lastPresentedTime.store(time);
  if (state.playMode != kStep) return;
  CsLocker hold(lock);
  // A step restarted while this frame was on its way owes its own frame:
  // only a frame of the current steps counts against them.
  if (state.playMode == kStep && state.stepEpoch == stepEpoch) {
    if (stepCount > 0) --stepCount;
    if (stepCount == 0) ResetEvent(self->wake);
  }
}

SearchMediaClientImpl::Parking SearchMediaClientImpl::ParkPending(const MediaThreadPtr& self, Stream* frame,
                                                                  bool endMarker, uint32_t endValue) {
  const StreamId id = frame->streamId;
  const char kind = static_cast<char>(frame->type);
  int64_t time = frame->time;
  if (endMarker) time = frame->direction == kForward ? kEndMarkerForward : kEndMarkerBackward;
  Thread& thread = self->thread;
  for (;;) {
    uint64_t seen;
    {
      CsLocker hold(presentationLock);
      // Read before the stop and the leaving threads are looked at: a
      // wake-up that comes after those readings moves it, so none is lost.
      seen = self->slotWakes.load();
      const bool stopping = thread.IsStopThread(0) && !IsStarted();
      auto slot = pending.find(id);
      if (slot != pending.end() && slot->second.waiter == self.get()) slot->second.waiter = nullptr;
      // Only a stopping client gives up: a thread that a lower thread count
      // let go still hands its frame over, in order, and then ends.
      if (stopping) return Parking::kStopping;
      if (presentationMgr == nullptr) return Parking::kNoPresentation;
      if (endMarker && endParked) return Parking::kAlreadyEnding;
      // A thread that stays waits while one that is leaving may still hand
      // over a frame: that frame is earlier in its stream than anything the
      // stream's new thread takes out. The leaving thread wakes every waiter
      // when it ends.
      const bool yield = !self->leaving.load() && RetiredMediaThreadsLeaving();
      if (slot == pending.end()) slot = pending.emplace(id, PendingFrame{}).first;
      PendingFrame& parked = slot->second;
      if (!yield && parked.frame == nullptr) {
        parked.frame = frame;
        parked.endMarker = endMarker;
        parked.endValue = endValue;
        presentationMgr->Push(id, kind, time);
        if (endMarker) endParked = true;
        presentationEvent.Set();
        return Parking::kParked;
      }
      if (!yield) {
        // The presentation thread wakes this thread alone when it takes the
        // frame out of this slot; from then on this frame may come before
        // what other threads have parked.
        if (!endMarker) {
          int64_t next = self->nextTime.load(std::memory_order_relaxed);
          while (time < next && !self->nextTime.compare_exchange_weak(next, time)) {
          }
        }
        self->slotWaiting.store(true);
        if (parked.waiter == nullptr) {
          parked.waiter = self.get();
        } else {
          parked.crowded = true;
        }
      }
    }
    // The presentation thread, a stop, a thread-count change, a flush or a
    // leaving thread's end moves slotWakes.
    // Waiting, this thread brings nothing earlier: a presentation thread
    // that holds a frame for it looks again.
    if (holdingForEarlier.load()) presentationEvent.Set();
    NoteSlotWait(true);
    {
      MutexLocker hold(self->slotMutex);
      while (self->slotWakes.load() == seen) self->slotFreed.Wait(self->slotMutex);
    }
    self->slotWaiting.store(false);
    NoteSlotWait(false);
  }
}

void SearchMediaClientImpl::WakeSlotWaiter(MediaThread& media) {
  {
    MutexLocker hold(media.slotMutex);
    media.slotWakes.fetch_add(1);
  }
  media.slotFreed.NotifyOne();
}

void SearchMediaClientImpl::WakeSlotWaiters() {
  CsLocker hold(lock);
  for (const MediaThreadPtr& media : threads) WakeSlotWaiter(*media);
  for (const MediaThreadPtr& media : retiredThreads) WakeSlotWaiter(*media);
}

bool SearchMediaClientImpl::EndPlayback(const MediaThreadPtr& self, Stream* sample, const PassState& state) {
  const uint32_t endValue = GetEndValue(sample);
  if (state.playMode == kContinuous) {
    switch (ParkPending(self, sample, true, endValue)) {
      case Parking::kParked:
        // The presentation thread ends the playback once every media thread
        // has shown its part of the range; this thread plays on (what it
        // takes out beyond the end goes back).
        return true;
      case Parking::kAlreadyEnding:
        Release(sample);  // another thread met the end of this range first
        return true;
      case Parking::kStopping:
        Release(sample);
        return true;
      case Parking::kNoPresentation:
        break;  // one media thread: it ends the playback itself
    }
  }
  const uint8_t tag = sample->tag;
  Release(sample);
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
      // Stop waits for this thread: it still gives back what is queued below.
      for (auto it = retiredThreads.begin(); it != retiredThreads.end();) {
        auto next = std::next(it);
        if ((*it)->thread.IsThreadRunning() == 0) ended.splice(ended.end(), retiredThreads, it);
        it = next;
      }
      retiredThreads.push_back(self);
    }
  }
  ended.clear();
  if (state.observer != nullptr) state.observer->OnPlaybackEnd(this, tag, endValue);
  self->streamMgr->ClearAll();
  return false;
}

// ---------------------------------------------------------------------------
// A/V sync feed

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

// ---------------------------------------------------------------------------
// Presentation thread

void SearchMediaClientImpl::StartPresentation() {
  int32_t s;
  uint8_t d;
  {
    CsLocker hold(lock);
    s = speed;
    d = this->control.direction;
  }
  std::shared_ptr<Thread> start;
  {
    CsLocker hold(presentationLock);
    presentationClosing = false;
    if (presentationRunning && presentationMgr != nullptr) return;  // open, and stays open
    // Fresh objects: entries of an earlier run must not outlive their frames.
    ReleasePending();
    endParked = false;
    endWaiting.store(false);
    delete presentationMgr;
    delete presentationSpeed;
    presentationMgr = new PresentationMgr();
    presentationMgr->SetOrder(d, 0);
    presentationSpeed = new SpeedController();
    presentationSpeed->speed = s;
    presentationSpeed->direction = d;
    presentationSpeed->lateTolerance = kPacingLateToleranceMs;
    ++presentationGeneration;
    presentationEvent.Reset();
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
      presentationThread->SetThreadHandler(&presentationHandler);
    }
    presentationRunning = true;
    start = presentationThread;
  }
  if (start->StartThread(0) != 0) {
    CsLocker hold(presentationLock);
    if (presentationThread == start) presentationRunning = false;
  }
}

void SearchMediaClientImpl::ClosePresentation() {
  {
    CsLocker hold(presentationLock);
    // Read inside: a count raised again meanwhile keeps the presentation.
    if (presentationMgr == nullptr || GetThreadCount() >= 2) return;
    presentationClosing = true;
  }
  presentationEvent.Set();
}

void SearchMediaClientImpl::StopPresentation() {
  pacingEvent.Set();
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
  delete presentationMgr;
  presentationMgr = nullptr;
  delete presentationSpeed;
  presentationSpeed = nullptr;
}

void SearchMediaClientImpl::ReleasePending() {
  for (auto& entry : pending) Release(entry.second.frame);
  pending.clear();
  WakeSlotWaiters();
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

bool SearchMediaClientImpl::EarlierFrameMayCome(int64_t time, bool giveUp) {
  CsLocker hold(lock);
  if (playMode != kContinuous || control.direction != kForward) return false;
  bool may = false;
  auto look = [&](MediaThread& media) {
    const int64_t next = media.nextTime.load();
    if (media.slotWaiting.load() || next >= time || next == media.staleNext.load()) return;
    may = true;
    if (giveUp) media.staleNext.store(next);
  };
  for (const MediaThreadPtr& media : threads) look(*media);
  for (const MediaThreadPtr& media : retiredThreads)
    if (!media->loopDone.load()) look(*media);
  return may;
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

void SearchMediaClientImpl::RunPresentation(Thread& thread) {
  const EventHandle handles[2] = {thread.GetStopThreadEvent(), presentationEvent.GetHandle()};
  const EventHandle pacing[2] = {thread.GetStopThreadEvent(), pacingEvent.GetHandle()};
  // When the frame now held back for an earlier one was first held (0: none).
  int64_t holdSince = 0;
  for (;;) {
    uint32_t timeout = kInfinite;
    {
      CsLocker hold(presentationLock);
      if (presentationClosing || endWaiting.load()) timeout = kPresentationPollMs;
      if (holdingForEarlier.load()) timeout = kHoldPollMs;
    }
    const uint32_t woken = WaitForMultipleObjects(2, handles, false, timeout);
    if (woken == 0) break;
    if (woken != 1 && woken != kWaitTimeout) continue;

    PendingFrame next;
    int64_t wait = 0;
    bool waitingParked = false;
    {
      CsLocker hold(presentationLock);
      StreamId id;
      char kind;
      int64_t time;
      if (presentationMgr == nullptr) {
        presentationEvent.Reset();
        continue;
      }
      if (!presentationMgr->Pop(id, kind, time)) {
        if (presentationClosing && !RetiredMediaThreadsRunning() && GetThreadCount() < 2) {
          // Everything parked is shown and no thread that left can park
          // more: the remaining media thread delivers from now on.
          delete presentationMgr;
          presentationMgr = nullptr;
          delete presentationSpeed;
          presentationSpeed = nullptr;
          presentationClosing = false;
          if (presentationThread.get() == &thread) presentationRunning = false;
          return;
        }
        presentationEvent.Reset();
        // Nothing parked (a flush took what was held): nothing to hold.
        holdingForEarlier.store(false);
        holdSince = 0;
        continue;
      }
      auto found = pending.find(id);
      // An entry whose frame is gone (its stream was stopped) is dropped;
      // kept, it would come up again forever.
      if (found == pending.end() || found->second.frame == nullptr) continue;
      if (found->second.endMarker) {
        // The end comes after every in-range frame of every stream, also
        // those other media threads still hold or queue.
        presentationEvent.Reset();
        endWaiting.store(true);
        if (!MediaThreadsDrained()) {
          presentationMgr->Push(id, kind, time);
          continue;
        }
        endWaiting.store(false);
      }
      if (found->second.frame != nullptr && !found->second.endMarker && presentationSpeed != nullptr) {
        const int64_t frameTime = found->second.frame->time;  // a copy: the packed field may sit unaligned
        const int64_t anchor = presentationSpeed->refStreamTime;
        wait = presentationSpeed->GetWaitMicros(frameTime);
        if (wait > 0 && presentationSpeed->refStreamTime == anchor) {
          // Not due yet: the frame stays parked, and the wait ends early
          // when another is parked, which may come first (the first frame
          // of a stream on another media thread, parked a moment after
          // this one, must not start the schedule a frame late). A frame
          // that moved the reference point (a jump) is waited out taken.
          presentationMgr->Push(id, kind, time);
          presentationEvent.Reset();
          pacingEvent.Reset();
          waitingParked = true;
        }
      }
      if (!waitingParked && !found->second.endMarker) {
        // Due: a picture still to come from another media thread (a stream
        // that has not parked its first frame yet, or whose decoder holds
        // pictures back deeper than the others') may come before it. It
        // stays parked until none can, or for kMaxHoldForEarlierUs at most.
        const int64_t now = WallMicros();
        if (holdSince == 0) holdSince = now;
        const int64_t frameTime = found->second.frame->time;  // a copy: the packed field may sit unaligned
        const bool giveUp = now - holdSince >= kMaxHoldForEarlierUs;
        if (EarlierFrameMayCome(frameTime, giveUp) && !giveUp) {
          presentationMgr->Push(id, kind, time);
          holdingForEarlier.store(true);
          presentationEvent.Reset();
          continue;
        }
        holdSince = 0;
        holdingForEarlier.store(false);
      }
      if (!waitingParked) {
        next = found->second;
        found->second.frame = nullptr;
        found->second.endMarker = false;
        // Only the thread that waits for this slot is woken. Its frame may
        // come first from now on: it holds the presentation back at once,
        // before it has woken.
        if (found->second.waiter != nullptr) {
          found->second.waiter->slotWaiting.store(false);
          WakeSlotWaiter(*found->second.waiter);
        }
        found->second.waiter = nullptr;
        if (found->second.crowded) WakeSlotWaiters();
        found->second.crowded = false;
        if (next.frame == nullptr) continue;
        pacingEvent.Reset();
      }
    }
    if (waitingParked) {
      const EventHandle waits[3] = {thread.GetStopThreadEvent(), pacingEvent.GetHandle(), presentationEvent.GetHandle()};
      if (WaitMicros(3, waits, wait) == 0) break;
      // Due, cut short, or another frame parked: look again.
      presentationEvent.Set();
      continue;
    }

    if (next.endMarker) {
      const uint8_t tag = next.frame->tag;
      Release(next.frame);
      DeliverAvSyncTail(thread);
      ClearAvSyncStream();
      {
        CsLocker hold(presentationLock);
        endParked = false;
      }
      // The presentation goes on: the next range plays through it.
      presentationEvent.Set();
      if (SearchMediaClientObserver* obs = GetObserver()) obs->OnPlaybackEnd(this, tag, next.endValue);
      continue;
    }
    if (wait > 0) WaitMicros(2, pacing, wait);
    SearchMediaClientObserver* obs;
    StreamAllocator* frames;
    bool deliverable;
    {
      CsLocker hold(lock);
      obs = observer;
      frames = allocator;
      deliverable = next.frame->direction == control.direction && IsStreamWanted(next.frame->type, next.frame->streamId);
    }
    const int64_t time = next.frame->time;
    if (obs == nullptr || !deliverable) {
      if (frames != nullptr) frames->Release(next.frame);  // never shown: the last presented time stays
      continue;
    }
    if (obs->OnVideo(this, next.frame) == 0 && frames != nullptr) frames->Release(next.frame);
    lastPresentedTime.store(time);
  }
  CsLocker hold(presentationLock);
  if (presentationThread.get() == &thread) presentationRunning = false;
}

// ---------------------------------------------------------------------------
// Buffering control

uint64_t SearchMediaClientImpl::GetBufferedCount() {
  // Counted under `lock` (the managers take their own locks inside it) so
  // that the push path does not copy the thread list for every sample.
  CsLocker hold(lock);
  uint64_t count = 0;
  for (const MediaThreadPtr& media : threads) count += media->streamMgr->GetTotalQueuedCount();
  return count;
}

bool SearchMediaClientImpl::AllEnded() {
  std::list<MediaThreadPtr> copy;
  {
    CsLocker hold(lock);
    copy = threads;
  }
  for (const MediaThreadPtr& media : copy)
    if (media->streamMgr->HasEndedStream() == 0) return false;
  return true;
}

void SearchMediaClientImpl::OnPauseBuffering() {
  {
    CsLocker hold(lock);
    if (noticeBusy) {
      pauseAsked = true;  // settled by the thread making the notice
      return;
    }
    if (streamingPaused) return;
    noticeBusy = true;
  }
  MakeNotices(true, 0);
}

void SearchMediaClientImpl::OnResumeBuffering(int forced) {
  {
    CsLocker hold(lock);
    if (noticeBusy) {
      resumeAsked = true;  // settled by the thread making the notice
      return;
    }
    if (!streamingPaused) return;
    noticeBusy = true;
  }
  MakeNotices(false, forced);
}

void SearchMediaClientImpl::MakeNotices(bool pause, int forced) {
  for (;;) {
    bool paused = false;
    if (pause) {
      paused = MakePauseNotice();
    } else {
      MakeResumeNotice(forced);
    }
    std::list<MediaThreadPtr> wake;
    {
      CsLocker hold(lock);
      if (pauseAsked) {
        // The buffer filled up while this notice was made.
        pauseAsked = false;
        if (!streamingPaused) {
          pause = true;
          continue;
        }
      }
      // A resume check met this notice, or the host has just been asked to
      // pause (the media threads may have drained the buffer and gone to
      // sleep after their last look, before the flag was set): they look
      // again, so that a resume always follows once below half.
      if (resumeAsked || paused) wake = threads;
      resumeAsked = false;
      noticeBusy = false;
    }
    for (const MediaThreadPtr& media : wake) media->wakeEvent.Set();
    return;
  }
}

bool SearchMediaClientImpl::MakePauseNotice() {
  int64_t last;
  SearchMediaClientObserver* obs;
  {
    CsLocker hold(lock);
    if (streamingPaused) return false;
    last = lastPushedTime;
    obs = observer;
  }
  const uint64_t count = GetBufferedCount();
  if (SysLog::IsEnabled(kLogModule, 5)) {
    const std::wstring lastText = ToSimpleString(last);
    SysLog::WriteLog(kLogModule, 5, TAMREL_LOG_LOCATION("Tamrel::SearchMediaClientImpl::OnPauseBuffering"),
                     L"Pause streaming because buffer is full!!! (Buffered stream count = %d, Last pushed time = %s)\n",
                     static_cast<int>(count), lastText.c_str());
  }
  {
    // Set before the call: a Flush from inside it must win.
    CsLocker hold(lock);
    streamingPaused = 1;
  }
  if (obs != nullptr) obs->OnPauseStreaming(this);
  return true;
}

void SearchMediaClientImpl::MakeResumeNotice(int forced) {
  int64_t last;
  uint64_t limit;
  SearchMediaClientObserver* obs;
  {
    CsLocker hold(lock);
    if (!streamingPaused) return;
    last = lastPushedTime;
    limit = bufferLimit;
    obs = observer;
  }
  // Counted first: while the buffer is still above half, which is every
  // pass while paused but one, asking every queue whether it ended is
  // saved.
  const uint64_t count = GetBufferedCount();
  if (forced == 0 && count >= limit / 2) return;
  if (AllEnded()) return;
  if (SysLog::IsEnabled(kLogModule, 5)) {
    const std::wstring lastText = ToSimpleString(last);
    SysLog::WriteLog(kLogModule, 5, TAMREL_LOG_LOCATION("Tamrel::SearchMediaClientImpl::OnResumeBuffering"),
                     L"Resume streaming!!! (Buffered stream count = %d, Start time = %s, bForcely = %d)\n",
                     static_cast<int>(count), lastText.c_str(), forced);
  }
  {
    // Cleared before the call: a full buffer met during it asks for the
    // next pause, which follows this resume.
    CsLocker hold(lock);
    streamingPaused = 0;
  }
  if (obs != nullptr) obs->OnResumeStreaming(this);
}

// ---------------------------------------------------------------------------
// Playback control

int SearchMediaClientImpl::ApplyStreamingControl(const StreamingControl& next) {
  bool restart;
  std::set<StreamId> stopped;
  {
    CsLocker hold(lock);
    restart = control.videoStreams.empty() || next.direction != control.direction ||
              next.beginTime != control.beginTime;
    GetStopStreams(control.videoStreams, next.videoStreams, stopped);
    control = next;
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
    for (const MediaThreadPtr& media : copy) media->streamMgr->SetDirection(next.direction, 0);
    CsLocker hold(presentationLock);
    if (presentationMgr != nullptr) presentationMgr->SetOrder(next.direction, 0);
    if (presentationSpeed != nullptr) {
      presentationSpeed->direction = next.direction;
      presentationSpeed->ClearReference();
    }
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
  {
    CsLocker hold(presentationLock);
    for (const StreamId& id : stopped) {
      auto found = pending.find(id);
      if (found != pending.end()) {
        // An end marker is the end of the range, not a frame of the stream.
        if (found->second.endMarker) continue;
        Release(found->second.frame);
        if (found->second.waiter != nullptr) WakeSlotWaiter(*found->second.waiter);
        if (found->second.crowded) WakeSlotWaiters();
        pending.erase(found);
      }
      if (presentationMgr != nullptr) presentationMgr->RemoveAll(id);
    }
  }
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
  }
  for (const MediaThreadPtr& media : copy) media->streamMgr->SetSpeed(value);
  {
    // The synchronised stream plays at the host's speed too.
    CsLocker hold(syncLock);
    if (syncStreamMgr != nullptr) syncStreamMgr->SetSpeed(value);
  }
  // With several media threads the presentation thread paces the video, so
  // it follows the host's speed too.
  CsLocker hold(presentationLock);
  if (presentationSpeed != nullptr && presentationSpeed->speed != value) {
    presentationSpeed->speed = value;
    presentationSpeed->ClearReference();
  }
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
  delete avSyncMgr;
  avSyncMgr = new AvSyncMgr(id);
  avSyncMgr->SetReleaseTarget(a);
  const int64_t seconds = spanSeconds;
  avSyncMgr->SetMinimumSpan(seconds > INT64_MAX / 1000 ? INT64_MAX : seconds < INT64_MIN / 1000 ? INT64_MIN : seconds * 1000);
  syncStream = id;
  syncStreamMgr->SetSpeed(currentSpeed);
  return kOk;
}

int SearchMediaClientImpl::ClearAvSyncStream() {
  {
    CsLocker hold(syncLock);
    delete avSyncMgr;
    avSyncMgr = nullptr;
    syncStream = StreamId();
  }
  CsLocker hold(lock);
  CsLocker keyHold(keyWaitLock);
  keyWaitStreams = control.videoStreams;
  return kOk;
}

}  // namespace Tamrel
