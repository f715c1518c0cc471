// Buffering control: the host is asked to pause when the buffer over all
// media threads reaches its limit (500, or 30 in step mode) and to resume
// below half; both notices are logged at level 5. A host that pushes on
// regardless is refused at twice the limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientHarness.h"
#include "Valve.h"
#include "LogCapture.h"
#include "ResultCodes.h"
#include "SlotWaitProbe.h"
#include "SearchMediaClientImpl.h"
#include "WaitFor.h"

namespace Tamrel {
namespace {

using namespace Test;
using std::chrono::milliseconds;

const StreamId kA = StreamBuilder::MakeId(1);
const StreamId kB = StreamBuilder::MakeId(2);

struct LimitCase {
  const char* name;
  uint64_t threads;
  bool stepMode;
  uint64_t limit;
};

class PauseResume : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PauseResume, OnePausePerCrossingAndResumeBelowHalf) {
  const LimitCase& c = GetParam();
  LogCapture log({5});
  SlotWaitProbe slots;
  ClientHarness h;
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  ASSERT_EQ(h.Client().Initialize(c.threads), kOk);
  if (c.stepMode) { ASSERT_EQ(h.Client().SetPlayMode(SearchMediaClient::kStep), kOk); }
  ASSERT_EQ(h.Client().Open(), kOk);
  ASSERT_EQ(h.Client().SetStreamingControl(ClientHarness::AllStreams(1, 100000000)), kOk);
  ASSERT_EQ(h.Client().Start(), kOk);
  h.Client().SetSpeed(0);

  Valve& valve = h.TheValve();
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo) valve.Pass();
  });
  if (c.stepMode) {
    // Step mode takes samples out only while steps are owed: owe none, so
    // everything stays buffered.
    ASSERT_EQ(h.Client().SetStepRange(1, 1, 100000000), kOk);
  } else {
    // The first frame holds the media thread inside OnVideo.
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 1)), kOk);
    ASSERT_TRUE(valve.WaitHeld());
  }
  // Fill to one below the limit: no pause yet. With several media threads
  // (each stream on a thread of its own) a stream's thread fills its slot
  // in pending for the held presentation thread and takes the next, which
  // waits for room: a slot's worth and one more of each stream leave the
  // buffer. Top it up until it stands one below the limit.
  int64_t t = 10;
  for (uint64_t i = 0; i + 1 < c.limit; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(i % 2 ? kA : kB, t++)), kOk);
  if (c.threads > 1) {
    ASSERT_TRUE(slots.WaitForWaiting(2)) << slots.Waiting() << " media threads wait for a slot";
    constexpr uint64_t kSlot = Presentation::kSlotCapacity;
    ASSERT_EQ(impl.GetPendingCount(), 2 * kSlot);
    ASSERT_EQ(impl.GetBufferedCount(), c.limit - 1 - 2 * (kSlot + 1));
    while (impl.GetBufferedCount() + 1 < c.limit) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kB, t++)), kOk);
  }
  EXPECT_EQ(h.Observer().Count(Call::kPause), 0u);
  EXPECT_EQ(impl.GetBufferedCount(), c.limit - 1);
  // The sample that makes the limit is queued and asks for the pause.
  const int64_t lastBelowLimit = t - 1;
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, t++)), kOk);
  EXPECT_EQ(h.Observer().Count(Call::kPause), 1u);
  EXPECT_TRUE(h.Observer().Paused());
  // Pushing on while paused asks nothing and logs nothing more.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kB, t++)), kOk);
  EXPECT_EQ(h.Observer().Count(Call::kPause), 1u);
  ASSERT_EQ(log.Lines(5).size(), 1u);
  const std::wstring pauseLine = log.Lines(5)[0].message;
  EXPECT_EQ(log.Lines(5)[0].function, "Tamrel::SearchMediaClientImpl::OnPauseBuffering");
  EXPECT_NE(log.Lines(5)[0].file.find("SearchMediaClientImpl.cpp"), std::string::npos);
  EXPECT_EQ(pauseLine, L"Pause streaming because buffer is full!!! (Buffered stream count = " +
                           std::to_wstring(c.limit) + L", Last pushed time = " + std::to_wstring(lastBelowLimit) + L")\n");
  EXPECT_EQ(h.Observer().Count(Call::kResume), 0u);

  if (c.stepMode) {
    // The first step restarts streaming from the step position: the buffer
    // is flushed without a resume. Refill it, then step frame by frame: the
    // resume comes once fewer than half remain.
    const std::set<StreamId> both = {kA, kB};
    valve.Open();
    ASSERT_EQ(h.Client().Step(both, kForward), kOk);
    EXPECT_EQ(impl.IsStreamingPaused(), 0);
    EXPECT_EQ(h.Observer().Count(Call::kResume), 0u);
    while (h.Observer().Count(Call::kPause) < 2) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, t++)), kOk);
    ASSERT_GE(impl.GetBufferedCount(), c.limit - 1);
    // A media thread in step mode looks at the buffer only on a pass that a
    // step allows, so the resume comes with the first step that finds fewer
    // than half buffered.
    for (int steps = 0; steps < 40 && h.Observer().Count(Call::kResume) == 0; ++steps) {
      const size_t shown = h.Observer().Count(Call::kVideo);
      ASSERT_EQ(h.Client().Step(both, kForward), kOk);
      ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, shown + 1));
    }
    ASSERT_EQ(h.Observer().Count(Call::kResume), 1u);
    const std::vector<CapturedLine> lines = log.Lines(5);
    ASSERT_EQ(lines.size(), 3u);  // two pauses, one resume
    const std::wstring head = L"Resume streaming!!! (Buffered stream count = ";
    ASSERT_EQ(lines[2].message.compare(0, head.size(), head), 0);
    EXPECT_EQ(std::stoull(lines[2].message.substr(head.size())), c.limit / 2 - 1);
    return;
  }
  valve.Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kResume, 1));
  // The resume came with fewer than half buffered, never at or above it.
  const std::vector<CapturedLine> lines = log.Lines(5);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].function, "Tamrel::SearchMediaClientImpl::OnResumeBuffering");
  const std::wstring& resume = lines[1].message;
  const std::wstring head = L"Resume streaming!!! (Buffered stream count = ";
  ASSERT_EQ(resume.compare(0, head.size(), head), 0) << std::string(resume.begin(), resume.end());
  const uint64_t atResume = std::stoull(resume.substr(head.size()));
  EXPECT_LT(atResume, c.limit / 2);
  EXPECT_NE(resume.find(L", Start time = " + std::to_wstring(lastBelowLimit) + L", bForcely = 0)\n"), std::wstring::npos);
  EXPECT_FALSE(h.Observer().Paused());
  EXPECT_EQ(h.Observer().Count(Call::kPause), 1u);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, c.limit + 6));
}

