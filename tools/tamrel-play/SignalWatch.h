// SignalWatch: ends a playback early when the program is signalled (Ctrl-C,
// SIGTERM). A signal handler may only set a flag (a lock-free atomic); the
// watch's own thread looks at it every 50 ms and then interrupts the host,
// once.
//
//   SignalWatch watch(signalled, player);
//   player.Play();
//   watch.Stop();   // or let it go out of scope
//
// Made, stopped and destroyed on one thread (the control thread); the
// host's Interrupt is called from the watch's thread. `mutex` guards
// `stopping`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "PlaybackHost.h"

namespace Tamrel {

class SignalWatch {
 public:
  SignalWatch(const std::atomic<int>& signalled, PlaybackHost& host);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Ends the watch and waits for its thread; the host is not interrupted
  // after it returns.
  void Stop();

 private:
  void Run();

  const std::atomic<int>& signalled;
  PlaybackHost& host;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;  // guarded by mutex
  std::thread thread;
};

}  // namespace Tamrel
