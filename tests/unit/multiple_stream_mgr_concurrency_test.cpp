// MultipleStreamMgr under concurrency: a push thread, a pop-and-decode thread
// and a control thread (flushes, removals, speed, clocks, moves between two
// managers) at once. Every record goes back exactly once (the ledger), no
// queue is left without an entry (everything left is served), and every
// picture handed out is the picture of the sample it was asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "MultipleStreamMgr.h"
#include "MultipleStreamMgrTestSupport.h"
#include "PixelFormat.h"
#include "ResultCodes.h"
#include "ScriptedCodecControl.h"
#include "Stream.h"
#include "StreamBuilder.h"
#include "WaitFor.h"

namespace Tamrel::Test {
namespace {

namespace S = Scripted;

const Guid kTypeX = StreamBuilder::MakeGuid(0xC0DE0001);
const StreamId kStreams[4] = {StreamBuilder::MakeId(11), StreamBuilder::MakeId(12), StreamBuilder::MakeId(13),
                              StreamBuilder::MakeId(14)};

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    control = S::OpenControl();
    ASSERT_NE(control, nullptr);
    control->Reset();
    (*control)[S::kVideoA].Accept(kTypeX);
    (*control)[S::kVideoA].Support(kPixelFormatYUY2);
    for (auto* m : {&first, &second}) {
      *m = std::make_unique<MultipleStreamMgr>();
      (*m)->SetStreamAllocator(&ledger);
      (*m)->SetPluginDir(S::Directory());
      (*m)->SetOutputFormats({kPixelFormatYUY2});
    }
  }
  void TearDown() override {
    first.reset();
    second.reset();
    EXPECT_EQ(control->liveInstances.load(), 0);
    ledger.ExpectNoneOutstanding("end of test");
  }

  // One pop from m, decoded when encoded video; everything given back.
  // Returns false when there was nothing to take.
  bool TakeOne(MultipleStreamMgr& m) {
    Stream* s = nullptr;
    if (m.PopStream(s) != kOk) return false;
    m.PaceStream(s->streamId, int64_t(s->time), 0);
    if (s->type == kStreamVideo && s->encoded != 0) {
      Stream* picture = nullptr;
      if (m.Decode(s, picture) == kOk) {
        ++decoded;
        if (picture == nullptr || picture->time != s->time || MarkerOf(*picture) != uint32_t(s->time)) ++wrongPictures;
        if (picture != nullptr) ledger.Release(picture);
      }
    }
    ++taken;
    ledger.Release(s);
    return true;
  }

  void Push(MultipleStreamMgr& m, Stream* s) {
    if (m.PushStream(s, 0) != kOk) ledger.Release(s);
  }

