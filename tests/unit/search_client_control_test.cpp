// Playback control of the search client: result codes of every control
// operation, streaming control changes while playing, stepping, and one
// stream played with its audio and video synchronised.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ClientHarness.h"
#include "FakeClock.h"
#include "Valve.h"
#include "ResultCodes.h"
#include "SearchMediaClientImpl.h"
#include "WaitFor.h"

namespace Tamrel {
namespace {

using namespace Test;
using std::chrono::milliseconds;

const StreamId kA = StreamBuilder::MakeId(1);
const StreamId kB = StreamBuilder::MakeId(2);
const StreamId kC = StreamBuilder::MakeId(3);

MediaClient::StreamingControl Wanting(std::set<StreamId> video, std::set<StreamId> audio, int64_t begin, int64_t end,
                                      uint8_t direction = kForward) {
  MediaClient::StreamingControl c;
  c.direction = direction;
  c.videoStreams = std::move(video);
  c.audioStreams = std::move(audio);
  c.beginTime = begin;
  c.endTime = end;
  return c;
}

TEST(PlaybackControl, ResultCodes) {
  struct Case {
    const char* what;
    std::function<int(SearchMediaClient&)> call;
    int expected;
  };
  const std::vector<Case> cases = {
      {"speed 0 while key frames only", [](SearchMediaClient& c) { c.SetKeyFramesOnly(1); return c.SetSpeed(0); }, kErrInvalidArg},
      {"speed 0 otherwise", [](SearchMediaClient& c) { return c.SetSpeed(0); }, kOk},
      {"same speed", [](SearchMediaClient& c) { return c.SetSpeed(1); }, kOk},
      {"reset speed", [](SearchMediaClient& c) { c.SetSpeed(8); return c.ResetSpeed(); }, kOk},
      {"step range outside step mode", [](SearchMediaClient& c) { return c.SetStepRange(1, 2, 3); }, kErrNotAllowed},
      {"step range out of order", [](SearchMediaClient& c) { return c.SetStepRange(5, 2, 9); }, kErrInvalidArg},
      {"step range position after end", [](SearchMediaClient& c) { return c.SetStepRange(1, 10, 9); }, kErrInvalidArg},
      {"step before a position", [](SearchMediaClient& c) { return c.Step({kA}, kForward); }, kErrNoStepPosition},
      {"step after position 0",
       [](SearchMediaClient& c) {
         c.SetPlayMode(SearchMediaClient::kStep);
         c.SetStepRange(0, 0, 100);
         return c.Step({kA}, kForward);
       },
       kErrNoStepPosition},
      {"A/V stream null", [](SearchMediaClient& c) { return c.SetAvSyncStream(StreamId(), 1); }, kErrInvalidArg},
      {"A/V stream not a wanted audio stream",
       [](SearchMediaClient& c) {
         c.SetStreamingControl(Wanting({kA}, {kB}, 1, 100));
         return c.SetAvSyncStream(kA, 1);
       },
       kErrNothing},
      {"A/V stream in step mode",
       [](SearchMediaClient& c) {
         c.SetPlayMode(SearchMediaClient::kStep);
         c.SetStreamingControl(Wanting({kA}, {kA}, 1, 100));
         return c.SetAvSyncStream(kA, 1);
       },
       kErrNotAllowed},
      {"A/V stream in backward play",
       [](SearchMediaClient& c) {
         c.SetStreamingControl(Wanting({kA}, {kA}, 100, 1, kBackward));
         return c.SetAvSyncStream(kA, 1);
       },
       kErrNotAllowed},
      {"A/V stream set twice",
       [](SearchMediaClient& c) {
         c.SetStreamingControl(Wanting({kA}, {kA}, 1, 100));
         c.SetAvSyncStream(kA, 1);
         return c.SetAvSyncStream(kA, 1);
       },
       kOk},
      {"clear A/V stream", [](SearchMediaClient& c) { return c.ClearAvSyncStream(); }, kOk},
      {"same play mode", [](SearchMediaClient& c) { return c.SetPlayMode(SearchMediaClient::kContinuous); }, kOk},
  };
  for (const Case& c : cases) {
    ClientHarness h;
    ASSERT_EQ(h.Client().Open(), kOk);
    EXPECT_EQ(c.call(h.Client()), c.expected) << c.what;
  }
}

TEST(PlaybackControl, FailedOperationsChangeNothing) {
  ClientHarness h;
  h.Client().SetKeyFramesOnly(1);
  ASSERT_EQ(h.Client().SetSpeed(0), kErrInvalidArg);
  int32_t speed = 0;
  h.Client().GetSpeed(speed);
  EXPECT_EQ(speed, 1);
  int32_t keyOnly = 0;
  h.Client().GetKeyFramesOnly(keyOnly);
  EXPECT_EQ(keyOnly, 1);
}

TEST(PlaybackControl, PlayModeChangeLeavesTheClientOpenAndNotStarted) {
  ClientHarness h;
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  ASSERT_TRUE(h.Begin(3, ClientHarness::AllStreams(1, 1000)));
  ASSERT_EQ(h.Client().SetPlayMode(SearchMediaClient::kStep), kOk);
  EXPECT_EQ(h.Client().GetPlayMode(), 1u);
  EXPECT_EQ(h.Client().IsOpen(), 1);
  EXPECT_EQ(h.Client().IsStarted(), 0);
  EXPECT_EQ(impl.GetThreadCount(), 1u);
  ASSERT_EQ(h.Client().SetPlayMode(SearchMediaClient::kContinuous), kOk);
  EXPECT_EQ(impl.GetThreadCount(), 3u);
  EXPECT_EQ(h.Client().IsStarted(), 0);
  EXPECT_EQ(h.Client().Start(), kOk);
}

TEST(PlaybackControl, DroppingOneStreamKeepsTheOthersQueued) {
  ClientHarness h;
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  ASSERT_TRUE(h.Begin(1, Wanting({kA, kB, kC}, {}, 1, 1000000)));
  h.Client().SetSpeed(0);
  Valve& valve = h.TheValve();
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo) valve.Pass();
  });
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 1)), kOk);
  ASSERT_TRUE(valve.WaitHeld());
  for (int i = 0; i < 5; ++i)
    for (const StreamId& id : {kA, kB, kC}) ASSERT_EQ(h.Push(ClientHarness::RawVideo(id, 10 + i)), kOk);
  ASSERT_EQ(impl.GetBufferedCount(), 15u);
  // Same direction and begin time, one stream fewer: only B's samples go.
  ASSERT_EQ(h.Client().SetStreamingControl(Wanting({kA, kC}, {}, 1, 1000000)), kOk);
  EXPECT_EQ(impl.GetBufferedCount(), 10u);
  EXPECT_EQ(h.Push(ClientHarness::RawVideo(kB, 50)), kErrNotAllowed);
  valve.Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 11));
  for (const Recorded& r : h.Observer().Events(Call::kVideo)) EXPECT_NE(r.streamId, kB);
}

