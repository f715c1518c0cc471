// The search client called from inside its own callbacks, and its
// callbacks while other host threads call it: no client lock is held across
// an observer call, a pacing wait or a wait for a thread, so every call
// returns promptly; pause and resume notices are never doubled nor lost;
// and a thread told to end from inside its own callback is waited for
// before the client goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientHarness.h"
#include "Deadline.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "ResultCodes.h"
#include "SearchMediaClientImpl.h"
#include "Valve.h"
#include "WaitFor.h"

namespace Tamrel {
namespace {

using namespace Test;
using std::chrono::milliseconds;

const StreamId kA = StreamBuilder::MakeId(1);
const StreamId kB = StreamBuilder::MakeId(2);

// ---------------------------------------------------------------- calls from callbacks

enum class Op { kStop, kClose, kInitialize, kSetPlayMode, kFlush };

struct CallbackCase {
  const char* name;
  uint64_t threads;
  Call trigger;  // the callback the operation is called from
  Op op;
};

class CallFromCallback : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(CallFromCallback, ReturnsPromptly) {
  const CallbackCase& c = GetParam();
  ClientHarness h;
  ASSERT_TRUE(h.Begin(c.threads, ClientHarness::AllStreams(1, 100000000)));
  h.Client().SetSpeed(0);
  Valve& held = h.TheValve();  // holds the first frame while the buffer fills
  const bool buffering = c.trigger == Call::kPause || c.trigger == Call::kResume;
  std::atomic<bool> fired{false};
  std::atomic<bool> returned{false};
  std::atomic<int64_t> tookMs{0};
  auto run = [&] {
    const auto start = std::chrono::steady_clock::now();
    switch (c.op) {
      case Op::kStop: h.Client().Stop(); break;
      case Op::kClose: h.Client().Close(); break;
      case Op::kInitialize: h.Client().Initialize(c.threads == 1 ? 3 : 1); break;
      case Op::kSetPlayMode: h.Client().SetPlayMode(SearchMediaClient::kStep); break;
      case Op::kFlush: h.Client().Flush(); break;
    }
    tookMs.store(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
    returned.store(true);
  };
  DestroyClientOnExit gone(h);  // before the locals the hook uses go
  h.Observer().SetHook([&](const Recorded& r) {
    if (buffering && r.call == Call::kVideo && !fired.load()) held.Pass();
    if (buffering && r.call == Call::kPause) {
      // The media thread plays on while the host is in the callback (it
      // needs nothing the callback holds; that it does is a test of its
      // own): give it time to pass its resume check, then make the call.
      const size_t shown = h.Observer().Count(Call::kVideo);
      held.Open();
      h.Observer().WaitForCount(Call::kVideo, shown + 5, milliseconds(2000));
    }
    if (r.call == c.trigger && !fired.exchange(true)) run();
  });

  // Pushed from a host thread of its own (the pause callback comes on it),
  // so that this one can watch for a hang.
  std::thread pusher([&] {
    if (c.trigger == Call::kPlaybackEnd) {
      for (int64_t t = 10; t < 20; ++t) h.Push(ClientHarness::RawVideo(kA, t));
      h.Push(ClientHarness::RawVideo(kA, 20).EndOfStream());
    } else if (c.trigger == Call::kAudio) {
      for (int64_t t = 10; t < 20; ++t) h.Push(ClientHarness::RawAudio(kA, t));
    } else {
      // Enough to fill the buffer behind the held first frame and to run on
      // after the callback.
      for (int64_t t = 10; t < 700 && !returned.load(); ++t) h.Push(ClientHarness::RawVideo(t % 2 ? kA : kB, t));
    }
  });
  MustHoldWithin([&] { return returned.load(); }, milliseconds(20000), c.name);
  pusher.join();
  EXPECT_LT(tookMs.load(), 2000) << "the call waited for something";
  held.Open();
  h.Client().Stop();
  EXPECT_TRUE(h.Ledger().ExpectNoneOutstanding("after Stop"));
}

std::vector<CallbackCase> CallbackCases() {
  struct Where {
    const char* name;
    uint64_t threads;
    Call trigger;
  };
  const Where wheres[] = {
      {"pause", 1, Call::kPause},
      {"resume", 1, Call::kResume},
      {"video_media_thread", 1, Call::kVideo},
      {"video_presentation_thread", 2, Call::kVideo},
      {"audio", 3, Call::kAudio},
      {"end_one_thread", 1, Call::kPlaybackEnd},
      {"end_presentation_thread", 3, Call::kPlaybackEnd},
  };
  const std::pair<const char*, Op> ops[] = {{"Stop", Op::kStop},
                                            {"Close", Op::kClose},
                                            {"Initialize", Op::kInitialize},
                                            {"SetPlayMode", Op::kSetPlayMode},
                                            {"Flush", Op::kFlush}};
  static std::vector<std::string> names;
  names.reserve(std::size(wheres) * std::size(ops));
  std::vector<CallbackCase> cases;
  for (const Where& w : wheres)
    for (const auto& [opName, op] : ops) {
      names.push_back(std::string(opName) + "_from_" + w.name);
      cases.push_back({names.back().c_str(), w.threads, w.trigger, op});
    }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, CallFromCallback, ::testing::ValuesIn(CallbackCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// While the host sits in OnPauseStreaming the media threads play on: the
// pause callback holds no lock they need.
TEST(Notices, MediaThreadsDeliverWhileTheHostSitsInThePauseCallback) {
  for (uint64_t threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    ClientHarness h;
    ASSERT_TRUE(h.Begin(threads, ClientHarness::AllStreams(1, 100000000)));
    h.Client().SetSpeed(0);
    Valve& held = h.TheValve();
    std::atomic<bool> first{true};
    std::atomic<bool> kept{false};  // frames came while in the pause callback
    DestroyClientOnExit gone(h);    // before the locals the hook uses go
    h.Observer().SetHook([&](const Recorded& r) {
      if (r.call == Call::kVideo && first.exchange(false)) held.Pass();
      if (r.call == Call::kPause) {
        // Counted before the held thread goes on: the 500 buffered frames
        // are all still to come.
        const size_t before = h.Observer().Count(Call::kVideo);
        held.Open();
        kept.store(h.Observer().WaitForCount(Call::kVideo, before + 50, milliseconds(10000)));
      }
    });
    int64_t t = 10;
    for (; h.Observer().Count(Call::kPause) == 0 && t < 2000; ++t) h.Push(ClientHarness::RawVideo(t % 2 ? kA : kB, t));
    EXPECT_EQ(h.Observer().Count(Call::kPause), 1u);
    EXPECT_TRUE(kept.load()) << "no frame was delivered while the host was in OnPauseStreaming";
  }
}

// ---------------------------------------------------------------- lost resume

// Where the pushing thread that found the buffer full is held while the
// media thread drains the buffer and goes to sleep: before it claims the
// pause notice, and inside the notice, before the pause flag is set.
enum class Seam { kBeforeTheNotice, kInsideTheNotice };

class LostResume : public ::testing::TestWithParam<Seam> {};

TEST_P(LostResume, AResumeFollowsThePauseWhateverTheInterleaving) {
  const Seam where = GetParam();
  LogCapture log({5});
  Valve seam;
  if (where == Seam::kInsideTheNotice)
    log.SetHook([&](const CapturedLine& line) {
      if (line.function == "Tamrel::SearchMediaClientImpl::OnPauseBuffering") seam.Pass();
    });
  ClientHarness h;
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 100000000)));
  h.Client().SetSpeed(0);
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  if (where == Seam::kBeforeTheNotice) impl.SetFullBufferSeamForTesting([&] { seam.Pass(); });
  Valve& held = h.TheValve();
  std::atomic<bool> first{true};
  DestroyClientOnExit gone(h);  // before the locals the hooks use go
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo && first.exchange(false)) held.Pass();
  });
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 1)), kOk);
  ASSERT_TRUE(held.WaitHeld());
  for (int64_t t = 10; t < 10 + 499; ++t) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, t)), kOk);
  // The 500th buffered sample finds the buffer full; its thread is held at
  // the seam while the media thread drains everything and goes to sleep.
  std::thread pusher([&] { EXPECT_EQ(h.Push(ClientHarness::RawVideo(kA, 600)), kOk); });
  ASSERT_TRUE(seam.WaitHeld());
  held.Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 501));
  ASSERT_TRUE(WaitFor([&] { return impl.GetBufferedCount() == 0; }));
  seam.Open();
  pusher.join();
  ASSERT_EQ(h.Observer().Count(Call::kPause), 1u);
  EXPECT_TRUE(h.Observer().WaitWhilePaused()) << "the host was left paused with an empty buffer";
  EXPECT_EQ(h.Observer().Count(Call::kResume), 1u);
  // Notices alternate: pause, resume.
  std::vector<Call> notices;
  for (const Recorded& r : h.Observer().Events())
    if (r.call == Call::kPause || r.call == Call::kResume) notices.push_back(r.call);
  EXPECT_EQ(notices, (std::vector<Call>{Call::kPause, Call::kResume}));
}

