// The FFmpeg video decoders through the plug-in loader: pictures in every
// output format against libswscale's own conversion of the same decoded
// frame, scaling to a header size that differs from the stream's, held-back
// pictures, options, and the failures (bad arguments, too little room,
// corrupt samples) that must neither crash nor overrun the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <tuple>

#include "ClipReader.h"
#include "CodecTypes.h"
#include "PixelFormat.h"
#include "PluginHarness.h"
#include "ReferenceDecoder.h"
#include "ResultCodes.h"

namespace Tamrel::Test {
namespace {

struct VideoClip {
  const char* name;
  const char* file;
  Guid classId;
  Guid codecType;
};
// Test names and failure messages show the case by its name.
void PrintTo(const VideoClip& c, std::ostream* os) { *os << c.name; }

const VideoClip kH264 = {"H264", "h264.h264", kFfmpegH264DecoderClassId, kCodecTypeH264};
const VideoClip kHevc = {"Hevc", "hevc.hevc", kFfmpegHevcDecoderClassId, kCodecTypeHevc};
const VideoClip kMjpeg = {"Mjpeg", "mjpeg.mjpeg", kFfmpegMjpegDecoderClassId, kCodecTypeMjpeg};
const VideoClip kMpeg4 = {"Mpeg4Video", "mpeg4.m4v", kFfmpegMpeg4VideoDecoderClassId, kCodecTypeMpeg4Video};
const VideoClip kAllClips[] = {kH264, kHevc, kMjpeg, kMpeg4};

struct Format {
  uint32_t code;
  const char* name;
};
// Test names and failure messages show the case by its name.
void PrintTo(const Format& c, std::ostream* os) { *os << c.name; }
const Format kFormats[] = {
    {kPixelFormatI420, "I420"},     {kPixelFormatYV12, "YV12"},     {kPixelFormatNV12, "NV12"},
    {kPixelFormatYUY2, "YUY2"},     {kPixelFormatUYVY, "UYVY"},     {kPixelFormatYUV24, "YUV24"},
    {kPixelFormatGray8, "GRAY8"},   {kPixelFormatRGB565, "RGB565"}, {kPixelFormatRGB555, "RGB555"},
    {kPixelFormatRGB24, "RGB24"},   {kPixelFormatBGRA, "BGRA"},
};

// Index of the first differing byte, or -1.
long FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return long(std::min(a.size(), b.size()));
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return long(i);
  return -1;
}

// A clip, its reference frames and a decoder instance of its class.
class ClipFixture {
 public:
  void Load(const VideoClip& c) {
    clip = c;
    ASSERT_TRUE(harness.Loaded());
    ASSERT_TRUE(reader.Open(clip.file)) << reader.Error();
    reference = ReferenceDecoder::DecodeAll(reader.CodecId(), reader.Packets());
    ASSERT_FALSE(reference.empty());
    plugin = harness.New(clip.classId);
    decoder = PluginHarness::AsVideo(plugin);
    ASSERT_NE(decoder, nullptr);
  }
  const std::vector<ClipPacket>& Packets() const { return reader.Packets(); }
  DecodeOutcome Decode(const ClipPacket& p, uint32_t format, int32_t width, int32_t height,
                       int64_t capacity = -1) {
    return harness.DecodeVideo(*decoder, clip.codecType, p.bytes, p.key, width, height, format, capacity);
  }
  DecodeOutcome Decode(const ClipPacket& p, uint32_t format) {
    return Decode(p, format, reader.Width(), reader.Height());
  }
  // Decodes the whole clip; the results in order and the pictures of those
  // that gave one.
  void DecodeAll(uint32_t format, std::vector<int>* results, std::vector<std::vector<uint8_t>>* pictures) {
    for (const ClipPacket& p : Packets()) {
      DecodeOutcome o = Decode(p, format);
      results->push_back(o.result);
      if (o.result == kOk) pictures->push_back(std::move(o.bytes));
    }
  }
  void ExpectMatchesReference(const std::vector<uint8_t>& picture, size_t frameIndex, uint32_t format,
                              int32_t width, int32_t height) {
    ASSERT_LT(frameIndex, reference.size());
    const std::vector<uint8_t> expected = ReferenceDecoder::Convert(reference[frameIndex].get(), format, width, height);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected.size(), size_t(GetPictureSize(format, width, height)));
    EXPECT_EQ(FirstDifference(picture, expected), -1) << clip.name << " frame " << frameIndex;
  }

  PluginHarness harness;
  VideoClip clip{};
  ClipReader reader;
  std::vector<FramePtr> reference;
  PluginPtr plugin;
  VideoDecoder* decoder = nullptr;
};