TEST(PlaybackControl, NewBeginTimeFlushesAndForgetsTheTimes) {
  ClientHarness h;
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  ASSERT_TRUE(h.Begin(1, Wanting({kA}, {}, 1, 1000000)));
  h.Client().SetSpeed(0);
  Valve& valve = h.TheValve();
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo) valve.Pass();
  });
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 5)), kOk);
  ASSERT_TRUE(valve.WaitHeld());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 10 + i)), kOk);
  ASSERT_EQ(h.Client().SetStreamingControl(Wanting({kA}, {}, 500, 1000000)), kOk);
  EXPECT_EQ(impl.GetBufferedCount(), 0u);
  EXPECT_EQ(h.Client().GetLastPresentedTime(), 0);
  valve.Open();
  // The restarted stream accepts times from the new position on.
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 600)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 2));
  EXPECT_EQ(Times(h.Observer().Events(Call::kVideo)).back(), 600);
}

// A direction flip while samples of the old direction are queued and one is
// being delivered: nothing of the old direction reaches the host afterwards.
TEST(PlaybackControl, DirectionFlipNeverDeliversTheOldDirection) {
  for (uint64_t threads : {1u, 3u}) {
    std::atomic<bool> flipped{false};
    std::atomic<int> oldAfterFlip{0};
    ClientHarness h;
    ASSERT_TRUE(h.Begin(threads, ClientHarness::AllStreams(1, 1000000)));
    h.Client().SetSpeed(0);
    Valve& valve = h.TheValve();
    h.Observer().SetHook([&](const Recorded& r) {
      if (r.call != Call::kVideo) return;
      if (flipped.load() && r.time < 100000) ++oldAfterFlip;
      valve.Pass();
    });
    for (int i = 0; i < 20; ++i)
      for (const StreamId& id : {kA, kB}) ASSERT_EQ(h.Push(ClientHarness::RawVideo(id, 10 + i)), kOk);
    ASSERT_TRUE(valve.WaitHeld());
    flipped = true;
    ASSERT_EQ(h.Client().SetStreamingControl(ClientHarness::AllStreams(900000, 1, kBackward)), kOk);
    // Old-direction samples are refused now.
    EXPECT_EQ(h.Push(ClientHarness::RawVideo(kA, 500)), kErrInvalidArg);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 800000 - i, kBackward)), kOk);
    valve.Open();
    ASSERT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
    EXPECT_EQ(oldAfterFlip.load(), 0) << threads << " media threads";
    const std::vector<int64_t> times = Times(h.Observer().Events(Call::kVideo));
    ASSERT_GE(times.size(), 5u);
    EXPECT_EQ(std::vector<int64_t>(times.end() - 5, times.end()),
              (std::vector<int64_t>{800000, 799999, 799998, 799997, 799996}));
  }
}

