// The sinks of tamrel-play: the contact sheet picks evenly spaced frames
// and lays them out in order, and its PNG decodes back to the same
// picture; the y4m writer writes exact I420 frames behind a correct header;
// RawPicture reads only what a raw picture record really holds.
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ContactSheet.h"
#include "LedgerAllocator.h"
#include "PixelFormat.h"
#include "PngWriter.h"
#include "RawPicture.h"
#include "StreamBuilder.h"
#include "Y4mWriter.h"

namespace Tamrel::Test {
namespace {

// Synthetic raw pictures are fed through the sinks, and the output is compared with values worked
// out in the test. GreyFrame fills a StreamBuilder, Build makes a Stream from a LedgerAllocator,
// Put hands it to the sink, and Release gives it back. Frames fed in a loop mostly carry the time
// 1000 + 40 * i, so a chosen time can be turned back into a frame index. A stream is released
// right after Put, so a sink must not rely on the payload staying there for a later Compose, Write
// or Close.
constexpr int32_t kWidth = 176;
constexpr int32_t kHeight = 144;

// A grey I420 picture whose luma tells which frame it is.
StreamBuilder GreyFrame(int64_t time, uint8_t luma, int32_t w = kWidth, int32_t h = kHeight) {
  // The whole picture starts at 128, which is neutral chroma; the next line then overwrites only
  // the first w * h bytes, the luma plane. At 16x8 that is 128 luma bytes followed by 64 chroma
  // bytes, 192 in all.
  std::vector<uint8_t> bytes(size_t(GetPictureSize(kPixelFormatI420, w, h)), 128);
  std::fill(bytes.begin(), bytes.begin() + w * h, luma);
  StreamBuilder b;
  b.Video().Raw().Size(w, h).PixelFormat(kPixelFormatI420).Time(time).Payload(std::move(bytes));
  return b;
}

// Gives 20 to 218, inside the limited range, so distinct values stay distinct after conversion to
// RGB. The values repeat after 100 frames: index 100 is 20 again, so a grey level identifies a
// frame only in runs of up to 100.
uint8_t LumaOf(int index) { return uint8_t(20 + 2 * (index % 100)); }

std::vector<uint8_t> ReadFile(const std::string& path) {
  // Binary mode keeps the bytes exact. A file that cannot be opened gives an empty vector, which
  // the callers' size checks catch.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct SheetCase {
  int frames;     // on the sheet
  int delivered;  // frames fed
};

TEST(ContactSheet, ChoosesEvenlySpacedFramesFromTheFirstOn) {
  // Besides ordinary thinning, the cases cover fewer frames than places (4 of 3), a single place,
  // an exact fit (16 of 16) and a run far longer than the sheet (5 of 5000).
  const SheetCase cases[] = {{16, 100}, {9, 100}, {16, 1000}, {4, 3}, {1, 50}, {16, 16}, {5, 5000}};
  for (const SheetCase& c : cases) {
    LedgerAllocator ledger;
    ContactSheet sheet(c.frames, 16);
    for (int i = 0; i < c.delivered; ++i) {
      Stream* s = GreyFrame(1000 + 40 * i, LumaOf(i), 16, 8).Build(ledger);
      ASSERT_TRUE(sheet.Put(*s));
      ledger.Release(s);
    }
    const std::vector<int64_t> chosen = sheet.ChosenTimes();
    const std::string what = std::to_string(c.frames) + " of " + std::to_string(c.delivered);
    // Must stop the test on a mismatch, because front() below needs at least one time.
    ASSERT_EQ(chosen.size(), size_t(std::min(c.frames, c.delivered))) << what;
    EXPECT_EQ(chosen.front(), 1000) << what;
    // With one frame there is no gap to measure, and the ideal below would divide by zero.
    if (chosen.size() < 2) continue;
    // Ideal gap in frames when first and last are both shown. For 16 of 100 it is 99 / 15 = 6.6,
    // with a tolerance of 1.32, so gaps of 6 or 7 frames pass.
    const double ideal = double(c.delivered - 1) / double(chosen.size() - 1);
    for (size_t k = 1; k < chosen.size(); ++k) {
      const double gap = double(chosen[k] - chosen[k - 1]) / 40.0;
      EXPECT_NEAR(gap, ideal, std::max(1.0, 0.2 * ideal)) << what << ", gap " << k;
    }
    const double last = double(chosen.back() - 1000) / 40.0;
    // Gaps that are each slightly short could add up to a sheet that ends early, so the end is
    // checked too. For 16 of 100 the last chosen frame must be at least 97.68, which means 98 or
    // 99.
    EXPECT_GE(last, c.delivered - 1 - std::max(1.0, 0.2 * ideal)) << what;
  }
}

// Each tile shows its chosen frame, in order, left to right and top down,
// and the written PNG decodes to exactly the composed sheet.
TEST(ContactSheet, LaysOutTheChosenFramesAndWritesThemAsPng) {
  LedgerAllocator ledger;
  ContactSheet sheet(9, 120);
  for (int i = 0; i < 100; ++i) {
    Stream* s = GreyFrame(1000 + 40 * i, LumaOf(i)).Build(ledger);
    ASSERT_TRUE(sheet.Put(*s));
    ledger.Release(s);
  }
  int width = 0, height = 0;
  const std::vector<uint8_t> rgb = sheet.Compose(width, height);
  const int thumbHeight = 98;  // 120 wide at 176:144, rounded to even
  const int cellHeight = thumbHeight + ContactSheet::LabelHeight(120);
  // Three columns have four gaps: one at each outer edge and two between cells. The height follows
  // the same pattern.
  ASSERT_EQ(width, 3 * 120 + 4 * ContactSheet::kGap);
  ASSERT_EQ(height, 3 * cellHeight + 4 * ContactSheet::kGap);
  const std::vector<int64_t> chosen = sheet.ChosenTimes();
  ASSERT_EQ(chosen.size(), 9u);
  for (int k = 0; k < 9; ++k) {
    // Samples the middle of the picture, away from its edges and from the label below. Tile 5, for
    // example, is in column 2 of row 1.
    const int x = ContactSheet::kGap + (k % 3) * (120 + ContactSheet::kGap) + 60;
    const int y = ContactSheet::kGap + (k / 3) * (cellHeight + ContactSheet::kGap) + thumbHeight / 2;
    // Undoes the time stamp given when feeding: 1480 ms is frame 12.
    const int index = int((chosen[size_t(k)] - 1000) / 40);
    // Limited-range grey to full-range RGB.
    const double expected = std::clamp((LumaOf(index) - 16) * 255.0 / 219.0, 0.0, 255.0);
    // Only red is read, since the three channels of a grey pixel should agree. Luma 20 is expected
    // near 4.7 and luma 218 near 235.2; the tolerance of 3 absorbs scaling and rounding.
    EXPECT_NEAR(rgb[(size_t(y) * width + x) * 3], expected, 3.0) << "tile " << k;
  }
  EXPECT_EQ(rgb[0], 0x20) << "background in the gap";

  const std::string path = ::testing::TempDir() + "/sheet_test_" + std::to_string(::getpid()) + ".png";
  std::string why;
  ASSERT_EQ(sheet.Write(path, why), 0) << why;
  const std::vector<uint8_t> png = ReadFile(path);
  ASSERT_GT(png.size(), 8u);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  ASSERT_NE(codec, nullptr);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // av_new_packet adds the padding that FFmpeg decoders may read past the end of the data, which
  // the png vector does not have; hence the copy.
  ASSERT_EQ(av_new_packet(packet, int(png.size())), 0);
  std::copy(png.begin(), png.end(), packet->data);
  ASSERT_EQ(avcodec_send_packet(context, packet), 0);
  ASSERT_EQ(avcodec_receive_frame(context, frame), 0);
  EXPECT_EQ(frame->width, width);
  EXPECT_EQ(frame->height, height);
  EXPECT_EQ(frame->format, AV_PIX_FMT_RGB24);
  // The EXPECT checks above do not stop the test, so this guard keeps the comparison from reading
  // a frame of another size or layout.
  bool same = frame->format == AV_PIX_FMT_RGB24 && frame->width == width && frame->height == height;
  // Compared row by row because the decoder's linesize may be larger than width * 3.
  for (int row = 0; same && row < height; ++row)
    same = std::equal(rgb.begin() + long(row) * width * 3, rgb.begin() + long(row + 1) * width * 3,
                      frame->data[0] + row * frame->linesize[0]);
  EXPECT_TRUE(same);
  std::remove(path.c_str());
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
}

// Under each picture its clip time, in a font that grows with the cell.
TEST(ContactSheet, LabelsEachPictureWithItsClipTimeScaledWithTheCell) {
  EXPECT_EQ(ContactSheet::Label(0), "0.00 s");
  // Times are in milliseconds and are rounded to hundredths, so 1.235 becomes 1.24. In the
  // negative case below, whole seconds are zero, yet the sign must survive.
  EXPECT_EQ(ContactSheet::Label(1235), "1.24 s");
  EXPECT_EQ(ContactSheet::Label(61000), "61.00 s");
  EXPECT_EQ(ContactSheet::Label(-40), "-0.04 s");
  EXPECT_EQ(ContactSheet::LabelScale(480), 2 * ContactSheet::LabelScale(240));
  for (const int cell : {80, 240, 480}) {
    LedgerAllocator ledger;
    ContactSheet sheet(2, cell);
    // Labels count from this origin, so the stream times 1000 and 2240 read as 0.00 s and 1.24 s.
    sheet.SetTimeOrigin(1000);
    for (const int64_t time : {1000, 2240}) {
      Stream* s = GreyFrame(time, 16).Build(ledger);  // black pictures
      ASSERT_TRUE(sheet.Put(*s));
      ledger.Release(s);
    }
    int width = 0, height = 0;
    const std::vector<uint8_t> rgb = sheet.Compose(width, height);
    ASSERT_FALSE(rgb.empty());
    // Rounds to the nearest integer, then down to even: cell 80 gives 65.45, 65, then 64; cell 480
    // gives 392.7, 393, then 392.
    const int thumbHeight = int(std::lround(cell * 144.0 / 176.0)) / 2 * 2;
    // The rows with ink under each picture: five font rows of the scale.
    for (int tile = 0; tile < 2; ++tile) {
      const int x0 = ContactSheet::kGap + tile * (cell + ContactSheet::kGap);
      int inked = 0;
      for (int y = ContactSheet::kGap + thumbHeight; y < height - ContactSheet::kGap; ++y) {
        bool ink = false;
        // The background is 0x20 and the pictures are black, so only label text passes the 0x80
        // threshold.
        for (int x = x0; x < x0 + cell; ++x) ink = ink || rgb[(size_t(y) * width + x) * 3] > 0x80;
        inked += ink ? 1 : 0;
      }
      EXPECT_EQ(inked, 5 * ContactSheet::LabelScale(cell)) << "cell " << cell << ", tile " << tile;
    }
    // The two labels differ where their digits do: "0.00 s" and "1.24 s".
    const int y = ContactSheet::kGap + thumbHeight + ContactSheet::LabelScale(cell);
    // Compares the same offsets in both cells, the second starting at 2 * kGap + cell. Two labels
    // with the same text would pass the row count above but fail here.
    bool differ = false;
    for (int row = y; row < y + 5 * ContactSheet::LabelScale(cell); ++row)
      for (int x = 0; x < cell; ++x)
        differ = differ || rgb[(size_t(row) * width + ContactSheet::kGap + x) * 3] !=
                               rgb[(size_t(row) * width + 2 * ContactSheet::kGap + cell + x) * 3];
    EXPECT_TRUE(differ) << "cell " << cell;
  }
}

// Odd-size 4:2:0 pictures are on the sheet like any other.
TEST(ContactSheet, ShowsOddSizedPictures) {
  LedgerAllocator ledger;
  ContactSheet sheet(1, 16);
  Stream* s = GreyFrame(1000, 180, 321, 241).Build(ledger);
  ASSERT_TRUE(sheet.Put(*s));
  ledger.Release(s);
  ASSERT_EQ(sheet.ChosenTimes(), std::vector<int64_t>{1000});
  int width = 0, height = 0;
  const std::vector<uint8_t> rgb = sheet.Compose(width, height);
  ASSERT_FALSE(rgb.empty());
  // At 16 wide, 321x241 scales to about 12 high, so (8, 6) inside the cell is the middle of the
  // picture.
  const int x = ContactSheet::kGap + 8, y = ContactSheet::kGap + 6;
  EXPECT_NEAR(rgb[(size_t(y) * width + x) * 3], (180 - 16) * 255.0 / 219.0, 3.0);
}

TEST(ContactSheet, WithoutFramesThereIsNoSheet) {
  ContactSheet sheet(4);
  std::string why;
  EXPECT_EQ(sheet.Write(::testing::TempDir() + "/never.png", why), 1);
  EXPECT_EQ(why, "no frame for the contact sheet");
}

TEST(PngWriter, ReportsWhatItCannotWrite) {
  const uint8_t rgb[3 * 4] = {};
  std::string why;
  EXPECT_EQ(PngWriter::Write("/no/such/dir/x.png", rgb, 2, 2, 6, why), 1);
  EXPECT_NE(why.find("cannot write /no/such/dir/x.png"), std::string::npos) << why;
  // A row of two RGB pixels takes 6 bytes, so a stride of 5 is refused; Encode signals that with
  // an empty result.
  EXPECT_TRUE(PngWriter::Encode(rgb, 2, 2, 5, why).empty()) << "stride shorter than a row";
}

TEST(Y4mWriter, WritesTheHeaderAndExactI420Frames) {
  LedgerAllocator ledger;
  const std::string path = ::testing::TempDir() + "/frames_" + std::to_string(::getpid()) + ".y4m";
  std::vector<uint8_t> expected;
  {
    Y4mWriter writer;
    ASSERT_EQ(writer.Open(path, 30000, 1001), 0) << writer.Error();
    // The size comes from the pictures, as Open receives only the path and the rate. The rate
    // stays a fraction, so 30000/1001 is not rounded.
    const std::string header = "YUV4MPEG2 W16 H8 F30000:1001 Ip A1:1 C420jpeg XYSCSS=420JPEG\n";
    expected.assign(header.begin(), header.end());
    for (int i = 0; i < 3; ++i) {
      StreamBuilder b = GreyFrame(1000 + 40 * i, uint8_t(50 + i), 16, 8);
      Stream* s = b.Build(ledger);
      ASSERT_TRUE(writer.Put(*s));
      const std::string frame = "FRAME\n";
      expected.insert(expected.end(), frame.begin(), frame.end());
      // Copied before Release, while the payload pointer is still valid.
      expected.insert(expected.end(), s->Payload(), s->Payload() + s->payloadLength);
      ledger.Release(s);
    }
    // A picture in another format is converted to the stream's I420.
    StreamBuilder rgb;
    rgb.Video().Raw().Size(16, 8).PixelFormat(kPixelFormatRGB24).Time(2000).PayloadSize(16 * 8 * 3, 0x80);
    Stream* s = rgb.Build(ledger);
    ASSERT_TRUE(writer.Put(*s));
    ledger.Release(s);
    EXPECT_EQ(writer.FramesWritten(), 4u);
    // Closed before the file is read back, so that buffered output has reached it.
    EXPECT_EQ(writer.Close(), 0) << writer.Error();
  }
  const std::vector<uint8_t> written = ReadFile(path);
  std::remove(path.c_str());
  // The header's 61 bytes plus four frames of 6 + 192 make 853. The converted picture is checked
  // by size and marker only, not by pixel values. The size must hold first, since the comparisons
  // below read that far.
  ASSERT_EQ(written.size(), expected.size() + 6 + 16 * 8 * 3 / 2);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin()));
  EXPECT_EQ(std::string(written.begin() + long(expected.size()), written.begin() + long(expected.size()) + 6),
            "FRAME\n");
}

