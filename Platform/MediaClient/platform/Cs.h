// Cs: a recursive critical section.
//
// A thread that holds a Cs may lock it again; the section is free once every
// CsLocker of that thread has ended. Hold it only for short steps, never across
// an observer call or a wait for another thread.
//
// The library's sections guard short steps taken by several threads per
// sample, so a waiter first spins briefly: a short hold by another thread
// then costs no sleep and wake-up.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "ThreadAnnotations.h"

namespace Tamrel {

class CAPABILITY("mutex") Cs {
 public:
  Cs() = default;
  Cs(const Cs&) = delete;
  Cs& operator=(const Cs&) = delete;

  void Lock() const ACQUIRE() {
    const std::thread::id self = std::this_thread::get_id();
    // Only this thread can have stored its own id, so a relaxed read is
    // enough to recognise a nested lock.
    if (owner.load(std::memory_order_relaxed) == self) {
      ++depth;
      return;
    }
    // While another thread holds the section its id is in owner: the spin
    // reads that (a shared read of the line) and tries the mutex only once
    // it looks free, rather than writing the line the holder works on with
    // every try.
    bool taken = false;
    for (int i = 0; i < kSpins && !taken; ++i) {
      taken = owner.load(std::memory_order_relaxed) == std::thread::id() && mutex.try_lock();
      if (!taken) Pause();
    }
    if (!taken) mutex.lock();
    owner.store(self, std::memory_order_relaxed);
    depth = 1;
  }

  void Unlock() const RELEASE() {
    if (--depth == 0) {
      owner.store(std::thread::id(), std::memory_order_relaxed);
      mutex.unlock();
    }
  }

 private:
  static constexpr int kSpins = 200;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  mutable std::mutex mutex;
  mutable std::atomic<std::thread::id> owner{};
  mutable unsigned depth = 0;  // written only by the owner, under mutex
};

}  // namespace Tamrel