struct StepCase {
  const char* name;
  uint8_t direction;
};

class Stepping : public ::testing::TestWithParam<StepCase> {};

// Step mode: each Step lets one more frame at or beyond the step position
// through; the first restarts the host's streaming from the position.
TEST_P(Stepping, OneFramePerStepFromThePosition) {
  const StepCase& c = GetParam();
  const bool forward = c.direction == kForward;
  ClientHarness h;
  ASSERT_EQ(h.Client().SetPlayMode(SearchMediaClient::kStep), kOk);
  ASSERT_EQ(h.Client().Open(), kOk);
  ASSERT_EQ(h.Client().SetStreamingControl(Wanting({kA}, {}, 1, 100000, c.direction)), kOk);
  ASSERT_EQ(h.Client().Start(), kOk);
  ASSERT_EQ(h.Client().SetStepRange(100, 500, 900), kOk);
  ASSERT_EQ(h.Client().Step({kA}, c.direction), kOk);
  // The host is asked to stream from the position towards the range's end.
  ASSERT_EQ(h.Observer().Count(Call::kStartStreaming), 1u);
  const Recorded start = h.Observer().Events(Call::kStartStreaming)[0];
  EXPECT_EQ(start.from, 500);
  EXPECT_EQ(start.to, forward ? 900 : 100);
  EXPECT_EQ(h.Observer().Count(Call::kStopStreaming), 1u);
  // The host streams frames 40 ms apart, beginning before the position.
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, forward ? 420 + i * 40 : 580 - i * 40, c.direction)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
  // Frames before the position are decoded and dropped without counting.
  EXPECT_EQ(Times(h.Observer().Events(Call::kVideo)), std::vector<int64_t>{500});
  for (int s = 2; s <= 4; ++s) {
    ASSERT_EQ(h.Client().Step({kA}, c.direction), kOk);
    ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, size_t(s)));
  }
  const std::vector<int64_t> expected =
      forward ? std::vector<int64_t>{500, 540, 580, 620} : std::vector<int64_t>{500, 460, 420, 380};
  EXPECT_EQ(Times(h.Observer().Events(Call::kVideo)), expected);
  EXPECT_TRUE(WaitFor([&] { return h.Client().GetLastPresentedTime() == (forward ? 620 : 380); }));
  // No step owed: nothing more comes although frames are queued.
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  EXPECT_GE(impl.GetBufferedCount(), 1u);
  EXPECT_EQ(h.Observer().Count(Call::kVideo), 4u);
}

