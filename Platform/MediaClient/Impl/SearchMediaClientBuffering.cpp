// Buffering control of SearchMediaClientImpl: the pause and resume notices
// that keep the samples buffered over all media threads bounded. Methods of
// SearchMediaClientImpl kept in their own file; the members they use are
// declared in its header.
#include <list>

#include "MultipleStreamMgr.h"
#include "SearchMediaClientImpl.h"

namespace Tamrel {

uint64_t SearchMediaClientImpl::GetBufferedCount() {
  // Counted under `lock` (the managers take their own locks inside it) so
  // that the push path does not copy the thread list for every sample.
  CsLocker hold(lock);
  return BufferedLocked(nullptr);
}

uint64_t SearchMediaClientImpl::BufferedLocked(const MediaThread* except) {
  uint64_t count = 0;
  for (const MediaThreadPtr& media : threads)
    if (media.get() != except) count += media->streamMgr->GetBufferedCount();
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
    MovePassEpoch();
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
    MovePassEpoch();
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
      // Counted once the host has been told (samples pushed while the
      // notice was made are in it): the hard cap counts from here.
      if (paused) bufferedAtPause = BufferedLocked(nullptr);
      resumeAsked = false;
      noticeBusy = false;
      MovePassEpoch();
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
  LogPauseNotice(count, last);
  {
    // Set before the call: a Flush from inside it must win.
    CsLocker hold(lock);
    streamingPaused = 1;
    MovePassEpoch();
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
  LogResumeNotice(count, last, forced);
  {
    // Cleared before the call: a full buffer met during it asks for the
    // next pause, which follows this resume.
    CsLocker hold(lock);
    streamingPaused = 0;
    MovePassEpoch();
  }
  if (obs != nullptr) obs->OnResumeStreaming(this);
}

}  // namespace Tamrel
