// StepPacer: the wall time a step is due at follows the frames' times at
// the speed (faster, slower, either direction of play); play that falls more
// than a second behind, or a restart, paces again from the frame at hand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "StepPacer.h"

namespace Tamrel::Test {
namespace {

using Clock = StepPacer::Clock;
using std::chrono::milliseconds;

struct PaceCase {
  const char* name;
  int speed;
  int64_t nextTime;      // record time of the second frame (the first is at 10000)
  int64_t cameAfterMs;   // wall time from the first frame to the second
  int64_t dueAfterMs;    // wall time from the first frame the next step is due; -1: at once
};

class StepPacerCase : public testing::TestWithParam<PaceCase> {};

TEST_P(StepPacerCase, SpacesStepsByFrameTimeAtTheSpeed) {
  const PaceCase& c = GetParam();
  const Clock::time_point start{};
  StepPacer pacer;
  // The first frame is the anchor: its step is due at once.
  const auto first = pacer.Due(10000, c.speed, start);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, start);
  const auto due = pacer.Due(c.nextTime, c.speed, start + milliseconds(c.cameAfterMs));
  if (c.dueAfterMs < 0) {
    EXPECT_FALSE(due.has_value());
  } else {
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(*due, start + milliseconds(c.dueAfterMs));
  }
}

INSTANTIATE_TEST_SUITE_P(StepPacer, StepPacerCase,
                         testing::Values(PaceCase{"normal", 1, 10040, 5, 40},
                                         PaceCase{"twice_as_fast", 2, 11000, 5, 500},
                                         PaceCase{"four_times_slower", -4, 10100, 5, 400},
                                         PaceCase{"backward", 1, 9960, 5, 40},
                                         PaceCase{"late_within_a_second", 1, 10040, 1040, 40},
                                         PaceCase{"over_a_second_behind", 1, 10040, 1041, -1}),
                         [](const testing::TestParamInfo<PaceCase>& info) { return std::string(info.param.name); });

TEST(StepPacer, FallingBehindAndRestartPaceFromTheFrameAtHand) {
  const Clock::time_point start{};
  StepPacer pacer;
  ASSERT_TRUE(pacer.Due(0, 1, start).has_value());
  // Two seconds late for a frame 40 ms on: no wait, and the pacing counts
  // from this frame.
  const Clock::time_point late = start + milliseconds(2040);
  EXPECT_FALSE(pacer.Due(40, 1, late).has_value());
  auto due = pacer.Due(80, 1, late + milliseconds(1));
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(*due, late + milliseconds(40));

  pacer.Restart();
  const Clock::time_point resumed = late + milliseconds(5000);
  due = pacer.Due(120, 1, resumed);
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(*due, resumed);
  due = pacer.Due(160, 2, resumed + milliseconds(3));
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(*due, resumed + milliseconds(20));
}

}  // namespace
}  // namespace Tamrel::Test
