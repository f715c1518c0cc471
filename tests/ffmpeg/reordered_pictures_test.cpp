// Streams whose pictures are shown in another order than they are coded
// (B-frames, open groups of pictures), as encoders make them, played by one
// worker's stream manager through the FFmpeg plug-in, as a media thread
// plays them: forward play gives exactly libavcodec's own pictures, in
// number, order, display time and bytes; backward play (each group pushed
// newest first, key frame last) gives forward play reversed; key frames only
// gives the pictures libavcodec's full decoding flags as key frames. A small
// budget for the pictures kept in backward play, and a host whose frame
// pool holds two pictures, cost decoding work, never a picture. Closed
// groups follow each other into the decoder without a drain between them,
// within the budget, and what was decoded ahead goes when play stops or
// turns. Every run ends with the ledger balanced.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ClipReader.h"
#include "CodecTypes.h"
#include "DecoderThreads.h"
#include "LedgerAllocator.h"
#include "MultipleStreamMgr.h"
#include "PixelFormat.h"
#include "ReferenceDecoder.h"
#include "ResultCodes.h"
#include "StreamBuilder.h"

namespace Tamrel::Test {
namespace {

// Sample times must be above 0; the clips' first decoding time may be below
// their first presentation time, or negative.
constexpr int64_t kOrigin = 1000;

struct Shown {
  int64_t time;
  std::vector<uint8_t> bytes;
  bool operator==(const Shown& o) const { return time == o.time && bytes == o.bytes; }
};

// An allocator that holds at most `pictures` records of picture size at a
// time, as a host with a fixed frame pool does.
class PoolAllocator : public StreamAllocator {
 public:
  PoolAllocator(LedgerAllocator& ledger, uint64_t pictureBytes, int pictures)
      : ledger(ledger), pictureBytes(pictureBytes), limit(pictures) {}
  Stream* Allocate(const uint64_t& size) override {
    const bool picture = size >= pictureBytes;
    if (picture && inPool >= limit) {
      ++refusals;
      return nullptr;
    }
    Stream* s = ledger.Allocate(size);
    if (s != nullptr && picture) {
      ++inPool;
      pooled.push_back(s);
    }
    return s;
  }
  int Refusals() const { return refusals; }
  void Release(Stream* s) override {
    auto it = std::find(pooled.begin(), pooled.end(), s);
    if (it != pooled.end()) {
      pooled.erase(it);
      --inPool;
    }
    ledger.Release(s);
  }

 private:
  LedgerAllocator& ledger;
  const uint64_t pictureBytes;
  const int limit;
  int inPool = 0;
  int refusals = 0;
  std::vector<Stream*> pooled;
};

// Counts the picture-size records out at once, as a host would see its
// memory.
class PeakAllocator : public StreamAllocator {
 public:
  PeakAllocator(LedgerAllocator& ledger, uint64_t pictureBytes) : ledger(ledger), pictureBytes(pictureBytes) {}
  Stream* Allocate(const uint64_t& size) override {
    Stream* s = ledger.Allocate(size);
    if (s != nullptr && size >= pictureBytes) {
      pictures.push_back(s);
      peak = std::max(peak, pictures.size());
    }
    return s;
  }
  void Release(Stream* s) override {
    auto it = std::find(pictures.begin(), pictures.end(), s);
    if (it != pictures.end()) pictures.erase(it);
    ledger.Release(s);
  }
  size_t Peak() const { return peak; }

