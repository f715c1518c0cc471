// Cs: a recursive critical section.
//
// A thread that holds a Cs may lock it again; the section is free once every
// CsLocker of that thread has ended. Hold it only for short steps, never across
// an observer call or a wait for another thread.
#pragma once

#include <mutex>

#include "ThreadAnnotations.h"

namespace Tamrel {

class CAPABILITY("mutex") Cs {
 public:
  Cs() = default;
  Cs(const Cs&) = delete;
  Cs& operator=(const Cs&) = delete;

  void Lock() const ACQUIRE() { mutex.lock(); }
  void Unlock() const RELEASE() { mutex.unlock(); }

 private:
  mutable std::recursive_mutex mutex;
};

}  // namespace Tamrel
