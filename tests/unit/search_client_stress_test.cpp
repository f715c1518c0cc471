// The search client under every control operation at once: twenty media
// threads, forty streams, four host threads pushing and two calling the
// control operations in a random (seeded) order. Bounded by a count of
// operations, not by time. A watchdog fails the program, naming what each
// host thread was doing, when nothing moves for 10 s; at the end every
// record pushed and accepted has been delivered or given back exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "ClientHarness.h"
#include "ResultCodes.h"
#include "SearchMediaClientImpl.h"
#include "WaitFor.h"

namespace Tamrel {
namespace {

using namespace Test;
using std::chrono::milliseconds;

constexpr int kPushers = 4;
constexpr int kStreamsPerPusher = 10;
constexpr int kSamplesPerPusher = 1500;
constexpr int kControllers = 2;
constexpr int kOperationsPerController = 120;
// Each controller spreads its operations over the whole of the pushing.
constexpr int kPushesBetweenOperations = kPushers * kSamplesPerPusher / kOperationsPerController;

StreamId Stream(int n) { return StreamBuilder::MakeId(200 + n); }

// What each host thread is doing, for the watchdog's report.
struct HostState {
  std::atomic<const char*> doing{"starting"};
};

class Watchdog {
 public:
  Watchdog(std::atomic<uint64_t>& progress, std::vector<HostState>& hosts) : progress(progress), hosts(hosts) {
    thread = std::thread([this] { Run(); });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      done = true;
    }
    changed.notify_all();
    thread.join();
  }

 private:
  void Run() {
    uint64_t last = progress.load();
    auto lastMove = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> hold(mutex);
    while (!changed.wait_for(hold, milliseconds(100), [&] { return done; })) {
      const uint64_t now = progress.load();
      if (now != last) {
        last = now;
        lastMove = std::chrono::steady_clock::now();
        continue;
      }
      if (std::chrono::steady_clock::now() - lastMove < std::chrono::seconds(10)) continue;
      std::fprintf(stderr, "hung: nothing moved for 10 s (%llu operations and callbacks so far)\n",
                   static_cast<unsigned long long>(now));
      for (size_t i = 0; i < hosts.size(); ++i) std::fprintf(stderr, "  host thread %zu: %s\n", i, hosts[i].doing.load());
      std::fflush(stderr);
      std::abort();
    }
  }

