// MultipleStreamMgr::Decode over the scripted codec module, loaded through the
// real plug-in loader: the loader and decoder life cycle, refusals, codec
// changes, backward play that decodes every group of pictures once, the
// picture cache and its invalidation, groups that come back to a flushed
// queue, and decoders moved with AdoptStreams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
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

const Guid kTypeX = ScriptedCodecFixture::kTypeX;
const Guid kTypeY = ScriptedCodecFixture::kTypeY;
const Guid kTypeAudio = ScriptedCodecFixture::kTypeAudio;

StreamBuilder VideoX(const StreamId& id, int64_t time, bool key, uint8_t direction = kForward) {
  return VideoSample(id, time, key, direction).Codec(kTypeX);
}
StreamBuilder EncodedAudio(const StreamId& id, int64_t time) {
  StreamBuilder b;
  b.Audio().Encoded().Codec(kTypeAudio).Id(id).Time(time).Payload(ScriptedCodecFixture::MarkedPayload(uint32_t(time), kMarkerPayloadBytes));
  return b;
}

// A StreamAllocator over the ledger that runs a hook inside its n-th
// Allocate, which the codec manager calls while a group of pictures is out
// of its queue: the hook does what another thread would do at that moment.
class HookAllocator : public StreamAllocator {
 public:
  explicit HookAllocator(LedgerAllocator& ledger) : ledger(ledger) {}
  Stream* Allocate(const uint64_t& size) override {
    if (hook && --countdown == 0) {
      std::function<void()> run = std::move(hook);
      hook = nullptr;
      run();
    }
    return ledger.Allocate(size);
  }
  void Release(Stream* stream) override { ledger.Release(stream); }

  std::function<void()> hook;  // set and run on the decoding thread only
  int countdown = 0;

 private:
  LedgerAllocator& ledger;
};

// One sample taken out and decoded: its time, the decode's result and the
// marker of the picture (-1 without one).
struct Delivered {
  int64_t time;
  int result;
  int64_t marker;
  bool operator==(const Delivered& o) const { return time == o.time && result == o.result && marker == o.marker; }
};
std::ostream& operator<<(std::ostream& os, const Delivered& d) {
  return os << "{time " << d.time << ", result " << d.result << ", marker " << d.marker << "}";
}

class DecodeTest : public MultipleStreamMgrTest {
 public:
  using MultipleStreamMgrTest::Push;

  void Configure(MultipleStreamMgr& m) {
    m.SetStreamAllocator(&ledger);
    m.SetPluginDir(S::Directory());
    m.SetOutputFormats({kPixelFormatYUY2});
  }
  void DestroyManager() { mgr.reset(); }

  // Decodes a sample of our own and gives back the picture's marker (or the
  // failure as a negative number); the sample and the picture are released.
  int64_t DecodeOwn(MultipleStreamMgr& m, const StreamBuilder& b) {
    Stream* s = b.Build(ledger);
    Stream* picture = nullptr;
    const int r = m.Decode(s, picture);
    const int64_t time = s->time;
    ledger.Release(s);
    if (r != kOk) {
      EXPECT_EQ(picture, nullptr);
      return -r;
    }
    EXPECT_NE(picture, nullptr);
    if (picture == nullptr) return -1;
    EXPECT_EQ(int64_t(picture->time), time);
    const int64_t marker = ScriptedCodecFixture::MarkerOf(*picture);
    ledger.Release(picture);
    return marker;
  }

 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(codec.SetUp());
    control = &codec.Control();
    codec.Decodes(S::kVideoA, kTypeX, kPixelFormatYUY2);
    codec.Decodes(S::kVideoB, kTypeY, kPixelFormatYUY2);
    (*control)[S::kAudio].Accept(kTypeAudio);
    MultipleStreamMgrTest::SetUp();
    Configure(*mgr);
  }
  void TearDown() override {
    mgr.reset();
    codec.ExpectNoLiveInstances("the manager");
    MultipleStreamMgrTest::TearDown();
  }
  S::ClassScript& VideoA() { return (*control)[S::kVideoA]; }
  // Instances of a class alive now; the loader's search also makes and
  // destroys instances of classes that do not accept the codec type.
  int Live(int classIndex) { return (*control)[classIndex].created.load() - (*control)[classIndex].destroyed.load(); }

  // Pops and decodes until PopStream has nothing more; releases everything.
  std::vector<Delivered> PlayOut(MultipleStreamMgr& m) {
    std::vector<Delivered> out;
    for (;;) {
      Stream* s = nullptr;
      if (m.PopStream(s) != kOk) return out;
      Stream* picture = nullptr;
      const int r = m.Decode(s, picture);
      out.push_back({s->time, r, picture != nullptr ? int64_t(ScriptedCodecFixture::MarkerOf(*picture)) : -1});
      if (picture != nullptr) {
        EXPECT_EQ(int64_t(picture->time), int64_t(s->time));
        ledger.Release(picture);
      }
      ledger.Release(s);
    }
  }

  // The markers that reached a video decoder, in call order.
  std::vector<uint32_t> DecodedMarkers() const {
    std::vector<uint32_t> markers;
    for (int i = 0; i < control->EventCount(); ++i) {
      if (control->log[i].op.load() == S::kOpDecodeFrame && control->log[i].classIndex.load() != S::kAudio)
        markers.push_back(control->log[i].marker.load());
    }
    return markers;
  }

  // Pushes groups of pictures the way a source plays them backward: each
  // group newest picture first, key frame last; groups newest first. Each
  // group's key frame is at its base time, its pictures follow 10 ms apart.
  void PushBackwardGroups(MultipleStreamMgr& m, const std::vector<int>& lengths, int64_t newestBase) {
    int64_t base = newestBase;
    for (int length : lengths) {
      for (int i = length - 1; i >= 0; --i) Push(m, VideoX(kA, base + 10 * i, i == 0, kBackward));
      base -= 100;
    }
  }

  ScriptedCodecFixture codec;
  S::Control* control = nullptr;
};

