// Thread: one OS thread running a ThreadHandler, with a stop event.
//
// StartThread, StopThread and the queries may be called from any thread. A
// thread is never joined from itself: StopThread called on the running thread
// only signals the stop event, and the destructor run on that thread detaches.
// A Thread may be started again after its run has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "Event.h"
#include "Mutex.h"
#include "ThreadAnnotations.h"
#include "ThreadHandler.h"

namespace Tamrel {

class Thread {
 public:
  Thread();
  virtual ~Thread();
  // Signals the stop event and, unless called on this thread, waits until the
  // run has ended. timeoutMs is -1 (no limit) or a limit in milliseconds;
  // returns 0 when the thread has ended (or never ran), 1 when it still runs.
  virtual int StopThread(int timeoutMs);

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void SetThreadHandler(ThreadHandler* handler);
  // Starts the handler's run on a new thread; 0 on success or when running,
  // 1 without a handler or when the pre-start hook declines.
  int StartThread(int flags);
  int IsThreadRunning() const;
  // Signalled when a stop is requested; cleared by the next StartThread.
  EventHandle GetStopThreadEvent() const;
  // Non-zero when a stop was requested, waiting at most waitMs for one.
  int IsStopThread(uint32_t waitMs);
  static void YieldThread();
  // The id of the current (or last) run's thread, set by StartThread before
  // it returns; 0 before the first start.
  uint64_t GetThreadId() const;
  // A process-unique id of the calling thread, never 0.
  static uint64_t GetCurThreadId();

  bool operator==(const Thread& other) const { return this == &other; }

 private:
  // Outlives the Thread object when the run itself lets the last owner of
  // the Thread go: the run's epilogue then touches only this.
  struct RunState {
    std::atomic<int> running{0};
    std::atomic<uint64_t> threadId{0};
  };

  // Guards worker, handler and run against concurrent start/stop. The stop
  // event is set and reset inside it (its own mutexes nest inside this one),
  // and StartThread asks the handler's pre-start hook inside it.
  Mutex mutex;
  std::thread worker GUARDED_BY(mutex);
  ThreadHandler* handler GUARDED_BY(mutex) = nullptr;
  // Counts the starts, so that a stop joins only the run its request reached
  // and never one started after it.
  uint64_t run GUARDED_BY(mutex) = 0;
  Event stopEvent;
  // stopEvent's handle, taken at construction: the event stays created for
  // the thread's whole life, so a poll needs no look at the Event.
  EventHandle stopHandle;
  std::shared_ptr<RunState> state;
};

}  // namespace Tamrel