INSTANTIATE_TEST_SUITE_P(Seams, LostResume, ::testing::Values(Seam::kBeforeTheNotice, Seam::kInsideTheNotice),
                         [](const auto& info) {
                           return std::string(info.param == Seam::kBeforeTheNotice ? "before_the_notice"
                                                                                   : "inside_the_notice");
                         });

// Several pushers and media threads: every pause is followed by one resume
// before the next pause, and the host is never left paused.
TEST(Notices, NeverDoubledUnderConcurrentPushers) {
  for (uint64_t threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    ClientHarness h;
    ASSERT_TRUE(h.Begin(threads, ClientHarness::AllStreams(1, 100000000)));
    h.Client().SetSpeed(0);
    std::vector<std::thread> pushers;
    for (int p = 0; p < 4; ++p)
      pushers.emplace_back([&, p] {
        for (int i = 0; i < 500; ++i) {
          h.Observer().WaitWhilePaused();
          const StreamId id = StreamBuilder::MakeId(50 + p * 4 + i % 4);
          h.Push(ClientHarness::RawVideo(id, 10 + i));
        }
      });
    for (std::thread& t : pushers) t.join();
    EXPECT_TRUE(h.Observer().WaitWhilePaused()) << "left paused";
    Call last = Call::kResume;
    for (const Recorded& r : h.Observer().Events()) {
      if (r.call != Call::kPause && r.call != Call::kResume) continue;
      EXPECT_NE(r.call, last) << "a notice came twice in a row";
      last = r.call;
    }
  }
}

