#include "Event.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "CondVar.h"
#include "MutexLocker.h"

namespace Tamrel {

namespace {

// One thread waiting in WaitForMultipleObjects; registered with every event it
// waits on so that Set wakes exactly the threads that care.
struct Waiter {
  Mutex mutex;
  CondVar cv;
  bool fired GUARDED_BY(mutex) = false;
};

}  // namespace

class EventState {
 public:
  bool IsSignalled() { return signalled.load(); }
  // Set and Reset take no lock while nobody sleeps on the event, which is
  // every Set and Reset of a thread that is awake and looking for work:
  // the pushing thread and the woken one then share only the flag's line.
  // Set stores the flag before it counts the sleepers, and a sleeper is
  // counted before it looks at the flag (both sequentially consistent), so
  // either Set sees the sleeper and wakes it, or the sleeper sees the flag
  // and does not sleep.
  void Set() {
    // Already set: every waiter registered before was woken by the Set that
    // made it so, and none sleeps while it stays set. A Reset racing with
    // this look is then simply ordered after this Set.
    if (signalled.load()) return;
    signalled.store(true);
    if (registered.load() == 0) return;
    MutexLocker hold(mutex);
    for (Waiter* w : waiters) {
      MutexLocker holdWaiter(w->mutex);
      w->fired = true;
      w->cv.NotifyOne();
    }
  }
  // A Reset racing with a registration is ordered before or after its look
  // at the flag; either way the waiter sleeps only on a flag found clear.
  void Reset() {
    if (signalled.load()) signalled.store(false);
  }
  // Registers w unless the event is signalled already; true when signalled
  // (then w is not registered).
  bool RegisterOrSignalled(Waiter* w) {
    MutexLocker hold(mutex);
    waiters.push_back(w);
    registered.fetch_add(1);
    if (!signalled.load()) return false;
    waiters.pop_back();
    registered.fetch_sub(1);
    return true;
  }
  void Unregister(Waiter* w) {
    MutexLocker hold(mutex);
    const auto kept = std::remove(waiters.begin(), waiters.end(), w);
    registered.fetch_sub(static_cast<uint32_t>(waiters.end() - kept));
    waiters.erase(kept, waiters.end());
  }

 private:
  // Set takes each waiter's mutex inside this one; nothing else nests.
  Mutex mutex ACQUIRED_BEFORE(Waiter::mutex);
  // Read and written without the mutex (see Set).
  std::atomic<bool> signalled{false};
  // How many waiters are in `waiters`: changed under mutex, read by Set
  // without it.
  std::atomic<uint32_t> registered{0};
  std::vector<Waiter*> waiters GUARDED_BY(mutex);
};

Event::Event() = default;
Event::~Event() = default;

int Event::Create(int manualReset, int initialState, const wchar_t* name) {
  (void)manualReset;
  (void)name;
  MutexLocker hold(mutex);
  if (!state) {
    state = std::make_shared<EventState>();
    if (initialState) state->Set();
  }
  return 1;
}

void Event::Set() {
  if (EventHandle s = GetHandle()) s->Set();
}

void Event::Reset() {
  if (EventHandle s = GetHandle()) s->Reset();
}

uint32_t Event::Wait(uint32_t timeoutMs) {
  EventHandle s = GetHandle();
  if (!s) return kWaitFailed;
  return WaitForMultipleObjects(1, &s, false, timeoutMs);
}

EventHandle Event::GetHandle() const {
  MutexLocker hold(mutex);
  return state;
}

void Event::Close() {
  MutexLocker hold(mutex);
  state.reset();
}

bool Event::IsSignalled() const {
  EventHandle s = GetHandle();
  return s && s->IsSignalled();
}

namespace {

// timeoutUs < 0: no time limit.
uint32_t WaitForAny(uint32_t count, const EventHandle* handles, bool waitAll, int64_t timeoutUs) {
  if (count == 0 || handles == nullptr || waitAll) return kWaitFailed;
  for (uint32_t i = 0; i < count; ++i)
    if (!handles[i]) return kWaitFailed;

  const bool limited = timeoutUs >= 0;
  // A handle that is set already wins without a waiter being made and
  // registered (on a busy thread's loop that is every wait); with no time
  // limit this is all a poll does, and a timed wait's timer slack alone
  // would cost tens of microseconds, on a path taken for every frame.
  for (uint32_t i = 0; i < count; ++i)
    if (handles[i]->IsSignalled()) return i;
  if (timeoutUs == 0) return kWaitTimeout;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(limited ? timeoutUs : 0);
  for (;;) {
    Waiter waiter;
    uint32_t registered = 0;
    bool any = false;
    for (; registered < count; ++registered) {
      if (handles[registered]->RegisterOrSignalled(&waiter)) {
        any = true;
        break;
      }
    }
    if (!any) {
      MutexLocker hold(waiter.mutex);
      if (!limited) {
        while (!waiter.fired) waiter.cv.Wait(waiter.mutex);
      } else {
        while (!waiter.fired && waiter.cv.WaitUntil(waiter.mutex, deadline)) {
        }
      }
    }
    for (uint32_t i = 0; i < registered; ++i) handles[i]->Unregister(&waiter);
    // The first signalled handle in array order wins, as the stop event is
    // always passed first.
    for (uint32_t i = 0; i < count; ++i)
      if (handles[i]->IsSignalled()) return i;
    if (limited && std::chrono::steady_clock::now() >= deadline) return kWaitTimeout;
    // Fired, then reset before we looked: wait again.
  }
}

}  // namespace

uint32_t WaitForMultipleObjects(uint32_t count, const EventHandle* handles, bool waitAll, uint32_t timeoutMs) {
  return WaitForAny(count, handles, waitAll, timeoutMs == kInfinite ? -1 : int64_t(timeoutMs) * 1000);
}

uint32_t WaitForMultipleObjectsMicros(uint32_t count, const EventHandle* handles, bool waitAll, int64_t timeoutUs) {
  return WaitForAny(count, handles, waitAll, timeoutUs < 0 ? 0 : timeoutUs);
}

uint32_t PollThenWait(uint32_t count, const EventHandle* handles, int64_t pollUs, uint32_t timeoutMs) {
  if (pollUs > 0 && count > 0 && handles != nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pollUs);
    do {
      for (uint32_t i = 0; i < count; ++i)
        if (handles[i] && handles[i]->IsSignalled()) return i;
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
  }
  return WaitForMultipleObjects(count, handles, false, timeoutMs);
}

void SetEvent(const EventHandle& handle) {
  if (handle) handle->Set();
}

void ResetEvent(const EventHandle& handle) {
  if (handle) handle->Reset();
}

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace Tamrel
