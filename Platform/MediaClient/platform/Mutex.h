// Mutex: a plain (non-recursive) mutex the thread-safety analysis knows.
//
// For the platform's own short critical sections (events, threads, the log
// sink) and for the state a CondVar waits on. Code that may lock again on
// the same thread uses a Cs instead.
#pragma once

#include <mutex>

#include "ThreadAnnotations.h"

namespace Tamrel {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex.lock(); }
  void Unlock() RELEASE() { mutex.unlock(); }

 private:
  friend class CondVar;  // waits on the underlying mutex
  std::mutex mutex;
};

}  // namespace Tamrel