// ---------------------------------------------------------------- A/V feed

// A host callback of the A/V feed that waits for a SetSpeed made on
// another host thread: the feed holds no lock across the callback.
TEST(AvFeed, ACallbackMayWaitForAnotherHostThreadsCall) {
  ClientHarness h;
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 100000000)));
  h.Client().SetSpeed(0);
  ASSERT_EQ(h.Client().SetAvSyncStream(kA, 1), kOk);
  std::atomic<bool> done{false};
  DestroyClientOnExit gone(h);  // before the locals the hook uses go
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call != Call::kVideo || done.load()) return;
    std::atomic<bool> set{false};
    std::thread other([&] {
      h.Client().SetSpeed(4);
      set.store(true);
    });
    MustHoldWithin([&] { return set.load(); }, milliseconds(20000),
                   "SetSpeed from another host thread during an A/V callback");
    other.join();
    done.store(true);
  });
  for (int64_t t = 100; t <= 1500; t += 100) {
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, t)), kOk);
    ASSERT_EQ(h.Push(ClientHarness::RawAudio(kA, t)), kOk);
  }
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
}

// The A/V feed wakes 10 ms before a video frame is due (its audio has
// gone out already) and shows the frame then. Frames 100 ms apart at speed
// 1: the first is the reference point (t0); each later frame waits until 10
// ms before its due time, t0 + n * 100 ms - 10 ms, the wait measured from
// where the previous frame left the clock.
TEST(AvFeed, ShowsEachFrameTenMillisecondsBeforeItIsDue) {
  FakeClock clock(1000);
  ClientHarness h;
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 100000000)));
  ASSERT_EQ(h.Client().SetAvSyncStream(kA, 1), kOk);
  for (int64_t t = 100; t <= 2500; t += 100) {
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, t)), kOk);
    ASSERT_EQ(h.Push(ClientHarness::RawAudio(kA, t)), kOk);
  }
  // Slices of a second go out once the media time behind them is queued.
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 20));
  const std::vector<Recorded> video = h.Observer().Events(Call::kVideo);
  const int64_t t0 = video.front().clockUs;
  EXPECT_EQ(t0, 1'000'000);
  for (size_t n = 0; n < video.size(); ++n) {
    EXPECT_EQ(video[n].time, 100 + int64_t(n) * 100);
    EXPECT_EQ(video[n].clockUs - t0, n == 0 ? 0 : int64_t(n) * 100'000 - 10'000) << "frame " << n;
  }
  const std::vector<FakeClock::Wait> waits = clock.Waits();
  ASSERT_GE(waits.size(), video.size() - 1);
  EXPECT_EQ(waits[0].timeoutUs, 90'000);
  for (size_t n = 1; n + 1 < video.size(); ++n) EXPECT_EQ(waits[n].timeoutUs, 100'000) << "wait " << n;
}

// Stop cuts the A/V feed's pacing wait short: at a slow speed a slice
// would take many seconds to pace out. The wait is held until one of its
// handles is set, so only Stop can end it; it ends on the thread's stop
// event, with the clock where it was.
TEST(AvFeed, StopCutsThePacingShort) {
  FakeClock clock(1000);
  clock.HoldWaits();
  ClientHarness h;
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 100000000)));
  ASSERT_EQ(h.Client().SetSpeed(-20), kOk);
  ASSERT_EQ(h.Client().SetAvSyncStream(kA, 1), kOk);
  for (int64_t t = 100; t <= 2500; t += 100) {
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, t)), kOk);
    ASSERT_EQ(h.Push(ClientHarness::RawAudio(kA, t)), kOk);
  }
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
  ASSERT_TRUE(clock.WaitForHeld(1)) << "the feed does not wait for its next frame";
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    h.Client().Stop();
    stopped.store(true);
  });
  MustHoldWithin([&] { return stopped.load(); }, milliseconds(30000), "Stop during the A/V feed's pacing");
  stopper.join();
  // The wait for the second frame, and those for the rest of its slice,
  // each ended at once by the stop event, the clock never moved, and no
  // frame after the first was shown. 100 ms of media at 20 times slower is
  // 2 s: each wait is the longest one, 1 s, less the early wake.
  const std::vector<FakeClock::Wait> waits = clock.Waits();
  ASSERT_GE(waits.size(), 1u);
  for (const FakeClock::Wait& w : waits) {
    EXPECT_EQ(w.timeoutUs, 990'000);
    EXPECT_EQ(w.result, 0u) << "not ended by the stop event";
    EXPECT_EQ(w.endedUs, 1'000'000);
  }
  EXPECT_EQ(h.Observer().Count(Call::kVideo), 1u);
  EXPECT_TRUE(h.Ledger().ExpectNoneOutstanding("after Stop"));
}

