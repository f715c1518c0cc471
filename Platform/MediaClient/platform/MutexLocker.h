// MutexLocker: holds a Mutex for its own lifetime.
#pragma once

#include "Mutex.h"
#include "ThreadAnnotations.h"

namespace Tamrel {

class SCOPED_CAPABILITY MutexLocker {
 public:
  explicit MutexLocker(Mutex& mutex) ACQUIRE(mutex) : mutex(mutex) { mutex.Lock(); }
  ~MutexLocker() RELEASE() { mutex.Unlock(); }
  MutexLocker(const MutexLocker&) = delete;
  MutexLocker& operator=(const MutexLocker&) = delete;

 private:
  Mutex& mutex;
};

}  // namespace Tamrel
