// SpeedController: waits and reference points on a fake clock, in both
// directions and at fast, slow and switched-off speeds, the maxWait
// boundary, jumps, late samples, missing references, and the wrapping 32-bit
// arithmetic of distances across wraps of the low bits of clock and times.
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
  return 4242;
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

}  // namespace
}  // namespace Tamrel