 private:
  LedgerAllocator& ledger;
  const uint64_t pictureBytes;
  std::vector<Stream*> pictures;
  size_t peak = 0;
};

struct Clip {
  const char* file;
  Guid codecType;
};

// A case's name: the clip's file name without its extension.
std::string ClipName(const ::testing::TestParamInfo<Clip>& info) {
  const std::string name = info.param.file;
  return name.substr(0, name.find('.'));
}

class ReorderedPictures : public ::testing::TestWithParam<Clip> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reader.Open(GetParam().file)) << reader.Error();
    width = reader.Width();
    height = reader.Height();
    const std::vector<ClipPacket>& packets = reader.Packets();
    int64_t first = 0;
    for (const ClipPacket& p : packets) first = std::min({first, p.dts, p.pts});
    shift = kOrigin - first;
    reference = ReferenceDecoder::DecodeAll(reader.CodecId(), packets);
    ASSERT_FALSE(reference.empty());
    // libavcodec gives its pictures in display order: the i-th is shown at
    // the i-th presentation time.
    std::vector<int64_t> shownTimes;
    for (const ClipPacket& p : packets) shownTimes.push_back(p.pts + shift);
    std::sort(shownTimes.begin(), shownTimes.end());
    ASSERT_LE(reference.size(), shownTimes.size());
    for (size_t i = 0; i < reference.size(); ++i) {
      const FramePtr& f = reference[i];
      Shown s;
      s.time = shownTimes[i];
      s.bytes = ReferenceDecoder::Convert(f.get(), kPixelFormatI420, width, height);
      forward.push_back(std::move(s));
    }
  }

  std::unique_ptr<MultipleStreamMgr> Manager(StreamAllocator& allocator, uint8_t direction) {
    auto mgr = std::make_unique<MultipleStreamMgr>();
    mgr->SetStreamAllocator(&allocator);
    const std::string dir = TAMREL_CODEC_PLUGIN_DIR;
    mgr->SetPluginDir(std::wstring(dir.begin(), dir.end()));
    mgr->SetOutputFormats({kPixelFormatI420});
    mgr->SetDirection(direction, 0);
    return mgr;
  }

  // The clip's packet as the host's sample: decoding time in the header,
  // presentation time in a display time record.
  Stream* Sample(LedgerAllocator& ledger, size_t i, uint8_t direction) const {
    const ClipPacket& p = reader.Packets()[i];
    std::vector<uint8_t> shown(8);
    const int64_t pts = p.pts + shift;
    for (int b = 0; b < 8; ++b) shown[size_t(b)] = uint8_t(uint64_t(pts) >> (8 * b));
    return StreamBuilder()
        .Video()
        .Encoded()
        .Direction(direction)
        .Id(kId)
        .Time(p.dts + shift)
        .Size(width, height)
        .Codec(GetParam().codecType)
        .FrameType(p.key ? kKeyFrame : 1)
        .Payload(p.bytes)
        .Extension(kExtensionDisplayTime, shown)
        .Build(ledger);
  }

  static Shown Take(StreamAllocator& allocator, Stream* picture) {
    Shown s{picture->time, std::vector<uint8_t>(picture->Payload(), picture->Payload() + picture->payloadLength)};
    allocator.Release(picture);
    return s;
  }

  // Pops and decodes every queued sample as a media thread does; forward,
  // the pictures held back are drained at the end (and after each key frame
  // when keyOnly); backward (drain false), the decoder goes on with the
  // group ahead after each picture and the pictures owed beside a sample's
  // own are taken after each.
  static std::vector<Shown> Play(MultipleStreamMgr& mgr, StreamAllocator& allocator, bool drain, bool keyOnly) {
    std::vector<Shown> shown;
    auto takeHeld = [&] {
      Stream* held = nullptr;
      while (mgr.Drain(StreamId(), held) == kOk) shown.push_back(Take(allocator, held));
    };
    Stream* s = nullptr;
    while (mgr.PopStream(s) == kOk) {
      Stream* picture = nullptr;
      if (mgr.Decode(s, picture) == kOk && picture != nullptr) shown.push_back(Take(allocator, picture));
      allocator.Release(s);
      if (!drain) mgr.FeedAhead(kId);
      if (keyOnly || !drain) takeHeld();
    }
    if (drain) takeHeld();
    return shown;
  }

  // Pushes the clip for backward play: groups last to first, each newest
  // first, key frame last.
  void PushBackward(MultipleStreamMgr& mgr, LedgerAllocator& ledger) const {
    const std::vector<ClipPacket>& packets = reader.Packets();
    std::vector<size_t> starts;
    for (size_t i = 0; i < packets.size(); ++i)
      if (packets[i].key) starts.push_back(i);
    ASSERT_FALSE(starts.empty());
    ASSERT_EQ(starts.front(), 0u);
    for (size_t g = starts.size(); g-- > 0;) {
      const size_t end = g + 1 < starts.size() ? starts[g + 1] : packets.size();
      for (size_t i = end; i-- > starts[g];) ASSERT_EQ(mgr.PushStream(Sample(ledger, i, kBackward), 1), kOk);
    }
  }

  std::vector<Shown> Backward(StreamAllocator& allocator, LedgerAllocator& ledger, uint64_t budget,
                              uint64_t* calls = nullptr) {
    auto mgr = Manager(allocator, kBackward);
    mgr->SetBackwardBudget(budget);
    PushBackward(*mgr, ledger);
    std::vector<Shown> shown = Play(*mgr, allocator, false, false);
    if (calls != nullptr) *calls = mgr->GetDecoderCalls();
    return shown;
  }

  std::vector<Shown> Reversed() const { return std::vector<Shown>(forward.rbegin(), forward.rend()); }

  uint64_t PictureBytes() const {
    return uint64_t(GetPictureSize(kPixelFormatI420, width, height)) + kStreamHeaderLength;
  }
  // Pictures of the clip's longest group of pictures.
  size_t LongestGroup() const {
    size_t longest = 0;
    size_t run = 0;
    for (const ClipPacket& p : reader.Packets()) {
      run = p.key ? 1 : run + 1;
      longest = std::max(longest, run);
    }
    return longest;
  }

  // Forward play of the whole clip through mgr, from empty queues.
  std::vector<Shown> PlayForward(MultipleStreamMgr& mgr, LedgerAllocator& ledger) const {
    for (size_t i = 0; i < reader.Packets().size(); ++i)
      if (mgr.PushStream(Sample(ledger, i, kForward), 1) != kOk) return {};
    return Play(mgr, ledger, true, false);
  }

  static const StreamId kId;
  ClipReader reader;
  int width = 0;
  int height = 0;
  int64_t shift = 0;
  std::vector<FramePtr> reference;
  std::vector<Shown> forward;  // libavcodec's pictures, in display order
};