TEST(Y4mWriter, ReportsWhatItCannotWrite) {
  Y4mWriter writer;
  EXPECT_EQ(writer.Open("/no/such/dir/x.y4m", 25, 1), 1);
  EXPECT_NE(writer.Error().find("cannot write /no/such/dir/x.y4m"), std::string::npos) << writer.Error();
  LedgerAllocator ledger;
  Stream* s = GreyFrame(1000, 1, 16, 8).Build(ledger);
  EXPECT_FALSE(writer.Put(*s)) << "not open";
  ledger.Release(s);
}

TEST(RawPicture, DescribesOnlyWhatTheRecordHolds) {
  struct Case {
    const char* name;
    StreamBuilder record;
    bool valid;
    AVPixelFormat format;
  };
  // The byte count is separate from the dimensions, so a record can claim more than its payload
  // holds.
  auto raw = [](uint32_t code, int32_t w, int32_t h, size_t bytes) {
    StreamBuilder b;
    b.Video().Raw().Size(w, h).PixelFormat(code).Time(1000).PayloadSize(bytes);
    return b;
  };
  // Identical to the valid I420 record except for the encoded mark, so only that mark can cause
  // the refusal.
  StreamBuilder encoded = raw(kPixelFormatI420, 16, 8, 192);
  encoded.Encoded();
  // At 15x7, luma takes 105 bytes and each chroma plane 8 * 4 = 32, so 169 bytes pass and 168 do
  // not. The odd-width YUY2 record has its full 15 * 8 * 2 = 240 bytes and is still refused,
  // because two pixels share each chroma pair.
  const Case cases[] = {
      {"I420", raw(kPixelFormatI420, 16, 8, 192), true, AV_PIX_FMT_YUV420P},
      {"NV12", raw(kPixelFormatNV12, 16, 8, 192), true, AV_PIX_FMT_NV12},
      {"BGRA", raw(kPixelFormatBGRA, 16, 8, 512), true, AV_PIX_FMT_BGRA},
      {"payload one byte short", raw(kPixelFormatI420, 16, 8, 191), false, AV_PIX_FMT_NONE},
      {"odd sizes in 4:2:0, chroma rounded up", raw(kPixelFormatI420, 15, 7, 105 + 2 * 8 * 4), true,
       AV_PIX_FMT_YUV420P},
      {"odd 4:2:0 one byte short", raw(kPixelFormatI420, 15, 7, 105 + 2 * 8 * 4 - 1), false, AV_PIX_FMT_NONE},
      {"odd width in packed 4:2:2", raw(kPixelFormatYUY2, 15, 8, 240), false, AV_PIX_FMT_NONE},
      {"packed 4:4:4 has no counterpart", raw(kPixelFormatYUV24, 16, 8, 384), false, AV_PIX_FMT_NONE},
      {"unknown format", raw(0x123456, 16, 8, 512), false, AV_PIX_FMT_NONE},
      {"no size", raw(kPixelFormatRGB24, 0, 8, 0), false, AV_PIX_FMT_NONE},
      {"encoded", encoded, false, AV_PIX_FMT_NONE},
  };
  LedgerAllocator ledger;
  for (const Case& c : cases) {
    Stream* s = c.record.Build(ledger);
    RawPicture p;
    EXPECT_EQ(p.Describe(*s), c.valid) << c.name;
    EXPECT_EQ(p.format, c.format) << c.name;
    if (c.valid && c.format == AV_PIX_FMT_YUV420P) {
      // Chroma planes of (w+1)/2 by (h+1)/2 behind the luma plane.
      const int32_t w = p.width, h = p.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
      // The planes point into the payload itself, so the description is usable only until Release.
      // For 15x7 the chroma planes start at bytes 105 and 137, each with a stride of 8.
      EXPECT_EQ(p.planes[0], s->Payload()) << c.name;
      EXPECT_EQ(p.planes[1], s->Payload() + w * h) << c.name;
      EXPECT_EQ(p.planes[2], s->Payload() + w * h + cw * ch) << c.name;
      EXPECT_EQ(p.strides[1], cw) << c.name;
    }
    ledger.Release(s);
  }
}

}  // namespace
}  // namespace Tamrel::Test
