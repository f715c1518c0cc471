// PushOrder: the pushers of several streams pass one at a time, in one time
// order over all of them (latest first backward), an ended lane leaves the
// round, and Reset and Shutdown let every waiter go.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "PushOrder.h"
#include "WaitFor.h"

namespace Tamrel::Test {
namespace {

// Each lane pushes its times (then its end) on a thread of its own; the
// pushes are recorded as lane and time, in the order they passed.
std::vector<std::pair<int, int64_t>> PushAll(PushOrder& order, const std::vector<std::vector<int64_t>>& lanes,
                                         int64_t endTime) {
  std::mutex mutex;
  std::vector<std::pair<int, int64_t>> passed;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (size_t lane = 0; lane < lanes.size(); ++lane) {
    threads.emplace_back([&, lane] {
      auto push = [&](int64_t time, bool end) {
        if (!order.Enter(int(lane), time, end)) return;
        if (inside.fetch_add(1) != 0) overlapped = true;
        {
          std::lock_guard<std::mutex> hold(mutex);
          passed.emplace_back(int(lane), time);
        }
        inside.fetch_sub(1);
        order.Leave(int(lane), end);
      };
      for (int64_t t : lanes[lane]) push(t, false);
      push(endTime, true);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlapped) << "two lanes pushed at once";
  return passed;
}

TEST(PushOrder, LanesPassInOneTimeOrderAndEndsLast) {
  PushOrder order(3);
  order.Reset(1);
  // Lane 2 is shorter: its end, like every end, waits until the samples of
  // the others have passed; a lane whose end has passed is out of the round.
  const auto passed = PushAll(order, {{10, 40, 70, 100}, {20, 50, 80, 110}, {30, 60}}, 1000);
  ASSERT_EQ(passed.size(), 13u);
  for (size_t i = 1; i < passed.size(); ++i) EXPECT_LE(passed[i - 1].second, passed[i].second) << i;
  // Equal times (the ends) go lane by lane.
  EXPECT_EQ(passed[10], std::make_pair(0, int64_t(1000)));
  EXPECT_EQ(passed[12], std::make_pair(2, int64_t(1000)));
}

TEST(PushOrder, BackwardTheLatestPassesFirst) {
  PushOrder order(2);
  order.Reset(2);
  const auto passed = PushAll(order, {{90, 50, 10}, {70, 30}}, 1);
  const std::vector<int64_t> times = {90, 70, 50, 30, 10, 1, 1};
  ASSERT_EQ(passed.size(), times.size());
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(passed[i].second, times[i]) << i;
}

TEST(PushOrder, ResetAndShutdownLetWaitersGo) {
  for (const bool shut : {false, true}) {
    PushOrder order(2);
    order.Reset(1);
    std::atomic<int> result{-1};
    // Lane 0 waits: lane 1 has not said what it pushes next.
    std::thread waiter([&] { result = order.Enter(0, 10, false) ? 1 : 0; });
    EXPECT_FALSE(WaitFor([&] { return result.load() != -1; }, std::chrono::milliseconds(100)));
    if (shut)
      order.Shutdown();
    else
      order.Reset(1);
    ASSERT_TRUE(WaitFor([&] { return result.load() != -1; }));
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    // After a reset the new round passes; after a shutdown nothing does.
    if (shut) {
      EXPECT_FALSE(order.Enter(0, 10, true));
    } else {
      std::thread other([&] {
        if (order.Enter(1, 20, true)) order.Leave(1, true);
      });
      EXPECT_TRUE(order.Enter(0, 10, true));
      order.Leave(0, true);
      other.join();
    }
  }
}

}  // namespace
}  // namespace Tamrel::Test
