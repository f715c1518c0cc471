// SpeedController: turns the times of the samples that a player hands out into
// waits, so that the samples leave at the playback speed.
//
// It keeps a reference point: the time of one sample and the clock reading at
// which that sample was handed out. A later sample is due when the clock has
// moved on by its media-time distance from the reference sample, scaled by the
// speed. A late sample, or one more than maxWait ahead (a jump in media time),
// becomes the new reference point. Every sample is measured against the same
// anchor, so waits accumulate no rounding or scheduling drift.
//
// A sample late by no more than lateTolerance keeps the reference point: a
// wake-up that came a little late, or frames of several streams handed out
// one after the other at the same time, must not move the schedule of the
// frames behind them (each such shift would add up to drift). A sample later
// than that (a stall, a jump back) still re-anchors, so playback does not
// rush to catch up. The default 0 re-anchors on any lateness.
//
// GetWaitTime works in whole milliseconds with wrapping 32-bit arithmetic;
// GetWaitMicros is the same rule on the microsecond clock, for pacers that
// wait with sub-millisecond precision. Both keep one reference point: the
// clock part of it is refClockTime plus refClockMicros.
//
// The clock is read only through GetCurTime(); a reading or sample time of 0
// in the reference fields means "no reference point".
//
// Threads and locks: the controller has no lock. Its owner serialises every
// call and every direct field write: the multiple stream manager under its
// pacing lock, the search client's presentation thread under the client's
// presentationLock.
#pragma once

#include <cstdint>

namespace Tamrel {

class SpeedController {
 public:
  SpeedController();
  virtual ~SpeedController();

  // The wait in milliseconds before the sample at `time` is due: positive to
  // wait, 0 at once, negative when the sample is late by that much. A result
  // of 0 or less is never a duration to wait. One clock reading per call; at
  // speed 0 none, and the reference point stays.
  int32_t GetWaitTime(const int64_t& time);

  // The same wait in microseconds, measured on GetCurTimeMicros(): the
  // fraction of a millisecond is neither lost from the wait nor from the
  // reference point it anchors. Distances of sample times are taken as in
  // GetWaitTime (low 32 bits of the millisecond times); the clock difference
  // in full 64 bits.
  int64_t GetWaitMicros(const int64_t& time);

  // Drops the reference point; the next call returns 0 and anchors there.
  void ClearReference();

  // Owners read and write these directly, under their own lock.
  int64_t refStreamTime = 0;  // time of the reference sample; 0 for none
  int64_t refClockTime = 0;   // GetCurTime() when it was handed out; 0 for none
  int32_t refClockMicros = 0;  // microseconds past refClockTime's millisecond
  int32_t maxWait = 1000;     // the largest wait returned
  int32_t zeroWaitOnJump = 0;  // non-zero: a wait beyond maxWait becomes 0
  int32_t lateTolerance = 0;   // ms a sample may be late and keep the reference
  // n > 0 plays n times faster, -n plays n times slower, 1 and -1 are normal
  // speed, 0 switches pacing off.
  int32_t speed = 1;
  uint8_t direction = 1;  // 1 forward, any other value backward
};

}  // namespace Tamrel
