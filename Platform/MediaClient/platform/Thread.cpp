#include "Thread.h"

#include <chrono>

namespace Tamrel {

Thread::Thread() : state(std::make_shared<RunState>()) { stopEvent.Create(1, 0, nullptr); }

Thread::~Thread() {
  stopEvent.Set();
  std::thread t;
  {
    std::lock_guard<std::mutex> hold(mutex);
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
  std::lock_guard<std::mutex> hold(mutex);
  handler = h;
}

int Thread::StartThread(int flags) {
  (void)flags;
  std::unique_lock<std::mutex> hold(mutex);
  if (state->running.load()) return 0;
  if (handler == nullptr) return 1;
  if (worker.joinable()) {
    // The previous run has returned; collect it before starting anew.
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
    else worker.join();
  }
  ThreadHandler* h = handler;
  if (h->OnThreadHandlerPreStart(*this) == 0) return 1;
  stopEvent.Reset();
  state->running.store(1);
  worker = std::thread([this, h, st = state] {
    st->threadId.store(GetCurThreadId());
    h->OnThreadHandlerRun(*this);
    // `this` may be gone now (the run may have dropped its last owner).
    st->running.store(0);
  });
  return 0;
}

int Thread::StopThread(int timeoutMs) {
  stopEvent.Set();
  if (state->threadId.load() == GetCurThreadId() && state->running.load()) return 1;
  if (timeoutMs >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (state->running.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (state->running.load()) return 1;
  }
  std::thread t;
  {
    std::lock_guard<std::mutex> hold(mutex);
    t = std::move(worker);
  }
  if (t.joinable()) t.join();
  return 0;
}

int Thread::IsThreadRunning() const { return state->running.load(); }

EventHandle Thread::GetStopThreadEvent() const { return stopEvent.GetHandle(); }

int Thread::IsStopThread(uint32_t waitMs) { return stopEvent.Wait(waitMs) == 0 ? 1 : 0; }

void Thread::YieldThread() { std::this_thread::yield(); }

uint64_t Thread::GetThreadId() const { return state->threadId.load(); }

uint64_t Thread::GetCurThreadId() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t id = next.fetch_add(1);
  return id;
}

}  // namespace Tamrel