// ---------------------------------------------------------------- threads outliving the client

struct OutliveCase {
  const char* name;
  uint64_t threads;
  bool initialize;  // Initialize(1) rather than Stop from the callback
};

class ThreadToldToEndInItsCallback : public ::testing::TestWithParam<OutliveCase> {};

// A media thread stops the client (or lowers the thread count so that it
// leaves) from its own callback and stays in the callback a while; the host
// then stops and destroys the client. The destructor must wait for that
// thread: once it returns no thread of the client runs and every record is
// back.
TEST_P(ThreadToldToEndInItsCallback, IsWaitedForByTheDestructor) {
  const OutliveCase& c = GetParam();
  LedgerAllocator ledger;
  RecordingObserver observer(&ledger);
  SearchMediaClient* client = nullptr;
  ASSERT_EQ(CreateSearchMediaClient(client), kOk);
  client->SetStreamAllocator(&ledger);
  client->SetObserver(&observer);
  ASSERT_EQ(client->Initialize(c.threads), kOk);
  ASSERT_EQ(client->Open(), kOk);
  ASSERT_EQ(client->SetStreamingControl(ClientHarness::AllStreams(1, 100000000)), kOk);
  client->SetSpeed(0);
  ASSERT_EQ(client->Start(), kOk);
  Valve lingering;
  std::atomic<bool> told{false};
  observer.SetHook([&](const Recorded& r) {
    // Audio comes from the media thread serving the stream, with any count.
    if (r.call != Call::kAudio || told.exchange(true)) return;
    if (c.initialize) {
      client->Initialize(1);
    } else {
      client->Stop();
    }
    lingering.Pass();
  });
  // The first stream goes to the oldest thread, which a lower count lets go.
  for (int64_t t = 10; t < 30; ++t) {
    Stream* sample = ClientHarness::RawAudio(kA, t).Build(ledger);
    if (client->PushStream(sample) != kOk) ledger.Release(sample);  // refused: still ours
  }
  ASSERT_TRUE(lingering.WaitHeld());
  std::atomic<bool> destroyed{false};
  std::thread host([&] {
    client->Stop();
    delete client;
    destroyed.store(true);
  });
  EXPECT_FALSE(WaitFor([&] { return destroyed.load(); }, milliseconds(200)))
      << "the client went while a thread of it was still in a callback";
  lingering.Open();
  host.join();
  EXPECT_TRUE(ledger.ExpectNoneOutstanding("after the client went"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadToldToEndInItsCallback,
                         ::testing::Values(OutliveCase{"stop_one_thread", 1, false},
                                           OutliveCase{"stop_three_threads", 3, false},
                                           OutliveCase{"initialize_from_two_threads", 2, true},
                                           OutliveCase{"initialize_from_eight_threads", 8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tamrel