INSTANTIATE_TEST_SUITE_P(Limits, PauseResume,
                         ::testing::Values(LimitCase{"continuous_one_thread", 1, false, 500},
                                           LimitCase{"continuous_four_threads", 4, false, 500},
                                           LimitCase{"step_mode", 1, true, 30}),
                         [](const auto& info) { return info.param.name; });

TEST(Buffering, FlushWhilePausedClearsTheFlagWithoutAResume) {
  ClientHarness h;
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 100000000)));
  h.Client().SetSpeed(0);
  Valve& valve = h.TheValve();
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo) valve.Pass();
  });
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 1)), kOk);
  ASSERT_TRUE(valve.WaitHeld());
  for (int i = 0; i < 500; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 10 + i)), kOk);
  ASSERT_EQ(impl.IsStreamingPaused(), 1);
  h.Client().Flush();
  EXPECT_EQ(impl.IsStreamingPaused(), 0);
  EXPECT_EQ(impl.GetBufferedCount(), 0u);
  valve.Open();
  // The next pause comes only at the next crossing.
  ASSERT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
  EXPECT_EQ(h.Observer().Count(Call::kResume), 0u);
  EXPECT_EQ(h.Observer().Count(Call::kPause), 1u);
}

// A host that honours pause and resume streams a long clip through a small
// buffer: nothing is lost, the host is never left paused. The first frame
// is held until the first pause, so the buffer fills however fast frames
// are delivered.
TEST(Buffering, HostHonouringPauseStreamsEverything) {
  ClientHarness h;
  ASSERT_TRUE(h.Begin(2, ClientHarness::AllStreams(1, 100000000)));
  h.Client().SetSpeed(0);
  Valve& valve = h.TheValve();
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kPause) valve.Open();
    if (r.call == Call::kVideo) valve.Pass();
  });
  constexpr int kSamples = 3000;
  int pushed = 0;
  int64_t t = 10;
  while (pushed < kSamples) {
    if (h.Observer().Paused()) {
      ASSERT_TRUE(h.Observer().WaitWhilePaused()) << "left paused";
      continue;
    }
    // Never refused: a pause request that reached the host late (made on
    // a media thread while a resume was being told) counts the hard cap
    // from when it was told.
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(pushed % 2 ? kA : kB, t++)), kOk);
    ++pushed;
  }
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, kSamples, milliseconds(30000)));
  EXPECT_GE(h.Observer().Count(Call::kPause), 1u);
  EXPECT_FALSE(h.Observer().Paused());
}

// A host that ignores the pause request: the samples up to twice the limit
// are queued; from then on PushStream refuses with 1713, leaves the record
// untouched with the host (the ledger still has it out), and goes on
// refusing, new streams too, until the buffer has drained and the host has
// been asked to resume.
class HardCap : public ::testing::TestWithParam<LimitCase> {};

