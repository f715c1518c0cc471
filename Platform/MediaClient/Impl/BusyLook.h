// BusyLook: how long a thread that takes work handed over by other threads
// (a media thread taking samples the host pushed, the presentation thread
// taking frames the media threads parked) looks for more before it sleeps.
//
// Waking a sleeping thread costs the side that sets its event a system call
// of several microseconds, more than handing over a sample. While work comes
// in a steady stream the thread therefore looks for the next piece for a
// while, yielding between looks (PollThenWait), and whoever hands it over
// finds it awake. How long follows the interval between takes, averaged over
// the last few (a burst of work queued at once shows intervals of next to
// nothing, which say little of when the next piece comes): twice that mean,
// at least kMinLookUs and at most kMaxLookUs, so that a thread fed every few
// tens of microseconds (many threads sharing one host) stays awake between
// its samples. Work that comes more slowly than kMaxLookUs apart on average
// (a paced stream, a frame every few milliseconds, in bursts or not) gets
// only the short look of kMinLookUs after each take, so an idle or slowly
// fed thread spends at most that much on each piece of work.
//
// Threads: one object belongs to one thread, which alone calls it.
#pragma once

#include <cstdint>

namespace Tamrel {

class BusyLook {
 public:
  static constexpr int64_t kMinLookUs = 30;
  static constexpr int64_t kMaxLookUs = 500;

  // The thread took work at nowUs (a monotonic clock in microseconds).
  void OnTake(int64_t nowUs);
  // How long to look for more before sleeping, asked at nowUs: 0 sleeps at
  // once (nothing was taken within the window the last interval gives).
  int64_t LookUs(int64_t nowUs) const;

 private:
  // One long interval (the host paused, the thread was preempted) counts as
  // this at most, so that a steady feed gets its look back within a few
  // takes after it.
  static constexpr int64_t kLongestCountedGapUs = 10 * kMaxLookUs;

  bool taken = false;    // some work was taken
  int64_t lastTakeUs = 0;
  int64_t meanGapUs = -1;  // between takes, averaged over the last few; -1 while unknown
};

}  // namespace Tamrel