// ---------------------------------------------------------------------------
// Loader, decoders, refusals

TEST_F(DecodeTest, WithoutALoaderEveryDecodeGives1AndTheNextCallTriesAgain) {
  mgr->SetPluginDir(S::PluginDirectory("empty"));
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kA, 10, true)), -kErrMissing);
  EXPECT_EQ(DecodeOwn(*mgr, EncodedAudio(kA, 10)), -kErrMissing);
  EXPECT_EQ(DecodeOwn(*mgr, DataSample(kA, 10)), -kErrMissing) << "the loader is looked at first";
  EXPECT_EQ(VideoA().factoryCalls.load(), 0);
  mgr->SetPluginDir(S::Directory());
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kA, 10, true)), 10);
}

struct RefusalCase {
  const char* name;
  StreamBuilder sample;
  uint8_t direction;
  int expected;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DecodeRefusal : public DecodeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DecodeRefusal, MakesNoDecoder) {
  mgr->SetDirection(GetParam().direction, 0);
  EXPECT_EQ(DecodeOwn(*mgr, GetParam().sample), -GetParam().expected);
  for (int i = 0; i < S::kClassCount; ++i) EXPECT_EQ((*control)[i].factoryCalls.load(), 0) << "class " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, DecodeRefusal,
    ::testing::Values(RefusalCase{"DataSample", DataSample(kA, 10), kForward, kErrInvalidArg},
                      RefusalCase{"AudioBackward", EncodedAudio(kA, 10), kBackward, kErrNotAllowed},
                      RefusalCase{"HeaderLength108", VideoX(kA, 10, true).HeaderLength(108), kForward, kErrInvalidArg},
                      RefusalCase{"UnknownType", VideoX(kA, 10, true).Type(7), kForward, kErrInvalidArg}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecodeTest, NullSampleIsRefused) {
  Stream* out = nullptr;
  EXPECT_EQ(mgr->Decode(nullptr, out), kErrInvalidArg);
}

TEST_F(DecodeTest, OneDecoderPerStreamKeptAcrossSamplesAndSetUpAnewOnACodecChange) {
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kA, 10, true)), 10);
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kA, 20, false)), 20);
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kB, 15, true)), 15);
  EXPECT_EQ(Live(S::kVideoA), 2) << "one instance per stream";
  EXPECT_EQ(VideoA().created.load(), 2) << "kept across samples";
  EXPECT_EQ(DecodeOwn(*mgr, VideoSample(kA, 30, true).Codec(kTypeY)), 30);
  EXPECT_EQ(Live(S::kVideoA), 1) << "A's decoder was released for the new codec type";
  EXPECT_EQ(Live(S::kVideoB), 1);
  EXPECT_EQ(VideoA().shutdowns.load(), VideoA().destroyed.load());
  EXPECT_EQ(DecodeOwn(*mgr, EncodedAudio(kA, 40)), 40);
  const int audioMade = (*control)[S::kAudio].created.load();
  EXPECT_EQ(DecodeOwn(*mgr, EncodedAudio(kA, 50)), 50);
  EXPECT_EQ((*control)[S::kAudio].created.load(), audioMade) << "the audio decoder is kept";
  EXPECT_EQ(Live(S::kAudio), 1);
  mgr->ClearAll();
  EXPECT_EQ(control->liveInstances.load(), 0) << "ClearAll destroys every decoder";
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kA, 60, true)), 60) << "the loader stays";
}

