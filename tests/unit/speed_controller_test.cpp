// SpeedController: waits and reference points on a fake clock, in both
// directions and at fast, slow and switched-off speeds, the maxWait
// boundary, jumps, late samples, missing references, and the wrapping 32-bit
// arithmetic of distances across wraps of the low bits of clock and times;
// the late tolerance and the microsecond waits.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Clock.h"
#include "FakeClock.h"
#include "SpeedController.h"

namespace Tamrel {
namespace {

using Test::FakeClock;

constexpr int64_t k2p32 = int64_t(1) << 32;

struct WaitCase {
  const char* name;
  uint8_t direction;
  int32_t speed;
  int32_t maxWait;
  int32_t zeroWaitOnJump;
  int64_t refStream, refClock;  // reference point before the call
  int64_t now;                  // clock at the call
  int64_t time;                 // sample time
  int32_t wait;                 // expected result
  int64_t newRefStream, newRefClock;
};

// Short-hands for the rows: a reference point that stays and one that moves.
constexpr int32_t kMax = 1000;

const std::vector<WaitCase> kWaitCases = {
    // Speed 0: no pacing, the reference point stays as it is.
    {"SpeedZeroKeepsReference", 1, 0, kMax, 0, 100, 500, 600, 5000, 0, 100, 500},
    {"SpeedZeroKeepsEmptyReference", 1, 0, kMax, 0, 0, 0, 600, 5000, 0, 0, 0},

    // Forward and backward at normal speed.
    {"ForwardDue", 1, 1, kMax, 0, 100, 500, 500, 140, 40, 100, 500},
    {"ForwardPartlyElapsed", 1, 1, kMax, 0, 100, 500, 530, 140, 10, 100, 500},
    {"ForwardExactlyDue", 1, 1, kMax, 0, 100, 500, 540, 140, 0, 100, 500},
    {"ForwardLateReanchors", 1, 1, kMax, 0, 100, 500, 600, 140, -60, 140, 600},
    {"ForwardEarlierSampleIsLate", 1, 1, kMax, 0, 100, 500, 500, 90, -10, 90, 500},
    {"BackwardDue", 2, 1, kMax, 0, 100, 500, 500, 60, 40, 100, 500},
    {"AnyOtherDirectionIsBackward", 7, 1, kMax, 0, 100, 500, 500, 60, 40, 100, 500},
    {"BackwardLaterSampleIsLate", 2, 1, kMax, 0, 100, 500, 500, 140, -40, 140, 500},
    {"MinusOneIsNormalSpeed", 1, -1, kMax, 0, 100, 500, 500, 140, 40, 100, 500},

    // Other speeds.
    {"SpeedTwoTruncates", 1, 2, kMax, 0, 100, 500, 500, 501, 200, 100, 500},
    {"SpeedTwoTruncatesTowardZero", 1, 2, kMax, 0, 100, 500, 500, -301, -200, -301, 500},
    {"SpeedMinusThree", 1, -3, kMax, 0, 100, 500, 500, 110, 30, 100, 500},
    {"SpeedMinusThreeBackward", 2, -3, kMax, 0, 100, 500, 520, 80, 40, 100, 500},
    {"SlowSpeedGapIsAJump", 1, -3, kMax, 0, 100, 500, 500, 500, kMax, 500, 500},

    // maxWait and jumps.
    {"JumpCapsAtMaxWait", 1, 1, kMax, 0, 100, 500, 500, 2100, kMax, 2100, 500},
    {"JumpWithZeroWaitOnJump", 1, 1, kMax, 1, 100, 500, 500, 2100, 0, 2100, 500},
    {"ExactlyMaxWaitHolds", 1, 1, kMax, 0, 100, 500, 500, 1100, kMax, 100, 500},
    {"ExactlyMaxWaitHoldsWithZeroWaitOnJump", 1, 1, kMax, 1, 100, 500, 500, 1100, kMax, 100, 500},
    {"MaxWaitPlusOneReanchors", 1, 1, kMax, 0, 100, 500, 500, 1101, kMax, 1101, 500},
    {"SmallerMaxWait", 1, 1, 50, 0, 100, 500, 500, 151, 50, 151, 500},
    {"LateSampleKeepsLatenessWithZeroWaitOnJump", 1, 1, kMax, 1, 100, 500, 600, 140, -60, 140, 600},

    // Missing reference parts.
    {"NoReferenceAnchors", 1, 1, kMax, 0, 0, 0, 500, 777, 0, 777, 500},
    {"NoReferenceAnchorsFarSample", 2, 5, kMax, 0, 0, 0, 500, INT64_MIN + 3, 0, INT64_MIN + 3, 500},
    {"ClockWithoutSampleKeepsClock", 1, 1, kMax, 0, 0, 300, 500, 777, 0, 777, 300},
    {"SampleWithoutClockIsLate", 1, 1, kMax, 0, 100, 0, 500, 140, -460, 140, 500},

    // Wrap of the low 32 bits of the clock: reference just before, now just
    // after, in a high epoch.
    {"ClockWrapDue", 1, 1, kMax, 0, 1000, 0xFFFFFF00 + k2p32, 0x10 + 2 * k2p32, 1300, 28, 1000,
     0xFFFFFF00 + k2p32},
    {"ClockWrapLate", 1, 1, kMax, 0, 1000, 0xFFFFFF00 + k2p32, 0x10 + 2 * k2p32, 1200, -72, 1200,
     0x10 + 2 * k2p32},
    {"ClockWrapFarEpoch", 1, 1, kMax, 0, 1000, 0xFFFFFF00 + 1000 * k2p32, 0x40 + 1001 * k2p32, 1352, 32, 1000,
     0xFFFFFF00 + 1000 * k2p32},

    // Wrap of the low 32 bits of the sample times.
    {"TimeWrapForward", 1, 1, kMax, 0, 0xFFFFFFF0 + 2 * k2p32, 500, 500, 0x20 + 3 * k2p32, 48,
     0xFFFFFFF0 + 2 * k2p32, 500},
    {"TimeWrapBackward", 2, 1, kMax, 0, 0x20 + 3 * k2p32, 500, 500, 0xFFFFFFF0 + 2 * k2p32, 48, 0x20 + 3 * k2p32,
     500},
    {"TimeAcrossZeroWithClockWrap", 1, 1, kMax, 0, -0x10, 0xFFFFFF00 + k2p32, 0x40 + 2 * k2p32, 0x150, 32, -0x10,
     0xFFFFFF00 + k2p32},

    // Times far from the reference: only the low 32 bits of the difference
    // count, and nothing overflows.
    {"FarTimeCountsLowBitsOnly", 1, 1, kMax, 0, 100, 500, 500, 125 + (int64_t(1) << 40), 25, 100, 500},
    {"Int64MaxSample", 1, 1, kMax, 0, 100, 500, 500, INT64_MAX, -101, INT64_MAX, 500},
    {"Int64MinSampleBackward", 2, 1, kMax, 0, 100, 500, 500, INT64_MIN, 100, 100, 500},
    {"DistanceOf2p31IsNegative", 1, 1, kMax, 0, 100, 500, 500, 100 + 0x80000000LL, INT32_MIN, 100 + 0x80000000LL,
     500},
    {"ProductWraps", 1, -3, kMax, 0, 100, 500, 500, 100 + 0x30000000LL, int32_t(0x90000000u),
     100 + 0x30000000LL, 500},
    {"SumWraps", 1, 1, kMax, 0, 100, 532, 500, 100 + 0x7FFFFFF0LL, int32_t(0x80000010u), 100 + 0x7FFFFFF0LL, 500},
    {"MostNegativeSpeed", 1, INT32_MIN, kMax, 0, 100, 500, 500, 101, INT32_MIN, 101, 500},
    {"LargestSpeed", 1, INT32_MAX, kMax, 0, 100, 500, 500, 100 + int64_t(INT32_MAX), 1, 100, 500},
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitTable : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitTable, GivesWaitAndReferencePoint) {
  const WaitCase& c = GetParam();
  FakeClock clock(c.now);
  SpeedController sc;
  sc.direction = c.direction;
  sc.speed = c.speed;
  sc.maxWait = c.maxWait;
  sc.zeroWaitOnJump = c.zeroWaitOnJump;
  sc.refStreamTime = c.refStream;
  sc.refClockTime = c.refClock;
  EXPECT_EQ(sc.GetWaitTime(c.time), c.wait);
  EXPECT_EQ(sc.refStreamTime, c.newRefStream);
  EXPECT_EQ(sc.refClockTime, c.newRefClock);
  // The settings are the owner's: the call never changes them.
  EXPECT_EQ(sc.speed, c.speed);
  EXPECT_EQ(sc.maxWait, c.maxWait);
  EXPECT_EQ(sc.direction, c.direction);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitTable, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST(SpeedController, ConstructsWithoutReferenceAtNormalSpeed) {
  SpeedController sc;
  EXPECT_EQ(sc.refStreamTime, 0);
  EXPECT_EQ(sc.refClockTime, 0);
  EXPECT_EQ(sc.maxWait, 1000);
  EXPECT_EQ(sc.zeroWaitOnJump, 0);
  EXPECT_EQ(sc.speed, 1);
  EXPECT_EQ(sc.direction, 1);
}

// A run of samples 40 ms apart handed out late by varying scheduling delays:
// each wait is measured from the first sample, so the delays do not add up.
TEST(SpeedController, MeasuresEverySampleFromTheSameAnchor) {
  FakeClock clock(10000);
  SpeedController sc;
  EXPECT_EQ(sc.GetWaitTime(5000), 0);
  EXPECT_EQ(sc.refStreamTime, 5000);
  EXPECT_EQ(sc.refClockTime, 10000);
  const int delays[] = {3, 7, 1, 12, 0, 5};
  for (int i = 1; i <= 6; ++i) {
    // The previous sample went out `delay` after its due time.
    clock.Set(10000 + 40 * (i - 1) + delays[i - 1]);
    EXPECT_EQ(sc.GetWaitTime(5000 + 40 * i), 40 - delays[i - 1]) << "sample " << i;
    EXPECT_EQ(sc.refStreamTime, 5000);
    EXPECT_EQ(sc.refClockTime, 10000);
  }
}

TEST(SpeedController, LateSampleBecomesTheNewAnchor) {
  FakeClock clock(10000);
  SpeedController sc;
  sc.GetWaitTime(5000);
  clock.Set(10100);
  EXPECT_EQ(sc.GetWaitTime(5040), -60);
  // The next sample is timed from the late one, not from the first.
  clock.Set(10120);
  EXPECT_EQ(sc.GetWaitTime(5080), 20);
  EXPECT_EQ(sc.refStreamTime, 5040);
  EXPECT_EQ(sc.refClockTime, 10100);
}

TEST(SpeedController, ReferenceAtTimeZeroDoesNotHold) {
  FakeClock clock(1000);
  SpeedController sc;
  EXPECT_EQ(sc.GetWaitTime(0), 0);
  EXPECT_EQ(sc.refStreamTime, 0);
  EXPECT_EQ(sc.refClockTime, 1000);
  // Still no reference sample: 0 again, and this sample takes the place.
  clock.Set(1100);
  EXPECT_EQ(sc.GetWaitTime(5000), 0);
  EXPECT_EQ(sc.refStreamTime, 5000);
  EXPECT_EQ(sc.refClockTime, 1000);
}

class ClearedReference : public ::testing::TestWithParam<int64_t> {};

TEST_P(ClearedReference, NextCallReturnsZeroAndAnchors) {
  FakeClock clock(1000);
  SpeedController sc;
  sc.GetWaitTime(100);
  clock.Set(1010);
  ASSERT_EQ(sc.GetWaitTime(140), 30);
  sc.ClearReference();
  EXPECT_EQ(sc.refStreamTime, 0);
  EXPECT_EQ(sc.refClockTime, 0);
  clock.Set(2000);
  EXPECT_EQ(sc.GetWaitTime(GetParam()), 0);
  EXPECT_EQ(sc.refStreamTime, GetParam());
  EXPECT_EQ(sc.refClockTime, 2000);
}

INSTANTIATE_TEST_SUITE_P(SampleTimes, ClearedReference,
                         ::testing::Values(int64_t(1), int64_t(140), int64_t(99999999), -5000, INT64_MAX,
                                           INT64_MIN));

// The clock is read once per call, and not at all while pacing is off.
std::atomic<int> clockReads{0};
int64_t CountingClock() {
  clockReads.fetch_add(1);
  return 4242 * 1000;
}

TEST(SpeedController, ReadsTheClockOncePerCallAndNeverAtSpeedZero) {
  SetTimeSourceForTesting(&CountingClock);
  SpeedController sc;
  sc.speed = 0;
  EXPECT_EQ(sc.GetWaitTime(100), 0);
  EXPECT_EQ(clockReads.load(), 0);
  sc.speed = 1;
  sc.GetWaitTime(100);
  EXPECT_EQ(clockReads.load(), 1);
  sc.GetWaitTime(140);
  EXPECT_EQ(clockReads.load(), 2);
  SetTimeSourceForTesting(nullptr);
}

// ------------------------------------------------- late tolerance, microseconds

struct ToleranceCase {
  const char* name;
  int64_t now;     // clock at the call (ms); reference point (100, clock 500)
  int64_t time;    // sample time
  int32_t wait;    // expected result
  bool reanchors;  // the sample becomes the reference point
};

// Tolerance 20 ms, sample due at clock 540.
const std::vector<ToleranceCase> kToleranceCases = {
    {"OnTime", 540, 140, 0, false},
    {"LateWithinTolerance", 555, 140, -15, false},
    {"LateByExactlyTheTolerance", 560, 140, -20, false},
    {"LateBeyondTheTolerance", 561, 140, -21, true},
    {"EarlierSampleWithinTolerance", 500, 90, -10, false},
    {"JumpStillReanchors", 500, 1200, 1000, true},
};
void PrintTo(const ToleranceCase& c, std::ostream* os) { *os << c.name; }

class ToleranceTable : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(ToleranceTable, LateWithinToleranceKeepsTheReferencePoint) {
  const ToleranceCase& c = GetParam();
  for (const bool micros : {false, true}) {
    FakeClock clock(c.now);
    SpeedController sc;
    sc.lateTolerance = 20;
    sc.refStreamTime = 100;
    sc.refClockTime = 500;
    if (micros) EXPECT_EQ(sc.GetWaitMicros(c.time), int64_t(c.wait) * 1000) << "micros";
    else EXPECT_EQ(sc.GetWaitTime(c.time), c.wait);
    EXPECT_EQ(sc.refStreamTime, c.reanchors ? c.time : 100) << micros;
    EXPECT_EQ(sc.refClockTime, c.reanchors ? c.now : 500) << micros;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToleranceTable, ::testing::ValuesIn(kToleranceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames 40 ms apart paced on the microsecond clock with a tolerance of
// 20 ms. Each row: the clock when a frame is handed out, the frame's time,
// and the exact wait. Delays within the tolerance leave the first anchor
// (a reading between two milliseconds) in place, so each wait is exactly
// the time left to the frame's slot; the frame 25 ms late starts a new
// schedule, and the slots behind it move with it, and with nothing else.
TEST(SpeedController, KeepsAnExactScheduleThroughLateWakeUps) {
  FakeClock clock;
  clock.SetMicros(10'000'300);
  SpeedController sc;
  sc.lateTolerance = 20;
  struct Step {
    int64_t clockUs;
    int64_t time;
    int64_t waitUs;
  };
  const std::vector<Step> steps = {
      {10'000'300, 5000, 0},            // anchors at 10 000.3 ms
      {10'000'300, 5040, 40'000},       // asked at once: the whole interval
      {10'040'750, 5080, 39'550},       // the previous one went out 450 us late
      {10'081'999, 5120, 38'301},       // 1.699 ms late
      {10'120'300, 5120, 0},            // a second stream's frame at the same time, on time
      {10'140'299, 5120, -19'999},      // ... a third one, just within the tolerance
      {10'160'300, 5160, 0},            // due to the microsecond, not rounded to ms
      {10'160'301, 5160, -1},           // a microsecond late
      {10'225'300, 5200, -25'000},      // 25 ms late: beyond the tolerance, a new anchor
      {10'245'300, 5240, 20'000},       // timed from the late frame
      {10'265'300, 5280, 40'000},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    clock.SetMicros(steps[i].clockUs);
    EXPECT_EQ(sc.GetWaitMicros(steps[i].time), steps[i].waitUs) << "step " << i;
    const bool beforeStall = i < 8;
    EXPECT_EQ(sc.refStreamTime, beforeStall ? 5000 : 5200) << "step " << i;
    EXPECT_EQ(sc.refClockTime, beforeStall ? 10'000 : 10'225) << "step " << i;
    EXPECT_EQ(sc.refClockMicros, 300) << "step " << i;
  }
}

// The microsecond wait at other speeds and backward keeps the fraction the
// millisecond wait truncates; maxWait and zeroWaitOnJump hold alike.
TEST(SpeedController, MicrosecondWaitsAtOtherSpeeds) {
  struct Case {
    uint8_t direction;
    int32_t speed;
    int32_t zeroWaitOnJump;
    int64_t time;
    int64_t waitUs;
  };
  // Reference point (100, clock 500.000); asked at clock 500.250.
  const std::vector<Case> cases = {
      {1, 2, 0, 501, 200'250},     // 401 / 2 = 200.5 ms, less the 0.25 elapsed
      {1, -3, 0, 110, 29'750},     // 30 ms
      {2, 1, 0, 60, 39'750},       // backward
      {1, 1, 0, 2100, 1'000'000},  // a jump: maxWait
      {1, 1, 1, 2100, 0},          // ... or 0
      {1, 0, 0, 5000, 0},          // pacing off
      {1, INT32_MIN, 0, 100 + 0x7FFFFFFF, 1'000'000},  // a product beyond 64 bits: a jump
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    FakeClock clock;
    clock.SetMicros(500'250);
    SpeedController sc;
    sc.direction = c.direction;
    sc.speed = c.speed;
    sc.zeroWaitOnJump = c.zeroWaitOnJump;
    sc.refStreamTime = 100;
    sc.refClockTime = 500;
    EXPECT_EQ(sc.GetWaitMicros(c.time), c.waitUs) << "case " << i;
  }
}

}  // namespace
}  // namespace Tamrel