TEST_P(HardCap, HostIgnoringPausesIsRefusedAtTwiceTheLimit) {
  const LimitCase& c = GetParam();
  ClientHarness h;
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  ASSERT_EQ(h.Client().Initialize(c.threads), kOk);
  if (c.stepMode) ASSERT_EQ(h.Client().SetPlayMode(SearchMediaClient::kStep), kOk);
  ASSERT_EQ(h.Client().Open(), kOk);
  ASSERT_EQ(h.Client().SetStreamingControl(ClientHarness::AllStreams(1, 100000000)), kOk);
  ASSERT_EQ(h.Client().Start(), kOk);
  h.Client().SetSpeed(0);
  Valve& valve = h.TheValve();
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo) valve.Pass();
  });
  if (c.stepMode) {
    ASSERT_EQ(h.Client().SetStepRange(1, 1, 100000000), kOk);
  } else {
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 1)), kOk);
    ASSERT_TRUE(valve.WaitHeld());
  }
  const uint64_t cap = 2 * c.limit;
  int64_t t = 10;
  uint64_t accepted = 0;
  for (;;) {
    Stream* s = ClientHarness::RawVideo(kA, t++).Build(h.Ledger());
    const int r = h.Client().PushStream(s);
    if (r == kOk) {
      ASSERT_LT(accepted++, cap) << "not refused at the cap";
      continue;
    }
    ASSERT_EQ(r, kErrQueueFull);
    EXPECT_TRUE(h.Ledger().IsOutstanding(s)) << "the refused record is the host's";
    h.Ledger().Release(s);
    break;
  }
  EXPECT_EQ(accepted, cap);
  EXPECT_EQ(impl.GetBufferedCount(), cap);
  EXPECT_EQ(h.Observer().Count(Call::kPause), 1u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(h.Push(ClientHarness::RawVideo(i % 2 ? kA : kB, t++)), kErrQueueFull);
  EXPECT_EQ(impl.GetBufferedCount(), cap);

  // Drained: the resume comes, and samples are taken again.
  if (c.stepMode) h.Client().Flush();
  else valve.Open();
  if (!c.stepMode) ASSERT_TRUE(h.Observer().WaitForCount(Call::kResume, 1));
  EXPECT_EQ(h.Push(ClientHarness::RawVideo(kB, t++)), kOk);
  valve.Open();
}

// A pause request owed while a resume is being told (the host's own
// OnResumeStreaming is slow): the host, not told yet, pushes far past twice
// the limit. Once the pause reaches it, the one sample it had in flight is
// still taken, and only a host that goes on pushing is refused, one buffer
// limit past what was buffered when it was told.
TEST(Buffering, PauseOwedDuringAResumeCountsTheHardCapFromWhenTheHostIsTold) {
  ClientHarness h;
  auto& impl = static_cast<SearchMediaClientImpl&>(h.Client());
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 100000000)));
  h.Client().SetSpeed(0);
  const uint64_t limit = SearchMediaClientImpl::kBufferLimit;
  Valve first, inResume, drained;
  std::atomic<int> phase{0};  // 0: hold the first frame; 1: drain; 2: hold the next frame
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo && phase.load() == 0) first.Pass();
    if (r.call == Call::kVideo && phase.load() == 2) drained.Pass();
    if (r.call == Call::kResume && phase.load() == 1) {
      inResume.Pass();
      phase.store(2);
    }
  });
  int64_t t = 10;
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, t++)), kOk);
  ASSERT_TRUE(first.WaitHeld());
  while (!h.Observer().Paused()) {
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, t++)), kOk);
    ASSERT_LT(t, int64_t(10 + 2 * limit)) << "never asked to pause";
  }
  // Drained below half: the resume is told, and the host's callback holds
  // the media thread while the host pushes on.
  phase.store(1);
  first.Open();
  ASSERT_TRUE(inResume.WaitHeld());
  ASSERT_FALSE(h.Observer().Paused());
  for (uint64_t i = 0; i < 2 * limit + 10; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, t++)), kOk) << i;
  inResume.Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPause, 2));
  ASSERT_TRUE(drained.WaitHeld());
  ASSERT_TRUE(h.Observer().Paused());
  const uint64_t told = impl.GetBufferedCount();
  ASSERT_GT(told, 2 * limit);
  // The sample in flight when the request came is taken.
  EXPECT_EQ(h.Push(ClientHarness::RawVideo(kA, t++)), kOk);
  // A host that goes on pushing is refused, memory bounded.
  int r = kOk;
  for (uint64_t i = 0; i < 2 * limit && r == kOk; ++i) r = h.Push(ClientHarness::RawVideo(kA, t++));
  EXPECT_EQ(r, kErrQueueFull);
  const uint64_t atRefusal = impl.GetBufferedCount();
  EXPECT_GE(atRefusal, told + limit - 1);
  EXPECT_LE(atRefusal, told + limit + 1);
  drained.Open();
  h.Client().Stop();
  EXPECT_TRUE(h.Ledger().ExpectNoneOutstanding());
}

INSTANTIATE_TEST_SUITE_P(Limits, HardCap,
                         ::testing::Values(LimitCase{"continuous", 1, false, 500},
                                           LimitCase{"step_mode", 1, true, 30}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace Tamrel
