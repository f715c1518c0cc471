// StallWatch: play counts as stalled only once neither count has moved for
// longer than the limit; a delivered frame or a pushed sample starts the
// limit again.
#include <gtest/gtest.h>

#include <chrono>

#include "StallWatch.h"

namespace Tamrel::Test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(StallWatch, StallsOnlyAfterTheLimitWithoutMovement) {
  const StallWatch::Clock::time_point start{};
  StallWatch watch(seconds(2), start);
  EXPECT_FALSE(watch.Stalled(0, 0, start + seconds(2)));  // at the limit, not past it
  EXPECT_TRUE(watch.Stalled(0, 0, start + seconds(2) + milliseconds(1)));
}

TEST(StallWatch, EitherCountMovingStartsTheLimitAgain) {
  const StallWatch::Clock::time_point start{};
  StallWatch watch(seconds(2), start);
  EXPECT_FALSE(watch.Stalled(0, 1, start + milliseconds(1500)));  // a sample pushed
  EXPECT_FALSE(watch.Stalled(0, 1, start + milliseconds(3000)));
  EXPECT_FALSE(watch.Stalled(1, 1, start + milliseconds(3400)));  // a frame delivered
  EXPECT_FALSE(watch.Stalled(1, 1, start + milliseconds(5400)));
  EXPECT_TRUE(watch.Stalled(1, 1, start + milliseconds(5401)));
}

}  // namespace
}  // namespace Tamrel::Test
