#include "Thread.h"

#include <chrono>

#include "MutexLocker.h"

namespace Tamrel {

namespace {
// Process-unique thread ids, never 0. A thread started by Thread gets its id
// from StartThread; any other thread takes one when it first asks.
std::atomic<uint64_t> nextThreadId{1};
thread_local uint64_t currentThreadId = 0;
}  // namespace

Thread::Thread() : state(std::make_shared<RunState>()) {
  stopEvent.Create(1, 0, nullptr);
  stopHandle = stopEvent.GetHandle();
}

Thread::~Thread() {
  stopEvent.Set();
  std::thread t;
  {
    MutexLocker hold(mutex);
    t = std::move(worker);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    // The last owner let go from inside the run: the thread is on its way out.
    t.detach();
  } else {
    t.join();
  }
}

void Thread::SetThreadHandler(ThreadHandler* h) {
  MutexLocker hold(mutex);
  handler = h;
}

int Thread::StartThread(int flags) {
  (void)flags;
  MutexLocker hold(mutex);
  if (state->running.load()) return 0;
  if (handler == nullptr) return 1;
  if (worker.joinable()) {
    // The previous run has returned; collect it before starting anew.
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
    else worker.join();
  }
  ThreadHandler* h = handler;
  if (h->OnThreadHandlerPreStart(*this) == 0) return 1;
  // The new thread's id is known before it runs, so that GetThreadId names
  // this run as soon as the start returns.
  const uint64_t id = nextThreadId.fetch_add(1);
  stopEvent.Reset();
  state->threadId.store(id);
  state->running.store(1);
  try {
    worker = std::thread([this, h, st = state, id] {
      currentThreadId = id;
      h->OnThreadHandlerRun(*this);
      // `this` may be gone now (the run may have dropped its last owner).
      st->running.store(0);
    });
  } catch (...) {
    state->running.store(0);
    return 1;
  }
  ++run;
  return 0;
}

int Thread::StopThread(int timeoutMs) {
  uint64_t stopping;
  {
    // The request and the run it reaches are taken together: a start that
    // races this stop either comes first (and its run sees the request) or
    // comes after (and is not waited for).
    MutexLocker hold(mutex);
    stopEvent.Set();
    if (state->running.load() && state->threadId.load() == GetCurThreadId()) return 1;
    stopping = run;
  }
  if (timeoutMs >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (state->running.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (state->running.load()) return 1;
  }
  std::thread t;
  bool sameRun;
  {
    MutexLocker hold(mutex);
    sameRun = run == stopping;
    if (sameRun) t = std::move(worker);
  }
  if (t.joinable()) {
    t.join();
  } else if (sameRun) {
    // Another stopper is collecting this run: it has ended only once the
    // run flag drops, and callers rely on that when StopThread returns. A
    // start after this request is a new run, not waited for.
    for (;;) {
      {
        MutexLocker hold(mutex);
        if (run != stopping || !state->running.load()) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  return 0;
}

int Thread::IsThreadRunning() const { return state->running.load(); }

EventHandle Thread::GetStopThreadEvent() const { return stopEvent.GetHandle(); }

int Thread::IsStopThread(uint32_t waitMs) { return WaitForMultipleObjects(1, &stopHandle, false, waitMs) == 0 ? 1 : 0; }

void Thread::YieldThread() { std::this_thread::yield(); }

uint64_t Thread::GetThreadId() const { return state->threadId.load(); }

uint64_t Thread::GetCurThreadId() {
  if (currentThreadId == 0) currentThreadId = nextThreadId.fetch_add(1);
  return currentThreadId;
}

}  // namespace Tamrel