// ---------------------------------------------------------------------------
// Backward play: each group decoded once

struct GroupCase {
  const char* name;
  std::vector<int> lengths;  // groups, newest first
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class BackwardGroups : public DecodeTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(BackwardGroups, EveryPictureIsDecodedOnceInDecodingOrderAndDeliveredNewestFirst) {
  mgr->SetDirection(kBackward, 0);
  PushBackwardGroups(*mgr, GetParam().lengths, 1000);

  std::vector<Delivered> expected;
  std::vector<uint32_t> decodingOrder;
  int64_t base = 1000;
  int pictures = 0;
  for (int length : GetParam().lengths) {
    for (int i = length - 1; i >= 0; --i) expected.push_back({base + 10 * i, kOk, base + 10 * i});
    for (int i = 0; i < length; ++i) decodingOrder.push_back(uint32_t(base + 10 * i));
    pictures += length;
    base -= 100;
  }
  EXPECT_EQ(PlayOut(*mgr), expected);
  EXPECT_EQ(VideoA().decodeFrames.load(), pictures) << "one decoder call per delivered picture";
  EXPECT_EQ(DecodedMarkers(), decodingOrder);
}

INSTANTIATE_TEST_SUITE_P(Groups, BackwardGroups,
                         ::testing::Values(GroupCase{"OneGroupOfFive", {5}}, GroupCase{"TwoGroupsOfFour", {4, 4}},
                                           GroupCase{"KeyFramesOnly", {1, 1, 1}},
                                           GroupCase{"Mixed", {3, 1, 2, 6}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecodeTest, TheGroupGoesBackIntoTheQueueAfterTheFirstPicture) {
  mgr->SetDirection(kBackward, 0);
  PushBackwardGroups(*mgr, {4}, 10);  // P40 P30 P20 K10, head first
  Stream* s = nullptr;
  ASSERT_EQ(mgr->PopStream(s), kOk);
  Stream* picture = nullptr;
  EXPECT_EQ(mgr->Decode(s, picture), kOk);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(ScriptedCodecFixture::MarkerOf(*picture), 40u);
  EXPECT_EQ(mgr->GetVideoQueuedCount(kA), 3u);
  ASSERT_NE(mgr->PeekStream(), nullptr);
  EXPECT_EQ(int64_t(mgr->PeekStream()->time), 30);
  ExpectTotalsConsistent(*mgr);
  ledger.Release(picture);
  ledger.Release(s);
  EXPECT_EQ(PlayOut(*mgr), (std::vector<Delivered>{{30, 0, 30}, {20, 0, 20}, {10, 0, 10}}));
}

TEST_F(DecodeTest, APictureTakenButNotDecodedLeavesNoCachedPictureBehind) {
  mgr->SetDirection(kBackward, 0);
  PushBackwardGroups(*mgr, {4}, 10);
  std::vector<Delivered> delivered;
  for (int i = 0; i < 4; ++i) {
    Stream* s = nullptr;
    ASSERT_EQ(mgr->PopStream(s), kOk);
    if (s->time != 30) {  // 30 is taken out and dropped, as a player dropping a frame does
      Stream* picture = nullptr;
      const int r = mgr->Decode(s, picture);
      delivered.push_back({s->time, r, picture != nullptr ? int64_t(ScriptedCodecFixture::MarkerOf(*picture)) : -1});
      if (picture != nullptr) ledger.Release(picture);
    }
    ledger.Release(s);
  }
  EXPECT_EQ(delivered, (std::vector<Delivered>{{40, 0, 40}, {20, 0, 20}, {10, 0, 10}}));
  EXPECT_EQ(VideoA().decodeFrames.load(), 4);
  EXPECT_EQ(ledger.Outstanding(), 0u) << "the dropped frame's picture went back";
}

TEST_F(DecodeTest, ADependentPictureWithoutAKeyFrameQueuedIsDecodedAlone) {
  mgr->SetDirection(kBackward, 0);
  Push(VideoX(kA, 30, false, kBackward));
  Push(VideoX(kA, 20, false, kBackward));
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kA, 40, false, kBackward)), -kErrDecoderWaitKey);
  EXPECT_EQ(mgr->GetVideoQueuedCount(kA), 2u) << "no group was taken";
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kA, 50, true, kBackward)), 50) << "a key frame needs nothing before it";
  EXPECT_EQ(VideoA().decodeFrames.load(), 1);
}