INSTANTIATE_TEST_SUITE_P(Directions, Stepping,
                         ::testing::Values(StepCase{"forward", kForward}, StepCase{"backward", kBackward}),
                         [](const auto& info) { return info.param.name; });

TEST(Stepping, DirectionChangeRestartsNextToTheLastFrame) {
  ClientHarness h;
  ASSERT_EQ(h.Client().SetPlayMode(SearchMediaClient::kStep), kOk);
  ASSERT_EQ(h.Client().Open(), kOk);
  ASSERT_EQ(h.Client().SetStreamingControl(Wanting({kA}, {}, 1, 100000)), kOk);
  ASSERT_EQ(h.Client().Start(), kOk);
  ASSERT_EQ(h.Client().SetStepRange(100, 500, 900), kOk);
  ASSERT_EQ(h.Client().Step({kA}, kForward), kOk);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 500 + i * 40)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
  // Recorded by the client once OnVideo has returned.
  ASSERT_TRUE(WaitFor([&] { return h.Client().GetLastPresentedTime() == 500; }));
  ASSERT_EQ(h.Client().Step({kA}, kBackward), kOk);
  const std::vector<Recorded> starts = h.Observer().Events(Call::kStartStreaming);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].from, 499);
  EXPECT_EQ(starts[1].to, 100);
  // Forward samples are refused now; backward ones play from 499 down.
  EXPECT_EQ(h.Push(ClientHarness::RawVideo(kA, 700)), kErrInvalidArg);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 499 - i * 40, kBackward)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 2));
  EXPECT_EQ(Times(h.Observer().Events(Call::kVideo)).back(), 499);
}

TEST(Stepping, EndOfTheRangeEndsThePlayback) {
  ClientHarness h;
  ASSERT_EQ(h.Client().SetPlayMode(SearchMediaClient::kStep), kOk);
  ASSERT_EQ(h.Client().Open(), kOk);
  ASSERT_EQ(h.Client().SetStreamingControl(Wanting({kA}, {}, 1, 100000)), kOk);
  ASSERT_EQ(h.Client().Start(), kOk);
  ASSERT_EQ(h.Client().SetStepRange(100, 800, 900), kOk);
  ASSERT_EQ(h.Client().Step({kA}, kForward), kOk);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 850)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 890).EndOfStream().Tag(3)), kOk);
  ASSERT_EQ(h.Client().Step({kA}, kForward), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  EXPECT_EQ(h.Observer().Events(Call::kPlaybackEnd)[0].tag, 3);
}

// A/V sync: the stream's audio and video leave in slices of 1020 ms once
// the minimum span is buffered; each slice's audio comes before its video.
TEST(AvSync, SlicesAudioFirstThenVideo) {
  ClientHarness h;
  ASSERT_TRUE(h.Begin(1, Wanting({kA, kB}, {kA}, 1, 1000000)));
  h.Client().SetSpeed(0);
  ASSERT_EQ(h.Client().SetAvSyncStream(kA, 1), kOk);
  // Other streams are given back undelivered while the A/V stream is set.
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kB, 5)), kOk);
  // 2.4 s of audio (every 100 ms) and video (every 200 ms) of stream A.
  // At equal times the video sample goes first, as the queues order them.
  for (int64_t t = 100; t <= 2500; t += 100) {
    if (t % 200 == 0) { ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, t)), kOk); }
    ASSERT_EQ(h.Push(ClientHarness::RawAudio(kA, t)), kOk);
  }
  // Spans of at least 1 s cut a slice from the earliest buffered sample:
  // [100, 1120) once audio reaches 1100, [1200, 2220) once video reaches 2200:
  // five and six pictures.
  ASSERT_TRUE(h.Observer().WaitUntil([](const std::vector<Recorded>& all) {
    int video = 0;
    for (const Recorded& r : all) video += r.call == Call::kVideo;
    return video >= 11;  // 200..1000 and 1200..2200
  }));
  std::vector<Recorded> events;
  for (const Recorded& r : h.Observer().Events())
    if (r.call == Call::kVideo || r.call == Call::kAudio) events.push_back(r);
  // Nothing of stream B.
  for (const Recorded& r : events) EXPECT_EQ(r.streamId, kA);
  // Within each slice: audio first, then video, all below the cut-off.
  size_t i = 0;
  for (int64_t sliceEnd : {1120, 2220}) {
    while (i < events.size() && events[i].call == Call::kAudio) EXPECT_LT(events[i++].time, sliceEnd);
    ASSERT_LT(i, events.size());
    while (i < events.size() && events[i].call == Call::kVideo) EXPECT_LT(events[i++].time, sliceEnd);
  }
  // The last 300 ms stay buffered (too little for a slice) until the end.
  EXPECT_EQ(Times(h.Observer().Events(Call::kVideo)).back(), 2200);
  EXPECT_EQ(Times(h.Observer().Events(Call::kAudio)).back(), 2100);
  // The end of stream delivers what is still buffered.
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 2600).EndOfStream()), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  EXPECT_EQ(Times(h.Observer().Events(Call::kVideo)).back(), 2400);
  EXPECT_EQ(Times(h.Observer().Events(Call::kAudio)).back(), 2500);
}