  // Runs the pusher, the taker and the controller together until the pusher
  // and the controller are done, then lets the taker serve what is left.
  // alongside runs on the taker's thread between its takes.
  void Run(const std::function<void()>& pusher, const std::function<void(int)>& controller, int rounds,
           bool expectDrained, const std::function<void(int)>& alongside = nullptr) {
    std::atomic<bool> pushing{true};
    std::atomic<bool> controlling{true};
    std::atomic<bool> stop{false};
    std::thread taker([&] {
      for (int n = 0; !stop.load(); ++n) {
        if (alongside) alongside(n);
        const bool fromFirst = TakeOne(*first);
        const bool fromSecond = TakeOne(*second);
        if (!fromFirst && !fromSecond) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::thread push([&] {
      pusher();
      pushing = false;
    });
    std::thread ctl([&] {
      // At least the given rounds, and for as long as samples are pushed.
      for (int i = 0; i < rounds || pushing.load(); ++i) controller(i);
      controlling = false;
    });
    EXPECT_TRUE(WaitFor([&] { return !pushing.load() && !controlling.load(); }, std::chrono::seconds(120)));
    push.join();
    ctl.join();
    if (expectDrained) {
      EXPECT_TRUE(WaitFor([&] { return first->IsEmpty() && second->IsEmpty(); }, std::chrono::seconds(30)))
          << "samples left that are never served: " << first->GetTotalQueuedCount() << " + "
          << second->GetTotalQueuedCount();
    } else {
      // A loaded machine may not have run the taker at all while the others
      // pushed and controlled; what is left still holds whole groups.
      EXPECT_TRUE(WaitFor([&] { return decoded.load() > 0; }, std::chrono::seconds(30)))
          << "nothing left was ever decoded: " << first->GetTotalQueuedCount() << " + "
          << second->GetTotalQueuedCount();
    }
    stop = true;
    taker.join();
    for (auto* m : {first.get(), second.get()}) ExpectTotalsConsistent(*m);
    EXPECT_EQ(wrongPictures.load(), 0);
    EXPECT_GT(taken.load(), 0);
    std::printf("taken %d, decoded %d, left %llu + %llu, records %llu\n", taken.load(), decoded.load(),
                static_cast<unsigned long long>(first->GetTotalQueuedCount()),
                static_cast<unsigned long long>(second->GetTotalQueuedCount()),
                static_cast<unsigned long long>(ledger.AllocationCount()));
  }

  LedgerAllocator ledger;
  std::unique_ptr<MultipleStreamMgr> first;
  std::unique_ptr<MultipleStreamMgr> second;
  S::Control* control = nullptr;
  std::atomic<int> taken{0};
  std::atomic<int> decoded{0};
  std::atomic<int> wrongPictures{0};
};

TEST_F(Concurrency, ForwardPlayWithFlushesRemovalsAndMovesLosesAndDoublesNothing) {
  constexpr int kSamples = 2000;
  auto pusher = [&] {
    for (int i = 1; i <= kSamples; ++i) {
      for (int k = 0; k < 4; ++k) {
        const StreamId& id = kStreams[k];
        MultipleStreamMgr& m = k % 2 == 0 ? *first : *second;
        Push(m, VideoSample(id, 10 * i, i % 5 == 1).Codec(kTypeX).Build(ledger));
        if (i % 3 == 0) Push(m, AudioSample(id, 10 * i + 1).Build(ledger));
        if (i % 7 == 0) Push(m, DataSample(id, 10 * i + 2).Build(ledger));
      }
      (void)first->GetTotalQueuedCount();
    }
    for (const StreamId& id : kStreams) {
      StreamBuilder end;
      end.Video().EndOfStream().Id(id);
      Push(*first, end.Build(ledger));
    }
  };
  auto controller = [&](int i) {
    first->SetSpeed(i % 2 == 0 ? 1 : 2);
    second->ResetClocks();
    switch (i % 8) {
      case 0: first->RemoveStreams({kStreams[1]}); break;
      case 1: first->AdoptStreams(*second, {kStreams[1], kStreams[3]}); break;
      case 2: second->AdoptStreams(*first, {kStreams[0], kStreams[1]}); break;
      case 3: second->ClearStream(kStreams[2]); break;
      case 4: first->DropThrough(kStreams[0], 10 * (i + 1)); break;
      case 5: first->DiscardHeadGop(kStreams[2]); break;
      case 6: if (i % 24 == 6) second->ClearAll(); break;
      case 7: {
        std::set<StreamId> ids;
        first->GetStreamIds(ids);
        (void)first->HasEndedStream();
        (void)second->AllVideoHasKeyFrame();
        break;
      }
    }
    std::this_thread::yield();
  };
  // Moves in the other direction from another thread at the same time: each
  // holds a lock of one manager at a time, so the two cannot deadlock.
  auto alongside = [&](int n) {
    if (n % 37 == 0) second->AdoptStreams(*first, {kStreams[3]});
  };
  Run(pusher, controller, 400, true, alongside);
}

TEST_F(Concurrency, BackwardPlayDecodesGroupsWhileTheyAreFlushedAndMoved) {
  for (auto* m : {first.get(), second.get()}) m->SetDirection(kBackward, 0);
  constexpr int kGroups = 400;
  constexpr int kGroupLength = 4;
  auto pusher = [&] {
    int64_t base = 100000;
    for (int g = 0; g < kGroups; ++g) {
      for (int i = kGroupLength - 1; i >= 0; --i) {
        for (int k = 0; k < 2; ++k) {
          Push(*first, VideoSample(kStreams[k], base + 10 * i, i == 0, kBackward).Codec(kTypeX).Build(ledger));
        }
      }
      base -= 100;
    }
  };
  auto controller = [&](int i) {
    if (i % 41 == 0) second->AdoptStreams(*first, {kStreams[1]});
    if (i % 41 == 20) first->AdoptStreams(*second, {kStreams[1]});
    if (i % 13 == 0) first->SetDirection(kBackward, 0);
    if (i % 97 == 0) first->DiscardHeadGop(kStreams[1]);
    if (i % 151 == 0) first->ClearStream(kStreams[0]);
    if (i % 307 == 0) first->RemoveStreams({kStreams[0]});
    if (i % 503 == 0) first->ClearAll();
    std::this_thread::yield();
  };
  // A queue can be left holding only the dependent pictures of a group whose
  // key frame went elsewhere; backward play cannot start it, so the run ends
  // with what is left and the managers give it back when destroyed.
  Run(pusher, controller, 300, false);
  EXPECT_GT(decoded.load(), 0);
}

}  // namespace
}  // namespace Tamrel::Test