// A group whose codec type no plug-in takes: the stream's decoder never
// holds that type, so every later sample of the group finds it "set up for
// another type" and the group's pictures are dropped while that sample asks
// for one. Each sample then gives no picture, and nothing is left behind.
TEST_F(DecodeTest, AGroupNoPluginDecodesGivesNoPictureAndLeavesNothingBehind) {
  mgr->SetDirection(kBackward, 0);
  for (int64_t t : {30, 20}) Push(VideoSample(kA, t, false, kBackward).Codec(ScriptedCodecFixture::kTypeNone));
  Push(VideoSample(kA, 10, true, kBackward).Codec(ScriptedCodecFixture::kTypeNone));
  EXPECT_EQ(PlayOut(*mgr), (std::vector<Delivered>{{30, kErrNoOutput, -1}, {20, kErrNoOutput, -1}, {10, kErrNoOutput, -1}}));
  EXPECT_EQ(VideoA().decodeFrames.load(), 0);
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

TEST_F(DecodeTest, APictureNotInTheCacheDropsTheCacheAndPrimesAgain) {
  mgr->SetDirection(kBackward, 0);
  PushBackwardGroups(*mgr, {4}, 10);
  Stream* s = nullptr;
  ASSERT_EQ(mgr->PopStream(s), kOk);  // P40
  Stream* picture = nullptr;
  ASSERT_EQ(mgr->Decode(s, picture), kOk);
  ledger.Release(picture);
  ledger.Release(s);
  ASSERT_EQ(VideoA().decodeFrames.load(), 4);
  // A sample the cache holds no picture for (a different time) finds the
  // group behind it again: the stale pictures go, the group is decoded anew.
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kA, 35, false, kBackward)), 35);
  EXPECT_EQ(VideoA().decodeFrames.load(), 8);
  EXPECT_EQ(PlayOut(*mgr), (std::vector<Delivered>{{30, 0, 30}, {20, 0, 20}, {10, 0, 10}}));
  EXPECT_EQ(VideoA().decodeFrames.load(), 8);
}

// Whatever empties, moves or changes the queue or the decoder gives the
// pictures decoded ahead back at once, and no later decode sees one.
struct InvalidateCase {
  const char* name;
  std::function<void(DecodeTest&, MultipleStreamMgr&)> act;
  uint64_t outstandingAfter;  // records still out: queued samples only
};
void PrintTo(const InvalidateCase& c, std::ostream* os) { *os << c.name; }

class CacheInvalidation : public DecodeTest, public ::testing::WithParamInterface<InvalidateCase> {};