  std::atomic<uint64_t>& progress;
  std::vector<HostState>& hosts;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;  // guarded by mutex
  std::thread thread;
};

TEST(Stress, EveryControlOperationWhileFourHostsPush) {
  // Declared before the client, whose callbacks count progress.
  std::atomic<uint64_t> progress{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> pushes{0};
  std::vector<HostState> hosts(kPushers + kControllers);
  Watchdog watchdog(progress, hosts);
  ClientHarness h;
  ASSERT_TRUE(h.Begin(20, ClientHarness::AllStreams(1, INT64_MAX / 2)));
  // Unpaced to begin with, so that frames flow through every road to the
  // host (the controllers change the speed as they go).
  ASSERT_EQ(h.Client().SetSpeed(0), kOk);
  h.Observer().SetHook([&](const Recorded&) { progress.fetch_add(1); });
  SearchMediaClient& client = h.Client();

  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      HostState& me = hosts[p];
      for (int i = 0; i < kSamplesPerPusher; ++i) {
        me.doing = "waiting while paused";
        h.Observer().WaitWhilePaused(milliseconds(5));
        MediaClient::StreamingControl c;
        me.doing = "GetStreamingControl";
        client.GetStreamingControl(c);
        const uint8_t direction = c.direction == kBackward ? kBackward : kForward;
        const StreamId id = Stream(p * kStreamsPerPusher + i % kStreamsPerPusher);
        const int64_t time = direction == kForward ? 100 + i * 2 : 100000 - i * 2;
        me.doing = "PushStream";
        const bool audio = i % 5 == 4;
        StreamBuilder sample =
            audio ? ClientHarness::RawAudio(id, time, direction) : ClientHarness::RawVideo(id, time, direction);
        if (i % 61 == 60) sample.EndOfStream();  // now and then a stream ends the range
        const int r = h.Push(sample);
        if (r == kOk) accepted.fetch_add(1);
        pushes.fetch_add(1);
        progress.fetch_add(1);
      }
      me.doing = "done";
    });
  }
  // The controllers start once video and audio have reached the host while
  // the client runs undisturbed: on a slow or busy machine their first
  // operations could otherwise stop or redirect the client before any frame
  // is out, and the roads to the host would never be travelled.
  EXPECT_TRUE(WaitFor([&] { return h.Observer().Count(Call::kVideo) > 0 && h.Observer().Count(Call::kAudio) > 0; }))
      << "no video or no audio reached the host in 10 s of undisturbed pushing";
  for (int k = 0; k < kControllers; ++k) {
    threads.emplace_back([&, k] {
      HostState& me = hosts[kPushers + k];
      std::mt19937 random(1234 + k);
      auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
      for (int op = 0; op < kOperationsPerController; ++op) {
        switch (pick(12)) {
          case 0: {
            me.doing = "SetSpeed";
            const int32_t speeds[] = {0, 1, 2, 8, -2};
            client.SetSpeed(speeds[pick(5)]);
            break;
          }
          case 1: {
            me.doing = "SetStreamingControl";
            const uint8_t direction = pick(4) == 0 ? kBackward : kForward;
            client.SetStreamingControl(direction == kForward ? ClientHarness::AllStreams(1 + pick(3), INT64_MAX / 2)
                                                             : ClientHarness::AllStreams(200000, 1, kBackward));
            break;
          }
          case 2: {
            me.doing = "SetStreamingControl (fewer streams)";
            MediaClient::StreamingControl c = ClientHarness::AllStreams(1, INT64_MAX / 2);
            c.allVideo = 0;
            for (int s = 0; s < kPushers * kStreamsPerPusher; s += 1 + pick(3)) c.videoStreams.insert(Stream(s));
            client.SetStreamingControl(c);
            break;
          }
          case 3:
            me.doing = "SetPlayMode";
            client.SetPlayMode(pick(3) == 0 ? SearchMediaClient::kStep : SearchMediaClient::kContinuous);
            // A change of mode stops the client: the host names what to
            // play and starts again.
            me.doing = "SetStreamingControl after SetPlayMode";
            client.SetStreamingControl(ClientHarness::AllStreams(1, INT64_MAX / 2));
            me.doing = "Start";
            client.Start();
            break;
          case 4: {
            me.doing = "SetStepRange and Step";
            client.SetStepRange(100, 100 + pick(1000), 5000);
            std::set<StreamId> some = {Stream(pick(40)), Stream(pick(40))};
            for (int s = 0; s < 3; ++s) client.Step(some, pick(4) == 0 ? kBackward : kForward);
            break;
          }
          case 5:
            me.doing = "SetKeyFramesOnly";
            client.SetKeyFramesOnly(pick(2));
            break;
          case 6:
            me.doing = "SetAvSyncStream";
            client.SetAvSyncStream(Stream(pick(40)), 1);
            break;
          case 7:
            me.doing = "ClearAvSyncStream";
            client.ClearAvSyncStream();
            break;
          case 8:
            me.doing = "Flush";
            client.Flush();
            break;
          case 9:
            me.doing = "Stop";
            client.Stop();
            me.doing = "Initialize";
            client.Initialize(1 + pick(20));
            me.doing = "Open";
            client.Open();
            me.doing = "SetStreamingControl after Stop";
            client.SetStreamingControl(ClientHarness::AllStreams(1, INT64_MAX / 2));
            me.doing = "Start";
            client.Start();
            break;
          case 10:
            me.doing = "Initialize";
            client.Initialize(1 + pick(20));
            break;
          default:
            me.doing = "Start";
            client.Start();
            break;
        }
        progress.fetch_add(1);
        // Spread the operations over the pushing: let the pushers make their
        // share of pushes (or a few milliseconds pass) before the next one.
        me.doing = "waiting for pushes";
        const uint64_t before = pushes.load();
        const auto until = std::chrono::steady_clock::now() + milliseconds(20);
        while (pushes.load() < before + kPushesBetweenOperations && pushes.load() < kPushers * kSamplesPerPusher &&
               std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
      }
      me.doing = "done";
    });
  }
  for (std::thread& t : threads) t.join();
  hosts[0].doing = "final Stop";
  client.Stop();
  EXPECT_GT(accepted.load(), 0u);
  EXPECT_TRUE(h.Ledger().ExpectNoneOutstanding("after the final Stop"));
  h.DestroyClient();
  EXPECT_EQ(h.Ledger().Outstanding(), 0u);
}

}  // namespace
}  // namespace Tamrel
