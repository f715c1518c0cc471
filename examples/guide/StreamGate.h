// StreamGate: what a pushing thread needs to honour the client's pause and
// resume requests. The observer closes it from OnPauseStreaming (called on
// the pushing thread, inside PushStream) and opens it from OnResumeStreaming
// (called on a media thread); the pushing thread waits on it between
// samples, never inside a callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace guide {

class StreamGate {
 public:
  void Close();
  void Open();
  // True once the gate is open, false when it stayed closed for limit.
  bool WaitUntilOpen(std::chrono::milliseconds limit);

 private:
  std::mutex mutex;
  std::condition_variable changed;  // under mutex
  bool closed = false;              // under mutex
};

}  // namespace guide
