/*
 * Blocks a pushing thread on a flag under a mutex; only opening notifies, since closing cannot end
 * a wait.
 */
#include "StreamGate.h"

namespace guide {

void StreamGate::Close() {
  std::lock_guard<std::mutex> hold(mutex);
  closed = true;
}

void StreamGate::Open() {
  std::lock_guard<std::mutex> hold(mutex);
  closed = false;
  changed.notify_all();
}

bool StreamGate::WaitUntilOpen(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex);
  return changed.wait_for(hold, limit, [&] { return !closed; });
}

}  // namespace guide
