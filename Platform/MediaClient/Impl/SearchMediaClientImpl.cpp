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

namespace {

// Frames one media thread holds back to keep its streams in one time order;
// past this many the earliest is shown whatever may still come (a stream
// whose decoder holds pictures while its queue waits for the host).
constexpr size_t kMaxReordered = 16;
bool ShownLater(const Stream* a, const Stream* b) { return a->time > b->time; }
// Backward play waits this long before retrying a queue that cannot start.
constexpr uint32_t kBackwardRetryMs = 5;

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
  if (n < 2) presentation.Close();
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

void SearchMediaClientImpl::PacingWait(Thread& thread, int64_t us) {
  if (us <= 0) return;
  const EventHandle stop = thread.GetStopThreadEvent();
  WaitForMultipleObjectsMicros(1, &stop, false, us);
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
    const uint32_t woken = WaitForMultipleObjects(2, handles, false, kInfinite);
    if (woken == 0) break;
    if (woken != 1) continue;
    self->inPass.store(1);
    const bool goOn = MediaPass(thread, self, lastSyncStream);
    self->inPass.store(0);
    // The presentation thread may be waiting for this thread to have shown
    // its part of the range.
    presentation.OnPassEnded();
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
  if (!BeginPass(state, resumeCheck)) return true;
  SettleReordered(thread, self, state);
  if (resumeCheck) OnResumeBuffering(0);
  if (state.direction == kBackward && ShowOwedPicture(thread, self, state)) return true;

  Stream* sample = nullptr;
  const int popped = mgr->PopStream(sample);
  if (popped == kErrBackwardNotReady) {
    OnResumeBuffering(1);
    PacingWait(thread, int64_t(kBackwardRetryMs) * 1000);
    SetEvent(self->wake);
    return true;
  }
  if (popped != kOk || sample == nullptr) {
    IdlePass(thread, self, state);
    return true;
  }
  // More may be queued: come back for it.
  SetEvent(self->wake);

  SampleRouter::State routing;
  const SampleRouter::Facts facts = ReadFacts(sample, state, lastSyncStream, routing);
  const SampleRouter::Route route = SampleRouter::RouteSample(facts, routing);
  if (route.clearBackFromSync) lastSyncStream = StreamId();
  if (route.endsKeyWait) {
    CsLocker hold(keyWaitLock);
    keyWaitStreams.erase(facts.id);
  }
  switch (route.action) {
    case SampleRouter::Action::kEndPlayback:
      ShowBeforeEnd(thread, self, state);
      return EndPlayback(self, sample, state);
    case SampleRouter::Action::kFeedAvAudio:
      FeedAvAudio(thread, self, sample, state);
      return true;
    case SampleRouter::Action::kFeedAvVideo:
      if (FeedAvSync(thread, sample) != 0) GiveBack(state, sample);
      lastSyncStream = facts.id;
      return true;
    case SampleRouter::Action::kDiscardGroup:
      mgr->DiscardHeadGop(facts.id);
      GiveBack(state, sample);
      return true;
    case SampleRouter::Action::kDecodeVideo:
      DecodeVideo(thread, self, sample, state, route.drainStream);
      return true;
    case SampleRouter::Action::kPresentVideo:
      PresentPicture(thread, self, sample, state);
      return true;
    case SampleRouter::Action::kDeliverAudio:
      DeliverAudio(self, sample, state);
      return true;
    case SampleRouter::Action::kDeliverData:
      if (state.observer != nullptr && IsDeliverable(sample)) state.observer->OnData(this, sample);
      GiveBack(state, sample);
      return true;
    default:
      GiveBack(state, sample);  // out of range, unwanted, or waiting
      return true;
  }
}

bool SearchMediaClientImpl::BeginPass(PassState& state, bool& resumeCheck) {
  CsLocker hold(lock);
  state = {playMode,   threadCount, control.direction, control.beginTime, control.endTime,
           stepTarget, stepEpoch,   observer,          allocator};
  if (playMode == kStep && stepCount == 0) return false;
  // Read in the same hold: the resume check has nothing to do unless the
  // host was asked to pause or a notice is being made.
  resumeCheck = streamingPaused != 0 || noticeBusy;
  return true;
}

void SearchMediaClientImpl::SettleReordered(Thread& thread, const MediaThreadPtr& self, const PassState& state) {
  if (self->reordered.empty()) return;
  // Held back for the time order: unwanted after a flush, a stop or a
  // change of direction or mode; shown as they are once a second media
  // thread hands frames to the presentation thread.
  if (self->reorderedClears != self->streamMgr->GetClearCount() || state.playMode != kContinuous ||
      state.direction != kForward)
    DropReordered(self, state);
  else if (state.threadCount >= 2)
    ShowInOrder(thread, self, state, true);
}

bool SearchMediaClientImpl::ShowOwedPicture(Thread& thread, const MediaThreadPtr& self, const PassState& state) {
  // Backward, a group's first sample also stands for the leading pictures
  // of the group shown before it: those are shown one a pass, before the
  // next sample is taken, so that each step shows one picture.
  Stream* owed = nullptr;
  if (self->streamMgr->Drain(StreamId(), owed) != kOk || owed == nullptr) return false;
  self->holdsPictures.store(true);
  SetEvent(self->wake);
  PresentPicture(thread, self, owed, state);
  return true;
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
  {
    CsLocker hold(syncLock);
    routing.syncStream = syncStream;
  }
  {
    CsLocker hold(lock);
    facts.wanted = IsStreamWanted(facts.type, facts.id);
    routing.keyFramesOnly = keyFramesOnly == 1;
  }
  if (facts.type == kStreamVideo && state.direction == kForward) {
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

void SearchMediaClientImpl::GiveBack(const PassState& state, Stream* stream) {
  if (stream != nullptr && state.allocator != nullptr) state.allocator->Release(stream);
}

void SearchMediaClientImpl::DrainDecoders(Thread& thread, const MediaThreadPtr& self, const StreamId& of,
                                          const PassState& state) {
  // Pictures the decoders still hold back belong to the stream: at its end,
  // and after a key frame shown on its own, they are taken out and shown.
  Stream* held = nullptr;
  while (self->streamMgr->Drain(of, held) == kOk && held != nullptr) {
    PresentPicture(thread, self, held, state);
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
    PresentPicture(thread, self, held, state);
    held = nullptr;
  }
}

void SearchMediaClientImpl::FeedAvAudio(Thread& thread, const MediaThreadPtr& self, Stream* sample,
                                        const PassState& state) {
  Stream* frame = sample;
  if (sample->encoded) {
    frame = nullptr;
    if (self->streamMgr->Decode(sample, frame) != kOk || frame == nullptr) {
      GiveBack(state, sample);
      return;
    }
  }
  if (FeedAvSync(thread, frame) != 0) GiveBack(state, frame);
  if (frame != sample) GiveBack(state, sample);
}

void SearchMediaClientImpl::DecodeVideo(Thread& thread, const MediaThreadPtr& self, Stream* sample,
                                        const PassState& state, bool drainAfter) {
  const StreamId id = sample->streamId;
  Stream* frame = nullptr;
  self->holdsPictures.store(true);
  const int decoded = self->streamMgr->Decode(sample, frame);
  GiveBack(state, sample);  // the picture carries on without its source
  if (decoded == kOk && frame != nullptr) PresentPicture(thread, self, frame, state);
  // Forward, a key frame shown on its own gives its picture only once the
  // decoder lets go of it.
  if (drainAfter) DrainDecoders(thread, self, id, state);
}

void SearchMediaClientImpl::DeliverAudio(const MediaThreadPtr& self, Stream* sample, const PassState& state) {
  Stream* frame = sample;
  if (sample->encoded) {
    frame = nullptr;
    if (self->streamMgr->Decode(sample, frame) != kOk || frame == nullptr) {
      GiveBack(state, sample);
      return;
    }
    GiveBack(state, sample);
  }
  if (state.observer != nullptr && IsDeliverable(frame) && state.observer->OnAudio(this, frame) != 0) return;
  GiveBack(state, frame);
}

void SearchMediaClientImpl::PresentPicture(Thread& thread, const MediaThreadPtr& self, Stream* frame,
                                           const PassState& state) {
  // A picture is judged by its own time, which reordered pictures do not
  // share with the sample they came out with.
  const int64_t time = frame->time;
  if (!SampleRouter::ShowsPicture(time, RoutingState(state))) {
    GiveBack(state, frame);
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
    switch (presentation.Park(self->slot, self->thread, self->leaving, frame, false, 0)) {
      case Presentation::Parking::kParked:
        return;
      case Presentation::Parking::kStopping:
      case Presentation::Parking::kAlreadyEnding:
        Release(frame);  // the client is stopping
        return;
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
  const bool bounded = !all && self->streamMgr->EarliestTimeToCome(bound);
  while (!self->reordered.empty()) {
    // A callback may have flushed the client meanwhile.
    if (self->reorderedClears != self->streamMgr->GetClearCount()) {
      DropReordered(self, state);
      return;
    }
    Stream* first = self->reordered.front();
    if (bounded && first->time > bound && self->reordered.size() <= kMaxReordered) return;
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

void SearchMediaClientImpl::WakeSlotWaiters() {
  CsLocker hold(lock);
  for (const MediaThreadPtr& media : threads) media->slot.Wake();
  for (const MediaThreadPtr& media : retiredThreads) media->slot.Wake();
}

bool SearchMediaClientImpl::EndPlayback(const MediaThreadPtr& self, Stream* sample, const PassState& state) {
  const uint32_t endValue = GetEndValue(sample);
  if (state.playMode == kContinuous) {
    switch (presentation.Park(self->slot, self->thread, self->leaving, sample, true, endValue)) {
      case Presentation::Parking::kParked:
        // The presentation thread ends the playback once every media thread
        // has shown its part of the range; this thread plays on (what it
        // takes out beyond the end goes back).
        return true;
      case Presentation::Parking::kAlreadyEnding:
        Release(sample);  // another thread met the end of this range first
        return true;
      case Presentation::Parking::kStopping:
        Release(sample);
        return true;
      case Presentation::Parking::kNoPresentation:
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

// ---------------------------------------------------------------------------
// Presentation thread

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

void SearchMediaClientImpl::ShowPresented(Stream* frame) {
  SearchMediaClientObserver* obs;
  StreamAllocator* frames;
  bool deliverable;
  {
    CsLocker hold(lock);
    obs = observer;
    frames = allocator;
    deliverable = frame->direction == control.direction && IsStreamWanted(frame->type, frame->streamId);
  }
  const int64_t time = frame->time;
  if (obs == nullptr || !deliverable) {
    if (frames != nullptr) frames->Release(frame);  // never shown: the last presented time stays
    return;
  }
  if (obs->OnVideo(this, frame) == 0 && frames != nullptr) frames->Release(frame);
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