TEST_P(CacheInvalidation, ReleasesThePicturesDecodedAhead) {
  mgr->SetDirection(kBackward, 0);
  PushBackwardGroups(*mgr, {4}, 10);  // P40 P30 P20 K10
  Stream* s = nullptr;
  ASSERT_EQ(mgr->PopStream(s), kOk);
  Stream* picture = nullptr;
  ASSERT_EQ(mgr->Decode(s, picture), kOk);
  ledger.Release(picture);
  ledger.Release(s);
  ASSERT_EQ(ledger.Outstanding(), 6u) << "three queued samples and their three pictures";

  GetParam().act(*this, *mgr);
  EXPECT_EQ(ledger.Outstanding(), GetParam().outstandingAfter);
  if (mgr) {
    for (const Delivered& d : PlayOut(*mgr)) {
      if (d.result == kOk) { EXPECT_EQ(d.marker, d.time) << "a picture of another sample"; }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CacheInvalidation,
    ::testing::Values(
        InvalidateCase{"ClearStream", [](DecodeTest&, MultipleStreamMgr& m) { m.ClearStream(kA); }, 0},
        InvalidateCase{"ClearAll", [](DecodeTest&, MultipleStreamMgr& m) { m.ClearAll(); }, 0},
        InvalidateCase{"RemoveStream", [](DecodeTest&, MultipleStreamMgr& m) { m.RemoveStream(kA); }, 0},
        InvalidateCase{"DropThroughNothing", [](DecodeTest&, MultipleStreamMgr& m) { m.DropThrough(kA, 5); }, 3},
        InvalidateCase{"DiscardHeadGop", [](DecodeTest&, MultipleStreamMgr& m) { m.DiscardHeadGop(kA); }, 1},
        InvalidateCase{"DirectionChange", [](DecodeTest&, MultipleStreamMgr& m) { m.SetDirection(kForward, 0); }, 3},
        InvalidateCase{"CodecChange",
                       [](DecodeTest& t, MultipleStreamMgr& m) {
                         EXPECT_EQ(t.DecodeOwn(m, VideoSample(kA, 45, true, kBackward).Codec(kTypeY)), 45);
                       },
                       3},
        InvalidateCase{"AdoptedAway",
                       [](DecodeTest& t, MultipleStreamMgr& m) {
                         MultipleStreamMgr other;
                         t.Configure(other);
                         other.AdoptStreams(m, {kA});
                       },
                       0},
        InvalidateCase{"Destruction", [](DecodeTest& t, MultipleStreamMgr&) { t.DestroyManager(); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A group out of its queue while the queue is flushed or replaced

struct FlushCase {
  const char* name;
  // Runs on another thread while the group is out. Its decoder part waits
  // until the decode is done; its queue part is over once flushed() holds.
  std::function<void(MultipleStreamMgr&)> flush;
  std::function<bool(MultipleStreamMgr&)> flushed;
  bool pushNew;                       // then a new sample comes, before the group returns
  std::vector<int64_t> expectedLeft;  // what the stream serves afterwards
};
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class FlushWhileGroupIsOut : public DecodeTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FlushWhileGroupIsOut, StaleSamplesGoBackToTheAllocatorNotIntoTheQueue) {
  const FlushCase& c = GetParam();
  HookAllocator hooks(ledger);
  mgr->SetStreamAllocator(&hooks);
  mgr->SetDirection(kBackward, 0);
  PushBackwardGroups(*mgr, {4, 2}, 100);  // P130 P120 P110 K100 | P10 K0
  Stream* s = nullptr;
  ASSERT_EQ(mgr->PopStream(s), kOk);
  ASSERT_EQ(int64_t(s->time), 130);

  std::thread flusher;
  hooks.countdown = 1;  // while the group's first picture is being decoded
  hooks.hook = [&] {
    EXPECT_EQ(mgr->GetVideoQueuedCount(kA), 2u) << "the group is out of its queue";
    flusher = std::thread([&] { c.flush(*mgr); });
    EXPECT_TRUE(WaitFor([&] { return c.flushed(*mgr); }));
    if (c.pushNew) Push(*mgr, VideoX(kA, 500, true, kBackward));
  };
  Stream* picture = nullptr;
  EXPECT_EQ(mgr->Decode(s, picture), kOk);
  flusher.join();
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(ScriptedCodecFixture::MarkerOf(*picture), 130u);
  ledger.Release(picture);
  ledger.Release(s);

  std::vector<int64_t> left;
  for (const Delivered& d : PlayOut(*mgr)) {
    left.push_back(d.time);
    EXPECT_EQ(d.marker, d.time);
  }
  EXPECT_EQ(left, c.expectedLeft);
  ExpectTotalsConsistent(*mgr);
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

bool NoVideoQueuedForA(MultipleStreamMgr& m) { return m.GetVideoQueuedCount(kA) == 0; }
bool NoStreams(MultipleStreamMgr& m) { return m.GetStreamCount() == 0; }

INSTANTIATE_TEST_SUITE_P(
    Flushes, FlushWhileGroupIsOut,
    ::testing::Values(
        FlushCase{"ClearStream", [](MultipleStreamMgr& m) { m.ClearStream(kA); }, NoVideoQueuedForA, false, {}},
        FlushCase{"ClearStreamThenNewSamples", [](MultipleStreamMgr& m) { m.ClearStream(kA); }, NoVideoQueuedForA,
                  true, {500}},
        FlushCase{"ClearAll", [](MultipleStreamMgr& m) { m.ClearAll(); }, NoStreams, false, {}},
        FlushCase{"ReplacedByANewQueue", [](MultipleStreamMgr& m) { m.RemoveStream(kA); }, NoStreams, true, {500}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecodeTest, APopWhileTheGroupIsOutWaitsAndTheStreamIsServedAfterwards) {
  HookAllocator hooks(ledger);
  mgr->SetStreamAllocator(&hooks);
  mgr->SetDirection(kBackward, 0);
  PushBackwardGroups(*mgr, {4}, 10);
  Stream* s = nullptr;
  ASSERT_EQ(mgr->PopStream(s), kOk);
  hooks.countdown = 1;
  hooks.hook = [&] {
    // Another thread finds the stream's entry while its queue is empty: the
    // queue cannot start yet, and its entry stays.
    std::thread([&] {
      Stream* out = nullptr;
      EXPECT_EQ(mgr->PopStream(out), kErrBackwardNotReady);
      EXPECT_EQ(out, nullptr);
    }).join();
  };
  Stream* picture = nullptr;
  EXPECT_EQ(mgr->Decode(s, picture), kOk);
  ledger.Release(picture);
  ledger.Release(s);
  EXPECT_EQ(PlayOut(*mgr), (std::vector<Delivered>{{30, 0, 30}, {20, 0, 20}, {10, 0, 10}}));
}

// ---------------------------------------------------------------------------
// Decoders moved between managers

class AdoptDecoders : public DecodeTest {
 protected:
  void SetUp() override {
    DecodeTest::SetUp();
    source = std::make_unique<MultipleStreamMgr>();
    Configure(*source);
  }
  void TearDown() override {
    source.reset();
    DecodeTest::TearDown();
  }
  std::unique_ptr<MultipleStreamMgr> source;
};

// A dependent picture with no group queued is decoded on its own (here by a
// decoder that came with its key frame from a manager playing forward), and
// like every decode without the queues held: another thread pushes while the
// decoder works.
TEST_F(AdoptDecoders, ADependentPictureDecodedAloneLeavesTheQueuesFree) {
  HookAllocator hooks(ledger);  // the moved decoder allocates through its first manager's allocator
  source->SetStreamAllocator(&hooks);
  mgr->SetStreamAllocator(&hooks);
  ASSERT_EQ(DecodeOwn(*source, VideoX(kA, 10, true)), 10);
  mgr->SetDirection(kBackward, 0);
  mgr->AdoptStreams(*source, {kA});
  std::atomic<bool> pushed{false};
  std::thread pusher;
  hooks.countdown = 1;
  hooks.hook = [&] {
    // Inside the decode (its picture's record is being allocated).
    pusher = std::thread([&] {
      EXPECT_EQ(mgr->PushStream(VideoX(kB, 30, true, kBackward).Build(ledger), 0), kOk);
      pushed = true;
    });
    EXPECT_TRUE(WaitFor([&] { return pushed.load(); }, std::chrono::milliseconds(2000)))
        << "the push waited for the decode";
  };
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kA, 20, false, kBackward)), 20);
  ASSERT_TRUE(pusher.joinable());
  pusher.join();
  EXPECT_EQ(mgr->GetVideoQueuedCount(kB), 1u);
  mgr.reset();  // the decoder and the queued sample go back while hooks still lives
  source.reset();
}

TEST_F(AdoptDecoders, AMovedDecoderKeepsItsStateAndOutlivesItsSourceManager) {
  EXPECT_EQ(DecodeOwn(*source, VideoX(kA, 10, true)), 10);
  mgr->AdoptStreams(*source, {kA});
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kA, 20, false)), 20) << "no key frame needed: the decoder came along";
  source.reset();  // its loader must stay while the moved decoder lives
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kA, 30, false)), 30);
  EXPECT_EQ(VideoA().created.load(), 1);
  EXPECT_EQ(DecodeOwn(*mgr, VideoSample(kA, 40, true).Codec(kTypeY)), 40) << "a new codec type, from the receiver's loader";
  EXPECT_EQ(Live(S::kVideoA), 0);
  EXPECT_EQ(Live(S::kVideoB), 1);
}

TEST_F(AdoptDecoders, TheReceiverKeepsItsOwnDecoderAndTheMovedOneIsDestroyed) {
  EXPECT_EQ(DecodeOwn(*source, VideoX(kA, 10, true)), 10);
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kA, 10, true)), 10);
  EXPECT_EQ(control->liveInstances.load(), 2);
  mgr->AdoptStreams(*source, {kA});
  EXPECT_EQ(control->liveInstances.load(), 1);
  EXPECT_EQ(VideoA().shutdowns.load(), 1);
  EXPECT_EQ(DecodeOwn(*mgr, VideoX(kA, 20, false)), 20);
  EXPECT_EQ(DecodeOwn(*source, VideoX(kA, 20, false)), -kErrDecoderWaitKey) << "the source starts over";
}

}  // namespace
}  // namespace Tamrel::Test
