// The FFmpeg codec module as the plug-in loader sees it: which classes it
// registers, what each accepts and which picture formats it can write.
#include <gtest/gtest.h>

#include "CodecTypes.h"
#include "PixelFormat.h"
#include "PluginHarness.h"
#include "StreamBuilder.h"

namespace Tamrel::Test {
namespace {

// What one registered class is expected to be: its id, the one codec type it takes and whether it
// decodes video or sound.
struct ClassCase {
  const char* name;
  Guid classId;
  Guid codecType;
  int32_t kind;
};
// Test names and failure messages show the case by its name.
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

// The expected content of the module. Its size is compared with the loader's plug-in count, so a
// class added to the module needs a row here too.
const ClassCase kClasses[] = {
    {"H264", kFfmpegH264DecoderClassId, kCodecTypeH264, kDecoderKindVideo},
    {"Hevc", kFfmpegHevcDecoderClassId, kCodecTypeHevc, kDecoderKindVideo},
    {"Mjpeg", kFfmpegMjpegDecoderClassId, kCodecTypeMjpeg, kDecoderKindVideo},
    {"Mpeg4Video", kFfmpegMpeg4VideoDecoderClassId, kCodecTypeMpeg4Video, kDecoderKindVideo},
    {"G711MuLaw", kFfmpegG711MuLawDecoderClassId, kCodecTypeG711MuLaw, kDecoderKindAudio},
    {"G711ALaw", kFfmpegG711ALawDecoderClassId, kCodecTypeG711ALaw, kDecoderKindAudio},
    {"Aac", kFfmpegAacDecoderClassId, kCodecTypeAac, kDecoderKindAudio},
};

class FfmpegModuleTest : public ::testing::TestWithParam<ClassCase> {
 protected:
  PluginHarness harness;
};

// Comparing the count finds extra classes as well as missing ones, and an id that is not in the
// table must give null instead of an instance.
TEST(FfmpegModule, RegistersOneClassPerCodecType) {
  PluginHarness harness;
  ASSERT_TRUE(harness.Loaded());
  EXPECT_EQ(harness.Loader().GetPluginCount(), std::size(kClasses));
  EXPECT_EQ(harness.New(StreamBuilder::MakeGuid(77)), nullptr);
}

// After a successful Probe, exactly one of the two decoder views may be non-null, the one that
// matches the row's kind.
TEST_P(FfmpegModuleTest, InstanceIsACodecOfItsKindOnly) {
  const ClassCase& c = GetParam();
  ASSERT_TRUE(harness.Loaded());
  PluginPtr plugin = harness.New(c.classId);
  ASSERT_NE(plugin, nullptr);
  Codec* codec = plugin->AsCodec();
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->Probe(c.codecType, c.kind), 0);
  EXPECT_EQ(codec->GetError(), 0);
  EXPECT_EQ(codec->AsVideoDecoder() != nullptr, c.kind == kDecoderKindVideo);
  EXPECT_EQ(codec->AsAudioDecoder() != nullptr, c.kind == kDecoderKindAudio);
}

// Each class accepts exactly its own codec type, as its own kind.
TEST_P(FfmpegModuleTest, AcceptsOnlyItsCodecTypeAndKind) {
  const ClassCase& c = GetParam();
  PluginPtr plugin = harness.New(c.classId);
  ASSERT_NE(plugin, nullptr);
  Codec* codec = plugin->AsCodec();
  for (const ClassCase& other : kClasses) {
    // Kind 0 is neither video nor audio and must be refused even with the right codec type. The
    // casts give the braced list a single element type, which the loop needs to deduce it.
    for (int32_t kind : {int32_t(kDecoderKindVideo), int32_t(kDecoderKindAudio), int32_t(0)}) {
      const bool expected = other.codecType == c.codecType && kind == c.kind;
      EXPECT_EQ(codec->Accepts(other.codecType, kind) != 0, expected)
          << c.name << " asked for " << other.name << " as kind " << kind;
    }
  }
  // A default-constructed Guid must not pass for a codec type, even with the right kind.
  EXPECT_EQ(codec->Accepts(Guid(), c.kind), 0);
}

// Runs both parameterized tests once per row; the row's name becomes the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Classes, FfmpegModuleTest, ::testing::ValuesIn(kClasses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FfmpegModule, VideoDecodersSupportExactlyThePixelFormatCodes) {
  PluginHarness harness;
  struct FormatCase {
    uint32_t code;
    bool supported;
  };
  // The rows marked false hold codes that must be refused, including 0 and the largest 32-bit
  // value.
  const FormatCase formats[] = {
      {kPixelFormatI420, true},   {kPixelFormatYV12, true},   {kPixelFormatNV12, true},
      {kPixelFormatYUY2, true},   {kPixelFormatUYVY, true},   {kPixelFormatYUV24, true},
      {kPixelFormatGray8, true},  {kPixelFormatRGB565, true}, {kPixelFormatRGB555, true},
      {kPixelFormatRGB24, true},  {kPixelFormatBGRA, true},   {0, false},
      {0x100000, false},          {0x100007, false},          {0x200000, false},
      {0x200006, false},          {0x300001, false},          {0xFFFFFFFF, false},
  };
  for (const ClassCase& c : kClasses) {
    // Audio classes have no video view, so the null check below would fail for them.
    if (c.kind != kDecoderKindVideo) continue;
    // Lives for one turn of the loop, so each instance is shut down before the next is made and
    // before the harness goes.
    PluginPtr plugin = harness.New(c.classId);
    VideoDecoder* decoder = PluginHarness::AsVideo(plugin);
    ASSERT_NE(decoder, nullptr) << c.name;
    for (const FormatCase& f : formats)
      EXPECT_EQ(decoder->SupportsFormat(f.code) != 0, f.supported) << c.name << " format " << std::hex << f.code;
  }
}

}  // namespace
}  // namespace Tamrel::Test
