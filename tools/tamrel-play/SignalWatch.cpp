#include "SignalWatch.h"

#include <chrono>

namespace Tamrel {

SignalWatch::SignalWatch(const std::atomic<int>& signalled, PlaybackHost& host)
    : signalled(signalled), host(host), thread([this] { Run(); }) {}

SignalWatch::~SignalWatch() { Stop(); }

void SignalWatch::Stop() {
  {
    std::lock_guard<std::mutex> hold(mutex);
    stopping = true;
  }
  changed.notify_all();
  if (thread.joinable()) thread.join();
}

void SignalWatch::Run() {
  std::unique_lock<std::mutex> hold(mutex);
  while (!stopping) {
    if (signalled.load() != 0) {
      host.Interrupt();
      return;
    }
    // The flag cannot wake anyone: it is looked at again after a while.
    changed.wait_for(hold, std::chrono::milliseconds(50), [this] { return stopping; });
  }
}

}  // namespace Tamrel
