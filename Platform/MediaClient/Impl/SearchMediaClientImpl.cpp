#include "SearchMediaClientImpl.h"

#include <new>
#include <utility>

#include "ResultCodes.h"

namespace Tamrel {

int CreateSearchMediaClient(SearchMediaClient*& client) {
  SearchMediaClientImpl* created = new (std::nothrow) SearchMediaClientImpl();
  if (created == nullptr) return kErrNoMemory;
  client = created;
  return kOk;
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
}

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
  {
    CsLocker hold(lock);
    stopping.swap(threads);
    streamThreads.clear();
    threadCount = 0;
    control = StreamingControl();
    streamingPaused = 0;
    started = 0;
  }
  StopMediaThreads(stopping);
}

void SearchMediaClientImpl::StopMediaThreads(std::list<MediaThreadPtr>& list) {
  const uint64_t self = Thread::GetCurThreadId();
  for (const MediaThreadPtr& media : list) {
    if (media->thread.GetThreadId() == self) {
      // A callback on this media thread stopped the client: only ask the
      // loop to end; it returns once the callback does.
      media->thread.StopThread(-1);
      continue;
    }
    media->thread.StopThread(-1);
  }
  list.clear();
}

void SearchMediaClientImpl::Flush() {
  CsLocker hold(lock);
  streamingPaused = 0;
}

void SearchMediaClientImpl::GetStreamingControl(StreamingControl& out) {
  CsLocker hold(lock);
  out = control;
}

int SearchMediaClientImpl::PushStream(Stream* stream) {
  if (stream == nullptr) return kErrInvalidArg;
  if (!IsStarted()) return kErrNotStarted;
  // Samples are not played yet by this client.
  return kErrNotAllowed;
}

int SearchMediaClientImpl::ApplyStreamingControl(const StreamingControl& next) {
  CsLocker hold(lock);
  control = next;
  return kOk;
}

int SearchMediaClientImpl::SetPlayMode(uint32_t mode) {
  CsLocker hold(lock);
  return mode == playMode ? kOk : kErrNotAllowed;
}

uint32_t SearchMediaClientImpl::GetPlayMode() {
  CsLocker hold(lock);
  return playMode;
}

int SearchMediaClientImpl::SetAvSyncStream(const StreamId& id, const int64_t& spanSeconds) {
  (void)spanSeconds;
  if (id.IsNull()) return kErrInvalidArg;
  return kErrNotAllowed;
}

int SearchMediaClientImpl::ClearAvSyncStream() { return kOk; }

int SearchMediaClientImpl::GetSpeed(int32_t& out) {
  CsLocker hold(lock);
  out = speed;
  return kOk;
}

int SearchMediaClientImpl::SetSpeed(const int32_t& s) {
  CsLocker hold(lock);
  if (s == 0 && keyFramesOnly == 1) return kErrInvalidArg;
  speed = s;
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
  CsLocker hold(lock);
  if (playMode != kStep) return kErrNotAllowed;
  return kErrNotAllowed;
}

int SearchMediaClientImpl::Step(const std::set<StreamId>& streams, const uint8_t& direction) {
  (void)streams;
  (void)direction;
  CsLocker hold(lock);
  if (stepTarget == 0) return kErrNoStepPosition;
  return kErrNotAllowed;
}

int64_t SearchMediaClientImpl::GetLastPresentedTime() {
  CsLocker hold(lock);
  return lastPresentedTime;
}

uint64_t SearchMediaClientImpl::GetThreadCount() {
  CsLocker hold(lock);
  return threadCount;
}

int SearchMediaClientImpl::SetThreadCount(uint64_t n) {
  if (n == 0 || n > kMaxThreads) return kErrInvalidArg;
  std::list<MediaThreadPtr> created;
  std::list<MediaThreadPtr> removed;
  {
    CsLocker hold(lock);
    const uint64_t old = threadCount;
    if (n == old) return kOk;
    for (uint64_t i = old; i < n; ++i) {
      auto media = std::make_shared<MediaThread>();
      media->wakeEvent.Create(1, 0, nullptr);
      media->thread.SetThreadHandler(this);
      threads.push_back(media);
      created.push_back(media);
    }
    for (uint64_t i = n; i < old && !threads.empty(); ++i) {
      removed.push_back(threads.front());
      threads.pop_front();
    }
    threadCount = n;
  }
  for (const MediaThreadPtr& media : created)
    if (!media->thread.IsThreadRunning()) media->thread.StartThread(0);
  StopMediaThreads(removed);
  return kOk;
}

int SearchMediaClientImpl::OnThreadHandlerRun(Thread& thread) {
  RunMediaThread(thread);
  return 0;
}

void SearchMediaClientImpl::RunMediaThread(Thread& thread) {
  MediaThreadPtr self;
  {
    CsLocker hold(lock);
    for (const MediaThreadPtr& media : threads)
      if (media->thread == thread) self = media;
  }
  if (!self) return;
  const EventHandle handles[2] = {thread.GetStopThreadEvent(), self->wakeEvent.GetHandle()};
  for (;;) {
    const uint32_t woken = WaitForMultipleObjects(2, handles, false, kInfinite);
    if (woken == 0) break;
    if (woken != 1) continue;
    self->wakeEvent.Reset();
  }
}

}  // namespace Tamrel
