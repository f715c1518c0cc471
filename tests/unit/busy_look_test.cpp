// BusyLook: how long a thread looks for more work before it sleeps, given
// when it took work. What matters to the threads that use it: a steady feed
// keeps them awake between pieces (the look reaches past the next one), a
// burst or a slow feed costs only the short look, and the look never runs
// past its bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "BusyLook.h"

namespace Tamrel {
namespace {

constexpr int64_t kMin = BusyLook::kMinLookUs;
constexpr int64_t kMax = BusyLook::kMaxLookUs;

struct LookCase {
  const char* name;
  std::vector<int64_t> takes;  // times of the takes, in microseconds
  int64_t askedAt;
  int64_t look;
};

// Takes every gap microseconds from 0, count of them.
std::vector<int64_t> Steady(int64_t gap, int count, int64_t from = 0) {
  std::vector<int64_t> times;
  for (int i = 0; i < count; ++i) times.push_back(from + i * gap);
  return times;
}

std::vector<int64_t> Join(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Four takes at once every 40 ms: 16 paced streams on 4 threads.
std::vector<int64_t> PacedBursts() {
  std::vector<int64_t> times;
  for (int64_t frame = 0; frame < 8; ++frame)
    for (int64_t i = 0; i < 4; ++i) times.push_back(frame * 40'000 + i);
  return times;
}

class BusyLookTable : public ::testing::TestWithParam<LookCase> {};

TEST_P(BusyLookTable, LooksAsTheFeedGoes) {
  const LookCase& c = GetParam();
  BusyLook look;
  for (const int64_t t : c.takes) look.OnTake(t);
  EXPECT_EQ(look.LookUs(c.askedAt), c.look);
}

const int64_t kLastSteady = 19 * 60;  // the last take of Steady(60, 20)

INSTANTIATE_TEST_SUITE_P(
    Feeds, BusyLookTable,
    ::testing::Values(
        LookCase{"NothingTakenSleepsAtOnce", {}, 100, 0},
        LookCase{"OneTakeGetsTheShortLook", {1000}, 1010, kMin - 10},
        // Every 60 µs: the look reaches to twice that, past the next sample.
        LookCase{"SteadyFeedLooksPastTheNextPiece", Steady(60, 20), kLastSteady + 10, 2 * 60 - 10},
        LookCase{"SteadyFeedSleepsOnceTheLookIsOver", Steady(60, 20), kLastSteady + 2 * 60, 0},
        // Work queued at once: intervals of next to nothing still look the short while.
        LookCase{"BurstGetsTheShortLook", Steady(1, 50), 49, kMin},
        LookCase{"FastFeedIsBoundedBelow", Steady(5, 50), 245, kMin},
        LookCase{"SlowerFeedIsBoundedAbove", Steady(kMax / 2 + 50, 20), 19 * (kMax / 2 + 50), kMax},
        LookCase{"FeedSlowerThanTheLongestLookGetsTheShortOne", Steady(kMax + 100, 20), 19 * (kMax + 100), kMin},
        // Paced frames come in bursts far apart: the bursts do not make a fast feed.
        LookCase{"PacedBurstsGetTheShortLook", PacedBursts(), 7 * 40'000 + 3, kMin},
        // A host pause in a steady feed: the look is short right after it.
        LookCase{"PauseShortensTheLook", Join(Steady(60, 20), {kLastSteady + 50'000}), kLastSteady + 50'000, kMin},
        LookCase{"ClockBeforeTheLastTakeSleeps", {1000}, 900, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// After a host pause a steady feed gets its look back within a few takes:
// the thread is again awake when the next sample comes.
TEST(BusyLook, SteadyFeedAfterAPauseGetsItsLookBack) {
  BusyLook look;
  for (const int64_t t : Steady(60, 20)) look.OnTake(t);
  const int64_t resumed = kLastSteady + 50'000;
  look.OnTake(resumed);
  int64_t t = resumed;
  for (int i = 0; i < 8; ++i) look.OnTake(t += 60);
  EXPECT_GT(look.LookUs(t), 60);
  EXPECT_LE(look.LookUs(t), kMax);
}

}  // namespace
}  // namespace Tamrel