// ---- Every format, at the stream's own size ---------------------------------

class VideoFormatTest : public ::testing::TestWithParam<std::tuple<VideoClip, Format>> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(f.Load(std::get<0>(GetParam()))); }
  ClipFixture f;
};

TEST_P(VideoFormatTest, EveryPictureMatchesLibswscaleConversionOfTheSameFrame) {
  const uint32_t format = std::get<1>(GetParam()).code;
  ASSERT_EQ(f.reference.size(), f.Packets().size());
  for (size_t i = 0; i < f.Packets().size(); ++i) {
    DecodeOutcome o = f.Decode(f.Packets()[i], format);
    ASSERT_EQ(o.result, kOk) << "sample " << i;
    f.ExpectMatchesReference(o.bytes, i, format, f.reader.Width(), f.reader.Height());
  }
}

INSTANTIATE_TEST_SUITE_P(AllCodecs, VideoFormatTest,
                         ::testing::Combine(::testing::ValuesIn(kAllClips), ::testing::ValuesIn(kFormats)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- Colour fields no enumeration names -------------------------------------

// The MPEG-4 clip with its visual object header rewritten to describe its
// colours with matrix 169, a value the colour-space enumeration has no name
// for. The decoder copies the coded value into every frame as it comes; the
// plug-in must treat it as an unknown matrix (libswscale's default, as for an
// untagged frame) rather than read it as the enumeration.
std::vector<ClipPacket> WithUnnamedColourMatrix(std::vector<ClipPacket> packets) {
  // After the visual object start code, as the ffmpeg program's encoder
  // writes it: identified (any version, priority 1), then video, no signal
  // type and stuffing in the second byte.
  static const uint8_t kStart[] = {0x00, 0x00, 0x01, 0xB5};
  constexpr uint8_t kPlain = 0x13;
  // The second byte and on with a signal type: format 5, limited range,
  // colour primaries 1, transfer 1, matrix 169, stuffing.
  static const uint8_t kTagged[] = {0x1D, 0x40, 0x40, 0x6A, 0x5F};
  std::vector<uint8_t>& first = packets.at(0).bytes;
  const auto at = std::search(first.begin(), first.end(), std::begin(kStart), std::end(kStart));
  if (at == first.end() || first.end() - at < 6 || (at[4] & 0x87) != 0x81 || at[5] != kPlain) {
    ADD_FAILURE() << "the clip's visual object header is not the one this test rewrites";
    return {};
  }
  const auto rest = first.erase(at + 5);
  first.insert(rest, std::begin(kTagged), std::end(kTagged));
  return packets;
}

class UnnamedColourMatrixTest : public ::testing::TestWithParam<Format> {};

TEST_P(UnnamedColourMatrixTest, PicturesConvertAsUntaggedOnes) {
  ClipFixture f;
  ASSERT_NO_FATAL_FAILURE(f.Load(kMpeg4));
  const std::vector<ClipPacket> packets = WithUnnamedColourMatrix(f.Packets());
  ASSERT_FALSE(packets.empty());
  const std::vector<FramePtr> reference = ReferenceDecoder::DecodeAll(f.reader.CodecId(), packets);
  ASSERT_EQ(reference.size(), packets.size());
  // The rewrite took: libavcodec reports the coded matrix.
  int matrix = 0;
  std::memcpy(&matrix, &reference[0]->colorspace, sizeof matrix);
  ASSERT_EQ(matrix, 169);
  const uint32_t format = GetParam().code;
  const int32_t width = f.reader.Width(), height = f.reader.Height();
  for (size_t i = 0; i < packets.size(); ++i) {
    DecodeOutcome o = f.harness.DecodeVideo(*f.decoder, kCodecTypeMpeg4Video, packets[i].bytes, packets[i].key,
                                            width, height, format);
    ASSERT_EQ(o.result, kOk) << "sample " << i;
    const std::vector<uint8_t> expected = ReferenceDecoder::Convert(reference[i].get(), format, width, height);
    EXPECT_EQ(FirstDifference(o.bytes, expected), -1) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Mpeg4, UnnamedColourMatrixTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A header size other than the stream's ---------------------------------

struct Size {
  int32_t width;
  int32_t height;
  const char* name;
};
// Test names and failure messages show the case by its name.
void PrintTo(const Size& c, std::ostream* os) { *os << c.name; }

class VideoScaleTest : public ::testing::TestWithParam<std::tuple<VideoClip, Format, Size>> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(f.Load(std::get<0>(GetParam()))); }
  ClipFixture f;
};

// The host's header may be wrong: the picture is scaled to the size the
// record was made for, exactly as libswscale scales the frame. At 256 pixels
// every row is a whole number of scaler blocks, so libswscale writes into
// the record itself; at the other sizes it goes through the staging picture.
TEST_P(VideoScaleTest, PictureIsScaledToTheHeaderSize) {
  const uint32_t format = std::get<1>(GetParam()).code;
  const Size size = std::get<2>(GetParam());
  for (size_t i = 0; i < 4; ++i) {
    DecodeOutcome o = f.Decode(f.Packets()[i], format, size.width, size.height);
    ASSERT_EQ(o.result, kOk) << "sample " << i;
    f.ExpectMatchesReference(o.bytes, i, format, size.width, size.height);
  }
}

INSTANTIATE_TEST_SUITE_P(
    H264AndMjpeg, VideoScaleTest,
    ::testing::Combine(::testing::Values(kH264, kMjpeg), ::testing::ValuesIn(kFormats),
                       ::testing::Values(Size{96, 80, "Smaller"}, Size{352, 288, "Larger"},
                                         Size{256, 96, "BlockRows"})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
             std::get<2>(info.param).name;
    });

class VideoDecoderTest : public ::testing::Test {
 protected:
  ClipFixture f;
};

// An odd size fits in GetPictureSize bytes for every format but the packed
// 4:2:2 ones (4:2:0 chroma planes are rounded up to whole samples); those
// are refused instead of overrunning.
TEST_F(VideoDecoderTest, OddHeaderSizeFitsAllButPacked422) {
  ASSERT_NO_FATAL_FAILURE(f.Load(kH264));
  const int32_t width = 91, height = 51;
  for (const Format& format : kFormats) {
    PluginPtr plugin = f.harness.New(kH264.classId);
    VideoDecoder* decoder = PluginHarness::AsVideo(plugin);
    DecodeOutcome o = f.harness.DecodeVideo(*decoder, kCodecTypeH264, f.Packets()[0].bytes, true, width, height,
                                            format.code);
    const bool packed422 = format.code == kPixelFormatYUY2 || format.code == kPixelFormatUYVY;
    if (packed422) {
      EXPECT_EQ(o.result, kErrInvalidArg) << format.name;
    } else {
      ASSERT_EQ(o.result, kOk) << format.name;
      f.ExpectMatchesReference(o.bytes, 0, format.code, width, height);
    }
  }
}

// ---- Held-back pictures -------------------------------------------------------

struct HeldBackCase {
  const char* name;
  VideoClip clip;
  const char* threads;
  const char* threadType;
  int expectedHeld;  // -1: at least one
};
// Test names and failure messages show the case by its name.
void PrintTo(const HeldBackCase& c, std::ostream* os) { *os << c.name; }

class VideoHeldBackTest : public ::testing::TestWithParam<HeldBackCase> {
 protected:
  ClipFixture f;
};

// Pictures the decoder holds back give 1705 and come out with later samples,
// in display order, each equal to the reference frame at its position.
TEST_P(VideoHeldBackTest, HeldBackPicturesGive1705AndComeOutInOrder) {
  const HeldBackCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(f.Load(c.clip));
  if (c.threads != nullptr) {
    ASSERT_EQ(f.decoder->SetOption("threads", c.threads), kOk);
    ASSERT_EQ(f.decoder->SetOption("thread_type", c.threadType), kOk);
  }
  std::vector<int> results;
  std::vector<std::vector<uint8_t>> pictures;
  f.DecodeAll(kPixelFormatI420, &results, &pictures);
  size_t held = 0;
  while (held < results.size() && results[held] == kErrNoOutput) ++held;
  if (c.expectedHeld < 0) EXPECT_GE(held, 1u);
  else EXPECT_EQ(held, size_t(c.expectedHeld));
  for (size_t i = held; i < results.size(); ++i) EXPECT_EQ(results[i], kOk) << "sample " << i;
  ASSERT_EQ(pictures.size(), results.size() - held);
  for (size_t i = 0; i < pictures.size(); ++i)
    f.ExpectMatchesReference(pictures[i], i, kPixelFormatI420, f.reader.Width(), f.reader.Height());
}

const VideoClip kH264Reordered = {"H264", "h264_reordered.h264", kFfmpegH264DecoderClassId, kCodecTypeH264};
const VideoClip kMpeg4Reordered = {"Mpeg4Video", "mpeg4_reordered.m4v", kFfmpegMpeg4VideoDecoderClassId,
                                   kCodecTypeMpeg4Video};

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoHeldBackTest,
    ::testing::Values(HeldBackCase{"H264Reordered", kH264Reordered, nullptr, nullptr, -1},
                      HeldBackCase{"Mpeg4Reordered", kMpeg4Reordered, nullptr, nullptr, 1},
                      HeldBackCase{"H264FrameThreads", kH264, "4", "frame", 3},
                      HeldBackCase{"HevcFrameThreads", kHevc, "3", "frame", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Options -----------------------------------------------------------------

TEST_F(VideoDecoderTest, SetOptionTakesThreadSettingsBeforeFirstDecodeOnly) {
  ASSERT_NO_FATAL_FAILURE(f.Load(kH264));
  struct OptionCase {
    const char* name;
    const char* value;
    int expected;
  };
  const OptionCase cases[] = {
      {"threads", "auto", kOk},          {"threads", "0", kOk},
      {"threads", "1", kOk},             {"threads", "64", kOk},
      {"threads", "65", kErrInvalidArg}, {"threads", "-1", kErrInvalidArg},
      {"threads", "4x", kErrInvalidArg}, {"threads", "", kErrInvalidArg},
      {"thread_type", "slice", kOk},     {"thread_type", "frame", kOk},
      {"thread_type", "any", kOk},       {"thread_type", "fast", kErrInvalidArg},
      {"speed", "1", kErrInvalidArg},    {nullptr, "1", kErrInvalidArg},
      {"threads", nullptr, kErrInvalidArg},
  };
  for (const OptionCase& c : cases)
    EXPECT_EQ(f.decoder->SetOption(c.name, c.value), c.expected)
        << (c.name ? c.name : "(null)") << "=" << (c.value ? c.value : "(null)");
  ASSERT_EQ(f.decoder->SetOption("thread_type", "slice"), kOk);
  ASSERT_EQ(f.Decode(f.Packets()[0], kPixelFormatI420).result, kOk);
  EXPECT_EQ(f.decoder->SetOption("threads", "2"), kErrNotAllowed);
  EXPECT_EQ(f.decoder->SetOption("thread_type", "frame"), kErrNotAllowed);
  EXPECT_EQ(f.decoder->SetOption("speed", "1"), kErrInvalidArg);
}

// ---- Bad arguments and too little room -----------------------------------------

// Refused calls write nothing and leave the decoder where it was: the clip
// decodes exactly afterwards.
TEST_F(VideoDecoderTest, BadArgumentsAreRefusedWithoutTouchingTheDecoder) {
  ASSERT_NO_FATAL_FAILURE(f.Load(kH264));
  const ClipPacket& key = f.Packets()[0];
  const int32_t w = f.reader.Width(), h = f.reader.Height();
  const int64_t size = GetPictureSize(kPixelFormatI420, w, h);
  struct Case {
    const char* name;
    int32_t width, height;
    uint32_t format;
    int64_t capacity;
    int expected;
  };
  const Case cases[] = {
      {"capacity one byte short", w, h, kPixelFormatI420, size - 1, kErrInvalidArg},
      {"capacity zero", w, h, kPixelFormatI420, 0, kErrInvalidArg},
      {"BGRA picture in an I420-sized record", w, h, kPixelFormatBGRA, size, kErrInvalidArg},
      {"width zero", 0, h, kPixelFormatI420, size, kErrInvalidArg},
      {"negative height", w, -h, kPixelFormatI420, size, kErrInvalidArg},
      {"huge size", 0x7FFFFFFF, 0x7FFFFFFF, kPixelFormatRGB24, size, kErrInvalidArg},
      {"unknown format", w, h, 0x100007, size, kErrNotAllowed},
      {"format zero", w, h, 0, size, kErrNotAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.Decode(key, c.format, c.width, c.height, c.capacity).result, c.expected);
  }
  uint8_t out[16];
  uint32_t length = 7;
  const int32_t wh[2] = {w, h};
  EXPECT_EQ(f.decoder->DecodeFrame(nullptr, 10, wh, 2, out, sizeof out, &length, kPixelFormatI420), kErrInvalidArg);
  EXPECT_EQ(f.decoder->DecodeFrame(key.bytes.data(), 0, wh, 2, out, sizeof out, &length, kPixelFormatI420),
            kErrInvalidArg);
  EXPECT_EQ(f.decoder->DecodeFrame(key.bytes.data(), uint32_t(key.bytes.size()), nullptr, 2, out, sizeof out,
                                   &length, kPixelFormatI420),
            kErrInvalidArg);
  EXPECT_EQ(f.decoder->DecodeFrame(key.bytes.data(), uint32_t(key.bytes.size()), wh, 2, nullptr, sizeof out,
                                   &length, kPixelFormatI420),
            kErrInvalidArg);
  EXPECT_EQ(f.decoder->DecodeFrame(key.bytes.data(), uint32_t(key.bytes.size()), wh, 2, out, sizeof out, nullptr,
                                   kPixelFormatI420),
            kErrInvalidArg);
  EXPECT_EQ(length, 7u);

  for (size_t i = 0; i < f.Packets().size(); ++i) {
    DecodeOutcome o = f.Decode(f.Packets()[i], kPixelFormatI420);
    ASSERT_EQ(o.result, kOk) << "sample " << i;
    f.ExpectMatchesReference(o.bytes, i, kPixelFormatI420, w, h);
  }
}

// ---- Corrupt samples -----------------------------------------------------------

class VideoCorruptTest : public ::testing::TestWithParam<VideoClip> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(f.Load(GetParam())); }
  // Index of the first key frame after sample `after`.
  size_t NextKey(size_t after) const {
    for (size_t i = after + 1; i < f.Packets().size(); ++i)
      if (f.Packets()[i].key) return i;
    return f.Packets().size();
  }
  ClipFixture f;
};

TEST_P(VideoCorruptTest, GarbageFirstSampleFails) {
  std::mt19937 random(1234);
  std::vector<uint8_t> garbage(3000);
  for (uint8_t& b : garbage) b = uint8_t(random());
  const int result = f.Decode(ClipPacket{garbage, true}, kPixelFormatI420).result;
  EXPECT_NE(result, kOk);
}

TEST_P(VideoCorruptTest, TruncatedKeyFrameFailsAndNextKeyFrameDecodesExactly) {
  ClipPacket truncated = f.Packets()[0];
  truncated.bytes.resize(truncated.bytes.size() / 3);
  EXPECT_NE(f.Decode(truncated, kPixelFormatI420).result, kOk);
  const size_t key = NextKey(0);
  ASSERT_LT(key, f.Packets().size());
  for (size_t i = key; i < f.Packets().size(); ++i) {
    DecodeOutcome o = f.Decode(f.Packets()[i], kPixelFormatI420);
    ASSERT_EQ(o.result, kOk) << "sample " << i;
    f.ExpectMatchesReference(o.bytes, i, kPixelFormatI420, f.reader.Width(), f.reader.Height());
  }
}

// Bit flips in the dependent pictures of the first group may fail or give
// damaged pictures, but never crash or overrun; from the next key frame on
// every picture is exact again.
TEST_P(VideoCorruptTest, BitFlipsNeverCrashAndTheNextKeyFrameRecovers) {
  std::mt19937 random(42);
  const size_t key = NextKey(0);
  ASSERT_LT(key, f.Packets().size());
  for (size_t i = 0; i < key; ++i) {
    ClipPacket p = f.Packets()[i];
    if (i > 0 || f.clip.codecType == kCodecTypeMjpeg) {
      const size_t skip = std::min<size_t>(p.bytes.size() / 2, 64);  // keep the headers readable
      for (int flip = 0; flip < 24; ++flip) {
        const size_t at = skip + random() % (p.bytes.size() - skip);
        p.bytes[at] ^= uint8_t(1u << (random() % 8));
      }
    }
    const int result = f.Decode(p, kPixelFormatBGRA).result;
    EXPECT_TRUE(result == kOk || result == kErrNoOutput || result == kErrInvalidArg) << result;
  }
  for (size_t i = key; i < f.Packets().size(); ++i) {
    DecodeOutcome o = f.Decode(f.Packets()[i], kPixelFormatBGRA);
    ASSERT_EQ(o.result, kOk) << "sample " << i;
    f.ExpectMatchesReference(o.bytes, i, kPixelFormatBGRA, f.reader.Width(), f.reader.Height());
  }
}

// Every sample cut short: no crash, no overrun, and failures reported.
TEST_P(VideoCorruptTest, TruncatedSamplesReportFailures) {
  int failures = 0;
  for (const ClipPacket& original : f.Packets()) {
    ClipPacket p = original;
    p.bytes.resize(std::max<size_t>(1, p.bytes.size() / 2));
    const int result = f.Decode(p, kPixelFormatRGB24).result;
    if (result != kOk && result != kErrNoOutput) ++failures;
  }
  EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(AllCodecs, VideoCorruptTest, ::testing::ValuesIn(kAllClips),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tamrel::Test