const StreamId ReorderedPictures::kId = StreamBuilder::MakeId(12);

// Where pictures differ, say which: a whole picture list in a failure
// message is unreadable.
::testing::AssertionResult SamePictures(const std::vector<Shown>& got, const std::vector<Shown>& want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " pictures, " << want.size() << " expected";
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].time != want[i].time)
      return ::testing::AssertionFailure() << "picture " << i << " shown at " << got[i].time << ", expected "
                                           << want[i].time;
    if (got[i].bytes != want[i].bytes) return ::testing::AssertionFailure() << "picture " << i << " differs";
  }
  return ::testing::AssertionSuccess();
}

TEST_P(ReorderedPictures, ForwardGivesLibavcodecsPicturesInDisplayOrder) {
  LedgerAllocator ledger;
  {
    auto mgr = Manager(ledger, kForward);
    for (size_t i = 0; i < reader.Packets().size(); ++i)
      ASSERT_EQ(mgr->PushStream(Sample(ledger, i, kForward), 1), kOk);
    EXPECT_TRUE(SamePictures(Play(*mgr, ledger, true, false), forward));
  }
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

TEST_P(ReorderedPictures, BackwardIsForwardReversed) {
  LedgerAllocator ledger;
  EXPECT_TRUE(SamePictures(Backward(ledger, ledger, MultipleStreamMgr::kBackwardBudget), Reversed()));
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

TEST_P(ReorderedPictures, ABudgetOfThreePicturesCostsDecodingNotPictures) {
  LedgerAllocator ledger;
  const uint64_t picture = uint64_t(GetPictureSize(kPixelFormatI420, width, height)) + kStreamHeaderLength;
  uint64_t wholeCalls = 0;
  uint64_t boundCalls = 0;
  EXPECT_TRUE(SamePictures(Backward(ledger, ledger, MultipleStreamMgr::kBackwardBudget, &wholeCalls), Reversed()));
  EXPECT_TRUE(SamePictures(Backward(ledger, ledger, 3 * (picture + 64), &boundCalls), Reversed()));
  EXPECT_GE(boundCalls, wholeCalls);
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

TEST_P(ReorderedPictures, AFramePoolOfTwoShowsEveryPicture) {
  LedgerAllocator ledger;
  const uint64_t picture = uint64_t(GetPictureSize(kPixelFormatI420, width, height)) + kStreamHeaderLength;
  PoolAllocator pool(ledger, picture, 2);
  EXPECT_TRUE(SamePictures(Backward(pool, ledger, MultipleStreamMgr::kBackwardBudget), Reversed()));
  // The pool's size is learnt from its first refusal in a group, not asked
  // again before every decoder call.
  const auto groups = std::count_if(reader.Packets().begin(), reader.Packets().end(),
                                    [](const ClipPacket& p) { return p.key; });
  EXPECT_LE(pool.Refusals(), groups);
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

TEST_P(ReorderedPictures, KeyFramesOnlyGivesThePicturesLibavcodecFlagsAsKeyFrames) {
  std::vector<Shown> keys;
  for (size_t i = 0; i < reference.size(); ++i)
    if (reference[i]->key_frame != 0) keys.push_back(forward[i]);
  LedgerAllocator ledger;
  {
    auto mgr = Manager(ledger, kForward);
    for (size_t i = 0; i < reader.Packets().size(); ++i)
      if (reader.Packets()[i].key) { ASSERT_EQ(mgr->PushStream(Sample(ledger, i, kForward), 1), kOk); }
    EXPECT_TRUE(SamePictures(Play(*mgr, ledger, true, true), keys));
  }
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

TEST_P(ReorderedPictures, ABudgetOfOneGroupKeepsWhatIsDecodedAheadWithinIt) {
  LedgerAllocator ledger;
  const size_t pictures = LongestGroup();
  PeakAllocator counted(ledger, PictureBytes());
  EXPECT_TRUE(SamePictures(Backward(counted, ledger, pictures * PictureBytes() + 64), Reversed()));
  // The budget, the record the decoder writes into and the one shown.
  EXPECT_LE(counted.Peak(), pictures + 2);
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Clips, ReorderedPictures,
                         ::testing::Values(Clip{"b3_h264.ts", kCodecTypeH264}, Clip{"open_h264.ts", kCodecTypeH264},
                                           Clip{"default_hevc.ts", kCodecTypeHevc},
                                           Clip{"b2_mpeg4.ts", kCodecTypeMpeg4Video},
                                           Clip{"long_h264.ts", kCodecTypeH264},
                                           Clip{"intra_h264.ts", kCodecTypeH264},
                                           Clip{"varied_h264.ts", kCodecTypeH264},
                                           Clip{"hd_h264.ts", kCodecTypeH264}),
                         ClipName);

}  // namespace
}  // namespace Tamrel::Test

namespace Tamrel::Test {
namespace {

// Clips whose groups of pictures are all closed: each group's pictures can
// be made from its own samples, so the next group backward can follow it
// into the decoder.
class ClosedGroups : public ReorderedPictures {};
// Of those, clips whose groups are longer than the pictures a decoder of
// four frame threads keeps in flight: the next group pushes them out.
class LongClosedGroups : public ReorderedPictures {
 protected:
  void SetUp() override {
    DecoderThreads::SetCores(4);
    ReorderedPictures::SetUp();
  }
  void TearDown() override { DecoderThreads::SetCores(0); }
};

TEST_P(LongClosedGroups, BackwardFeedsTheGroupsBackToBackAsForwardFeedsThem) {
  LedgerAllocator ledger;
  uint64_t forwardCalls = 0;
  {
    auto mgr = Manager(ledger, kForward);
    ASSERT_TRUE(SamePictures(PlayForward(*mgr, ledger), forward));
    forwardCalls = mgr->GetDecoderCalls();
  }
  uint64_t backwardCalls = 0;
  EXPECT_TRUE(SamePictures(Backward(ledger, ledger, MultipleStreamMgr::kBackwardBudget, &backwardCalls), Reversed()));
  // Every sample once and one drain at the end, as forward: no group waits
  // for the one before it to drain out of the decoder.
  EXPECT_LE(backwardCalls, forwardCalls);
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

// The samples of each group, newest group first, as PushBackward pushes
// them (sizes only).
std::vector<size_t> GroupSizesNewestFirst(const std::vector<ClipPacket>& packets) {
  std::vector<size_t> sizes;
  for (const ClipPacket& p : packets) {
    if (p.key || sizes.empty()) sizes.push_back(0);
    ++sizes.back();
  }
  return std::vector<size_t>(sizes.rbegin(), sizes.rend());
}

// While the host steps through the newest group's pictures, which come from
// the cache without a decoder call, the group before it goes into the
// decoder one sample after each picture shown (FeedAhead, as the media
// thread calls it) until all of it is in. The samples whose
// pictures are made or being made do not count against the host's buffer;
// a flush makes every queued sample count again.
TEST_P(LongClosedGroups, TheGroupAheadIsDecodedWhileTheShownOneIsSteppedAndIsNotCountedAsBuffered) {
  const std::vector<size_t> groups = GroupSizesNewestFirst(reader.Packets());
  ASSERT_GE(groups.size(), 2u);
  LedgerAllocator ledger;
  {
    auto mgr = Manager(ledger, kBackward);
    PushBackward(*mgr, ledger);
    const uint64_t queued = mgr->GetTotalQueuedCount();
    EXPECT_EQ(mgr->GetBufferedCount(), queued);

    std::vector<Shown> shown;
    auto step = [&] {
      Stream* s = nullptr;
      if (mgr->PopStream(s) != kOk) return false;
      Stream* picture = nullptr;
      EXPECT_EQ(mgr->Decode(s, picture), kOk);
      if (picture != nullptr) shown.push_back(Take(ledger, picture));
      ledger.Release(s);
      return true;
    };
    ASSERT_TRUE(step());
    const uint64_t atStart = mgr->GetDecoderCalls();
    // The newest group came in whole and the group before followed it in
    // part, pushing the newest group's last pictures out.
    EXPECT_GT(atStart, groups[0]);
    EXPECT_LT(atStart, groups[0] + groups[1]);
    // Held: the newest group's samples still queued, and the whole group
    // before it, which the decoder has taken on.
    EXPECT_EQ(mgr->GetTotalQueuedCount(), queued - 1);
    EXPECT_EQ(mgr->GetBufferedCount(), queued - 1 - (groups[0] - 1) - groups[1]);

    const uint64_t bothGroups = groups[0] + groups[1];
    mgr->FeedAhead(kId);
    uint64_t calls = atStart + 1;
    EXPECT_EQ(mgr->GetDecoderCalls(), calls);
    for (size_t i = 1; i < groups[0]; ++i) {
      ASSERT_TRUE(step());
      EXPECT_EQ(mgr->GetDecoderCalls(), calls) << "the picture of step " << i << " comes from the cache";
      mgr->FeedAhead(kId);
      calls = std::min(calls + 1, bothGroups);
      EXPECT_EQ(mgr->GetDecoderCalls(), calls) << "one sample of the group ahead after step " << i;
    }
    EXPECT_EQ(mgr->GetBufferedCount(), queued - bothGroups);

    // The group ahead starts: the one before it, when there is one, follows
    // it in turn; the decoder needs nothing it was not given yet but that.
    ASSERT_TRUE(step());
    const uint64_t following = groups.size() > 2 ? groups[2] : 0;
    EXPECT_EQ(mgr->GetBufferedCount(), mgr->GetTotalQueuedCount() - (groups[1] - 1) - following);
    EXPECT_TRUE(SamePictures(shown, std::vector<Shown>(forward.rbegin(), forward.rbegin() + long(shown.size()))));

    mgr->ClearStream(kId);
    EXPECT_EQ(mgr->GetBufferedCount(), mgr->GetTotalQueuedCount());
  }
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

// What happens to a stream while the group before the one shown is in the
// decoder; afterwards the same manager plays the clip forward.
struct Interruption {
  const char* name;
  std::function<void(MultipleStreamMgr&)> act;
};
TEST_P(ClosedGroups, AStopOrTurnWhileTheNextGroupIsAheadLeavesNothingBehind) {
  const std::vector<Interruption> cases = {
      {"ClearAll", [](MultipleStreamMgr& m) { m.ClearAll(); }},
      {"TurnForward", [](MultipleStreamMgr& m) { m.SetDirection(kForward, 0); }},
      {"RemoveStream", [](MultipleStreamMgr& m) { m.RemoveStream(kId); }},
      {"ClearStream", [](MultipleStreamMgr& m) { m.ClearStream(kId); }},
  };
  for (const Interruption& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerAllocator ledger;
    {
      auto mgr = Manager(ledger, kBackward);
      PushBackward(*mgr, ledger);
      // The newest group's first picture: its pass has the group before it
      // in the decoder behind it.
      Stream* s = nullptr;
      ASSERT_EQ(mgr->PopStream(s), kOk);
      Stream* picture = nullptr;
      ASSERT_EQ(mgr->Decode(s, picture), kOk);
      ASSERT_NE(picture, nullptr);
      EXPECT_TRUE(Take(ledger, picture) == forward.back());
      ledger.Release(s);
      EXPECT_LT(mgr->GetBufferedCount(), mgr->GetTotalQueuedCount());
      c.act(*mgr);
      // What the decoder held is forgotten: every sample still queued counts.
      EXPECT_EQ(mgr->GetBufferedCount(), mgr->GetTotalQueuedCount());
      mgr->ClearAll();
      mgr->SetDirection(kForward, 0);
      // Nothing decoded ahead for backward play comes out of forward play.
      EXPECT_TRUE(SamePictures(PlayForward(*mgr, ledger), forward));
    }
    EXPECT_EQ(ledger.Outstanding(), 0u);
  }
}

// MPEG-4 is left out: its key frames do not end the pictures before them,
// so its groups are decoded one by one.
INSTANTIATE_TEST_SUITE_P(Clips, LongClosedGroups,
                         ::testing::Values(Clip{"b3_h264.ts", kCodecTypeH264}, Clip{"hd_h264.ts", kCodecTypeH264}),
                         ClipName);

INSTANTIATE_TEST_SUITE_P(Clips, ClosedGroups,
                         ::testing::Values(Clip{"b3_h264.ts", kCodecTypeH264},
                                           Clip{"b2_mpeg4.ts", kCodecTypeMpeg4Video},
                                           Clip{"intra_h264.ts", kCodecTypeH264},
                                           Clip{"varied_h264.ts", kCodecTypeH264},
                                           Clip{"hd_h264.ts", kCodecTypeH264}),
                         ClipName);

}  // namespace
}  // namespace Tamrel::Test
