/*
 * Turns the client's pause and resume requests into one flag under the mutex, and leaves the other
 * callbacks here without effect.
 */
#include "PausingHost.h"

namespace Tamrel {

int PausingHost::OnAudio(SearchMediaClient*, Stream*) { return 0; }

void PausingHost::OnData(SearchMediaClient*, Stream*) {}

void PausingHost::OnPlaybackEnd(SearchMediaClient*, const uint8_t&, uint32_t) {}

void PausingHost::OnStartStreaming(SearchMediaClient*, const int64_t&, const int64_t&) {}

void PausingHost::OnStopStreaming(SearchMediaClient*) {}

void PausingHost::OnResumeStreaming(SearchMediaClient*) {
  std::lock_guard<std::mutex> hold(mutex);
  paused = false;
  // All waiters are woken, since derived hosts wait on it for other conditions too.
  changed.notify_all();
}

void PausingHost::OnPauseStreaming(SearchMediaClient*) {
  std::lock_guard<std::mutex> hold(mutex);
  paused = true;
}

}  // namespace Tamrel
