// Event: a manual-reset event, and the handle through which
// WaitForMultipleObjects waits on it.
//
// These events, WaitForMultipleObjects and Sleep are the library's own, on the
// standard library's mutexes and condition variables, on Linux and on Windows
// alike (there they are not the system's functions of the same names, which
// live outside namespace Tamrel): they give the same effects and pass the
// same tests on both.
//
// Set leaves the event signalled until Reset. The handle shares the event's
// state, so a handle taken before Close stays valid (and simply never fires
// again) after Close. Every operation is thread-safe, including Set racing
// Close.
#pragma once

#include <cstdint>
#include <memory>

#include "Mutex.h"
#include "ThreadAnnotations.h"

namespace Tamrel {

class EventState;
using EventHandle = std::shared_ptr<EventState>;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // manualReset must be 1 (the only kind this platform offers); the name
  // must be null. Creating an event that exists already keeps it. Returns 1.
  int Create(int manualReset, int initialState, const wchar_t* name);
  void Set();
  void Reset();
  // Waits up to timeoutMs (kInfinite: no limit). 0 when signalled, kWaitTimeout
  // otherwise, kWaitFailed when the event was never created or is closed.
  uint32_t Wait(uint32_t timeoutMs);
  // The OS handle for WaitForMultipleObjects; null when not created.
  EventHandle GetHandle() const;
  void Close();
  bool IsSignalled() const;

 private:
  // Guards state (the pointer, not the event). Taken before the event
  // state's own mutex, never inside it.
  mutable Mutex mutex;
  EventHandle state GUARDED_BY(mutex);
};

// Waits until one of count handles is signalled (waitAll must be false).
// Returns the index of the first signalled handle in array order, kWaitTimeout
// after timeoutMs, kWaitFailed for a null handle or bad arguments.
uint32_t WaitForMultipleObjects(uint32_t count, const EventHandle* handles, bool waitAll, uint32_t timeoutMs);
// The same with a time limit in microseconds (at least 0), for waits that
// must end on time to a fraction of a millisecond.
uint32_t WaitForMultipleObjectsMicros(uint32_t count, const EventHandle* handles, bool waitAll, int64_t timeoutUs);

// WaitForMultipleObjects for a thread that expects more work at once: it
// first looks at the handles for up to pollUs microseconds, yielding the
// processor between looks, and only then sleeps. Work that comes within
// that time is found without the thread going to sleep, so whoever sets the
// event finds nobody to wake and makes no system call for it (a wake-up
// costs both sides several microseconds, more than handing over a sample).
// The caller bounds what it spends: it asks for a poll only while work has
// just been coming (pollUs 0 waits at once), so an idle thread sleeps.
uint32_t PollThenWait(uint32_t count, const EventHandle* handles, int64_t pollUs, uint32_t timeoutMs);

// Set and reset an event through a handle taken once with GetHandle, for an
// event that stays created while the handle is used: a thread that sets the
// same event for every sample need not look at the Event itself each time.
void SetEvent(const EventHandle& handle);
void ResetEvent(const EventHandle& handle);

// Sleeps the calling thread for ms milliseconds.
void Sleep(uint32_t ms);

}  // namespace Tamrel
