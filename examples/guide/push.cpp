#include "push.h"

#include <chrono>

namespace guide {

int PushSample(Tamrel::SearchMediaClient& client, StreamGate& gate, Tamrel::StreamAllocator& allocator,
               Tamrel::Stream* record) {
  using namespace std::chrono_literals;
  int result = Tamrel::kErrQueueFull;
  for (int tries = 0; tries < 500 && result == Tamrel::kErrQueueFull; ++tries) {
    // Paused: wait for OnResumeStreaming (a resume never comes once every
    // stream has ended, so the wait has a limit).
    gate.WaitUntilOpen(10s);
    result = client.PushStream(record);
    if (result == Tamrel::kOk) return Tamrel::kOk;  // the client's from now on
    // 1713: the queue is full and the client has asked to pause; the record
    // is still ours. Push it again once resumed. The resume may already
    // have come, so the wait is short.
    if (result == Tamrel::kErrQueueFull) gate.WaitUntilOpen(20ms);
  }
  // Refused for good (or still refused after 500 tries): still ours.
  allocator.Release(record);
  return result;
}

}  // namespace guide