// Leaving step mode forgets the step range: in continuous play a Step has
// no position to start from and asks the host for nothing.
TEST(Stepping, ContinuousPlayForgetsTheStepRange) {
  ClientHarness h;
  ASSERT_EQ(h.Client().SetPlayMode(SearchMediaClient::kStep), kOk);
  ASSERT_EQ(h.Client().Open(), kOk);
  ASSERT_EQ(h.Client().SetStreamingControl(Wanting({kA}, {}, 1, 100000)), kOk);
  ASSERT_EQ(h.Client().Start(), kOk);
  ASSERT_EQ(h.Client().SetStepRange(100, 500, 900), kOk);
  ASSERT_EQ(h.Client().Step({kA}, kForward), kOk);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 500)), kOk);
  ASSERT_TRUE(WaitFor([&] { return h.Client().GetLastPresentedTime() == 500; }));

  ASSERT_EQ(h.Client().SetPlayMode(SearchMediaClient::kContinuous), kOk);
  EXPECT_EQ(h.Client().GetLastPresentedTime(), 0);
  const size_t starts = h.Observer().Count(Call::kStartStreaming);
  EXPECT_EQ(h.Client().Step({kA}, kForward), kErrNoStepPosition);
  EXPECT_EQ(h.Observer().Count(Call::kStartStreaming), starts);
}

// A step restart goes one time unit beyond the last frame, but there is
// nothing beyond the end of the time line: the position stays there.
TEST(Stepping, RestartAfterAFrameAtTheEndOfTimeStaysThere) {
  ClientHarness h;
  ASSERT_EQ(h.Client().SetPlayMode(SearchMediaClient::kStep), kOk);
  ASSERT_EQ(h.Client().Open(), kOk);
  ASSERT_EQ(h.Client().SetStreamingControl(Wanting({kA}, {}, 1, INT64_MAX)), kOk);
  ASSERT_EQ(h.Client().Start(), kOk);
  ASSERT_EQ(h.Client().SetStepRange(1, INT64_MAX, INT64_MAX), kOk);
  ASSERT_EQ(h.Client().Step({kA}, kForward), kOk);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, INT64_MAX)), kOk);
  ASSERT_TRUE(WaitFor([&] { return h.Client().GetLastPresentedTime() == INT64_MAX; }));
  // Another stream set restarts from the last frame.
  ASSERT_EQ(h.Client().Step({kA, kB}, kForward), kOk);
  const std::vector<Recorded> starts = h.Observer().Events(Call::kStartStreaming);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].from, INT64_MAX);
  EXPECT_EQ(starts[1].to, INT64_MAX);
}

// A streaming control that changes nothing to the streams still restarts
// the clocks: the next frame is the new reference and is shown at once,
// not when it would have been due by the old one.
TEST(PlaybackControl, SameStreamsRestartThePacing) {
  FakeClock clock(1000);
  ClientHarness h;
  const MediaClient::StreamingControl control = Wanting({kA}, {}, 1, 1000000);
  ASSERT_TRUE(h.Begin(1, control));
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 1000)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
  ASSERT_EQ(h.Client().SetStreamingControl(control), kOk);
  // 950 ms after the reference frame: by the old reference nearly a second away.
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 1950)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 2));
  const std::vector<Recorded> video = h.Observer().Events(Call::kVideo);
  EXPECT_EQ(video[1].clockUs, video[0].clockUs) << "paced against the clock of before the control";
  EXPECT_TRUE(clock.Waits().empty());
}

