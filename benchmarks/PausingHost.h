// PausingHost: what the benchmarks' hosts have in common. The callbacks a
// benchmark does not measure answer nothing, and the client's requests to
// pause and resume the pushing are kept in `paused`, so that a host that
// honours them can wait on `changed` while it is set. Each host adds its own
// counts and waits under the same mutex.
//
// The callbacks come from the client's threads; `mutex` guards the changes
// of `paused` and whatever a derived host keeps beside it, and `changed` is
// notified on a resume (a pause wakes nobody: nothing waits for one).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "SearchMediaClient.h"

namespace Tamrel {

class PausingHost : public SearchMediaClientObserver {
 public:
  int OnAudio(SearchMediaClient* client, Stream* frame) override;
  void OnData(SearchMediaClient* client, Stream* sample) override;
  void OnPlaybackEnd(SearchMediaClient* client, const uint8_t& tag, uint32_t endValue) override;
  void OnStartStreaming(SearchMediaClient* client, const int64_t& from, const int64_t& to) override;
  void OnStopStreaming(SearchMediaClient* client) override;
  void OnResumeStreaming(SearchMediaClient* client) override;
  void OnPauseStreaming(SearchMediaClient* client) override;

 protected:
  std::mutex mutex;
  std::condition_variable changed;
  // Written under mutex (so that a wait on changed cannot miss a resume);
  // a host may look at it without the mutex before each push, which costs
  // nothing while it stays clear.
  std::atomic<bool> paused{false};
};

}  // namespace Tamrel
