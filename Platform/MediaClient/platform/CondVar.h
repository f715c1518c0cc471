// CondVar: a condition variable over a Mutex.
//
// The waits take no predicate: the caller loops over its condition itself,
// so that the analysis sees the guarded state read with the mutex held. A
// wait may return without a notification; the mutex is held again on return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Mutex.h"
#include "ThreadAnnotations.h"

namespace Tamrel {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() { cv.notify_one(); }
  void NotifyAll() { cv.notify_all(); }

  // Waits for a notification (or a spurious wake-up).
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> hold(mutex.mutex, std::adopt_lock);
    cv.wait(hold);
    hold.release();  // still held: the caller's locker lets go of it
  }

  // Waits for a notification (or a spurious wake-up) until deadline; false
  // once the deadline has passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> hold(mutex.mutex, std::adopt_lock);
    const bool notified = cv.wait_until(hold, deadline) == std::cv_status::no_timeout;
    hold.release();
    return notified;
  }

 private:
  std::condition_variable cv;
};

}  // namespace Tamrel