// A frame taken out while every stream was wanted, and still waiting for
// its pacing when the host names the streams it wants: its stream is not
// among them, so it goes back instead of reaching the host, although the
// pass that took it read a control that wanted it.
TEST(PlaybackControl, NamingStreamsWhileAFrameWaitsForItsPacingDropsIt) {
  FakeClock clock(1000);
  clock.HoldWaits();
  ClientHarness h;
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 1000000)));
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 100)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 200)), kOk);
  ASSERT_TRUE(clock.WaitForHeld(1)) << "the second frame does not wait for its pacing";
  ASSERT_EQ(h.Client().SetStreamingControl(Wanting({kB}, {}, 1, 1000000)), kOk);
  clock.ReleaseWaits();
  // The frame went back without a second OnVideo.
  ASSERT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
  EXPECT_EQ(Times(h.Observer().Events(Call::kVideo)), (std::vector<int64_t>{100}));
  // The stream named now still plays.
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kB, 300)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 2));
  EXPECT_EQ(h.Observer().Events(Call::kVideo).back().streamId, kB);
}

struct UnshownCase {
  const char* name;
  uint64_t threads;
  bool avSync;
};

class UnshownFrames : public ::testing::TestWithParam<UnshownCase> {};

// Frames that never reach the host (here: no observer) leave the last
// presented time alone, on every road a frame takes to the host.
TEST_P(UnshownFrames, DoNotCountAsPresented) {
  const UnshownCase& c = GetParam();
  ClientHarness h;
  ASSERT_TRUE(h.Begin(c.threads, Wanting({kA}, {kA}, 1, 1000000)));
  h.Client().SetSpeed(0);
  if (c.avSync) { ASSERT_EQ(h.Client().SetAvSyncStream(kA, 1), kOk); }
  h.Client().SetObserver(nullptr);
  for (int64_t t = 100; t <= 2500; t += 100) {
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, t)), kOk);
    if (c.avSync) { ASSERT_EQ(h.Push(ClientHarness::RawAudio(kA, t)), kOk); }
  }
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 2600).EndOfStream()), kOk);
  // Everything has been taken and given back.
  ASSERT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
  EXPECT_EQ(h.Client().GetLastPresentedTime(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, UnshownFrames,
                         ::testing::Values(UnshownCase{"one_media_thread", 1, false},
                                           UnshownCase{"presentation_thread", 2, false},
                                           UnshownCase{"av_sync_feed", 1, true}),
                         [](const auto& info) { return info.param.name; });

// Several host threads change the controls while samples flow.
TEST(PlaybackControl, ConcurrentControlWhilePlaying) {
  ClientHarness h;
  ASSERT_TRUE(h.Begin(4, ClientHarness::AllStreams(1, 100000000)));
  h.Client().SetSpeed(0);
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  workers.emplace_back([&] {
    int64_t t = 10;
    while (!done.load())
      for (int s = 0; s < 6; ++s) h.Push(ClientHarness::RawVideo(StreamBuilder::MakeId(30 + s), t++));
  });
  workers.emplace_back([&] {
    int32_t speeds[] = {0, 2, -2, 8, 1};
    for (int i = 0; !done.load(); ++i) h.Client().SetSpeed(speeds[i % 5]);
  });
  workers.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      h.Client().SetStreamingControl(ClientHarness::AllStreams(1 + (i % 3), 100000000));
      h.Client().Flush();
      h.Client().SetKeyFramesOnly(i % 2);
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 200, milliseconds(30000)));
  done = true;
  for (std::thread& t : workers) t.join();
  h.Client().Stop();
  EXPECT_TRUE(h.Ledger().ExpectNoneOutstanding());
}

}  // namespace
}  // namespace Tamrel
