// A stream's decoder reopened with fewer frame threads mid-stream, through
// the FFmpeg plug-in: the codec manager's decoder is opened alone on a
// machine of 8 cores, three more decoders then join it on its thread (its
// share falls to 2), and the stream goes on. A clip whose pictures after
// each key frame are all shown at or after it is reopened at a key frame and
// still gives exactly libavcodec's own pictures, in number, order, display
// time and bytes; the MPEG-4 clip, whose B-pictures after a key frame are
// shown before it (made from the group before), keeps its decoder and gives
// the same. (The x264 open-group and x265 clips, made from a still test
// picture, hold no such leading picture, so they are reopened.) The ledger
// is balanced after each.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ClipReader.h"
#include "CodecLoader.h"
#include "CodecMgr.h"
#include "CodecTypes.h"
#include "DecoderThreads.h"
#include "LedgerAllocator.h"
#include "PixelFormat.h"
#include "ReferenceDecoder.h"
#include "ResultCodes.h"
#include "StreamBuilder.h"

namespace Tamrel::Test {
namespace {

constexpr int64_t kOrigin = 1000;  // sample times above 0

struct ReopenClip {
  const char* file;
  Guid codecType;
  bool reopened;  // no leading pictures: the decoder is reopened
};

class DecoderReopenClips : public ::testing::TestWithParam<ReopenClip> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reader.Open(GetParam().file)) << reader.Error();
    const std::string dir = TAMREL_CODEC_PLUGIN_DIR;
    loader.reset(CreateCodecLoader(std::wstring(dir.begin(), dir.end())));
    ASSERT_NE(loader, nullptr);
    DecoderThreads::SetCores(8);
  }
  void TearDown() override {
    DecoderThreads::SetCores(0);
    EXPECT_EQ(DecoderThreads::Count(), 0);
  }

  Stream* Sample(LedgerAllocator& ledger, const ClipPacket& p, int64_t shift) const {
    std::vector<uint8_t> shown(8);
    for (int b = 0; b < 8; ++b) shown[size_t(b)] = uint8_t(uint64_t(p.pts + shift) >> (8 * b));
    return StreamBuilder().Video().Encoded().Direction(kForward).Id(StreamBuilder::MakeId(3)).Time(p.dts + shift)
        .Size(reader.Width(), reader.Height()).Codec(GetParam().codecType).FrameType(p.key ? kKeyFrame : 1)
        .Payload(p.bytes).Extension(kExtensionDisplayTime, shown).Build(ledger);
  }

  ClipReader reader;
  std::unique_ptr<PluginLoader> loader;
};

TEST_P(DecoderReopenClips, GivesLibavcodecsPicturesWhetherReopenedOrKept) {
  const std::vector<ClipPacket>& packets = reader.Packets();
  int64_t first = 0;
  for (const ClipPacket& p : packets) first = std::min({first, p.dts, p.pts});
  const int64_t shift = kOrigin - first;
  std::vector<int64_t> shownTimes;
  for (const ClipPacket& p : packets) shownTimes.push_back(p.pts + shift);
  std::sort(shownTimes.begin(), shownTimes.end());
  const std::vector<FramePtr> reference = ReferenceDecoder::DecodeAll(reader.CodecId(), packets);
  ASSERT_FALSE(reference.empty());

  LedgerAllocator ledger;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> got;
  {
    CodecMgr mgr;
    mgr.SetStreamAllocator(&ledger);
    mgr.SetPluginLoader(loader.get());
    mgr.SetOutputFormats({kPixelFormatI420});
    auto take = [&](Stream* picture) {
      got.emplace_back(int64_t(picture->time), std::vector<uint8_t>(picture->Payload(), picture->Payload() + picture->payloadLength));
      ledger.Release(picture);
    };
    bool joined = false;
    for (const ClipPacket& p : packets) {
      Stream* sample = Sample(ledger, p, shift);
      Stream* picture = nullptr;
      const int result = mgr.DecodeVideo(sample, picture);
      EXPECT_TRUE(result == kOk || result == kErrNoOutput) << result;
      if (result == kOk) take(picture);
      ledger.Release(sample);
      if (!joined) {
        EXPECT_EQ(mgr.GetDecoderThreads(), 8) << "alone on the machine";
        bool borrowing = false;
        for (int i = 0; i < 3; ++i) DecoderThreads::Join(false, borrowing);  // three more decoders on this thread
        joined = true;
      }
    }
    EXPECT_EQ(mgr.GetDecoderThreads(), GetParam().reopened ? 2 : 8);
    Stream* held = nullptr;
    while (mgr.DrainVideo(held) == kOk) take(held);
    for (int i = 0; i < 3; ++i) DecoderThreads::Leave(std::this_thread::get_id(), false);
  }
  ASSERT_EQ(got.size(), reference.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, shownTimes[i]) << "picture " << i;
    EXPECT_TRUE(got[i].second == ReferenceDecoder::Convert(reference[i].get(), kPixelFormatI420, reader.Width(),
                                                           reader.Height()))
        << "picture " << i << " differs";
  }
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Clips, DecoderReopenClips,
                         ::testing::Values(ReopenClip{"b3_h264.ts", kCodecTypeH264, true},
                                           ReopenClip{"open_h264.ts", kCodecTypeH264, true},
                                           ReopenClip{"default_hevc.ts", kCodecTypeHevc, true},
                                           ReopenClip{"long_h264.ts", kCodecTypeH264, false},
                                           ReopenClip{"b2_mpeg4.ts", kCodecTypeMpeg4Video, false}),
                         [](const ::testing::TestParamInfo<ReopenClip>& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace Tamrel::Test
