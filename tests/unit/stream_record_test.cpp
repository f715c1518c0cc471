// The Stream record: layout, FindExtension over well-formed and malformed
// extension blocks, end values and picture sizes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "PixelFormat.h"
#include "Stream.h"
#include "StreamBuilder.h"

namespace Tamrel {
namespace {

using Test::StreamBuilder;

// Joins the parts in order with no padding, so an offset in the result is the sum of the sizes
// before it. The rows below rely on this when they name record positions by number.
std::vector<uint8_t> Block(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// Low byte first, written by shifts, so the bytes come out the same whatever the byte order of the
// host: U16(0x0102) gives 02 01.
std::vector<uint8_t> U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
std::vector<uint8_t> U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// The length counts the 6-byte head as well as the data, so four data bytes go with length 10. It
// is written as given and never checked against data, which lets rows build records whose length
// lies.
std::vector<uint8_t> Rec(uint16_t type, uint32_t length, std::vector<uint8_t> data = {}) {
  return Block({U16(type), U32(length), data});
}

struct FindCase {
  // Becomes the suffix of the test name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::vector<uint8_t> record;  // the whole record
  uint16_t wanted;
  // Counted from the start of the block, whose own head (a 16-bit count and 32 more bits) takes 6
  // bytes; a first record is therefore at 6, not 0.
  long expectedOffset;          // offset of the found record within the block, -1 for none
};

// The defaults give a well-formed record around the block. A negative extensionLength leaves the
// builder's own value in place, because 0 and up are lengths a caller may want to declare.
std::vector<uint8_t> WithBlock(std::vector<uint8_t> block, uint32_t payload = 3, int headerLength = 109,
                               long extensionLength = -1) {
  StreamBuilder b;
  b.PayloadSize(payload).HeaderLength(uint8_t(headerLength)).RawExtensionBlock(block);
  if (extensionLength >= 0) b.ExtensionLength(uint32_t(extensionLength));
  return b.Build();
}

class FindExtensionTable : public ::testing::TestWithParam<FindCase> {};

// A hit must match in position as well as type, so a walk that lands on the right type number at a
// wrong place still fails.
TEST_P(FindExtensionTable, FindsExactlyWhatTheBlockHolds) {
  const FindCase& c = GetParam();
  // Copy into exactly-sized heap memory so ASan catches any read past the record.
  std::vector<uint8_t> bytes = c.record;
  auto* memory = new uint8_t[bytes.size()];
  std::memcpy(memory, bytes.data(), bytes.size());
  const auto* s = reinterpret_cast<const Stream*>(memory);
  const ExtensionRecord* found = FindExtension(s, c.wanted);
  if (c.expectedOffset < 0) {
    EXPECT_EQ(found, nullptr);
  } else {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(found) - s->Extensions(), c.expectedOffset);
    EXPECT_EQ(uint16_t{found->recordType}, c.wanted);  // packed field: copy, never bind
  }
  delete[] memory;
}

// Block head 0 to 5, type 7 at 6 to 15, type 5 at 16 to 25. Finding type 5 at 16 thus requires
// stepping over the first record by its length, 6 + 10.
const std::vector<uint8_t> kTwoRecords = Block({U16(2), U32(0), Rec(7, 10, {1, 2, 3, 4}), Rec(5, 10, U32(99))});

// The type is compared before the length is used to step on: a zero-length record of the wanted
// type is found at 6, while one of another type ends the walk. Type 2 is searched for because the
// count at offset 0 is also 2, so a walk starting at the block's head would wrongly match. In
// head_cut_by_block_end only 4 bytes follow the block head, too few for a 6-byte record head.
INSTANTIATE_TEST_SUITE_P(
    Blocks, FindExtensionTable,
    ::testing::Values(
        FindCase{"second_record_after_type7", WithBlock(kTwoRecords), 5, 16},
        FindCase{"first_record", WithBlock(kTwoRecords), 7, 6},
        FindCase{"absent_type", WithBlock(kTwoRecords), 2, -1},
        FindCase{"extension_length_5", WithBlock(kTwoRecords, 3, 109, 5), 5, -1},
        FindCase{"header_length_108", WithBlock(kTwoRecords, 3, 108), 5, -1},
        FindCase{"count_zero", WithBlock(Block({U16(0), U32(0), Rec(5, 10, U32(1))})), 5, -1},
        FindCase{"zero_length_record_ends_walk", WithBlock(Block({U16(2), U32(0), Rec(7, 0), Rec(5, 10, U32(1))})), 5, -1},
        FindCase{"zero_length_record_of_wanted_type", WithBlock(Block({U16(1), U32(0), Rec(5, 0)})), 5, 6},
        FindCase{"empty_payload_block_behind_header", WithBlock(kTwoRecords, 0), 5, 16},
        FindCase{"count_larger_than_block", WithBlock(Block({U16(9), U32(0), Rec(7, 10, {1, 2, 3, 4})})), 5, -1},
        FindCase{"record_length_past_end", WithBlock(Block({U16(2), U32(0), Rec(7, 200), Rec(5, 10, U32(1))})), 5, -1},
        FindCase{"head_cut_by_block_end", WithBlock(Block({U16(1), U32(0), U16(5), U16(0)})), 5, -1},
        FindCase{"record_length_below_head", WithBlock(Block({U16(2), U32(0), Rec(7, 5), Rec(5, 10, U32(1))})), 5, -1}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return info.param.name; });

TEST(FindExtension, NullRecordFindsNothing) { EXPECT_EQ(FindExtension(nullptr, 5), nullptr); }

// A value needs a record length of at least 10, the head plus four bytes. In the third row the
// record starts at 6 and claims to reach 16, but the block ends at 14. Since every failure gives
// 0, a caller cannot tell a missing value from a stored 0.
TEST(EndValue, ReadsTheFourDataBytesOrZero) {
  struct Case {
    std::vector<uint8_t> block;
    uint32_t expected;
  } cases[] = {
      {Block({U16(1), U32(0), Rec(5, 10, U32(0xDEADBEEF))}), 0xDEADBEEF},
      {Block({U16(1), U32(0), Rec(5, 9, {1, 2, 3})}), 0},           // record too short for a value
      {Block({U16(1), U32(0), U16(5), U32(10), {1, 2}}), 0},         // value runs past the block
      {Block({U16(1), U32(0), Rec(7, 10, U32(5))}), 0},              // no end value record
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = WithBlock(c.block);
    auto* memory = new uint8_t[bytes.size()];
    std::memcpy(memory, bytes.data(), bytes.size());
    EXPECT_EQ(GetEndValue(reinterpret_cast<const Stream*>(memory)), c.expected);
    delete[] memory;
  }
}

// Checks raw byte offsets rather than struct members, so a shifted field shows up even if builder
// and struct agree with each other.
TEST(StreamRecord, BuilderWritesFieldsAtTheirOffsets) {
  const StreamId id = StreamBuilder::MakeId(7, 3);
  std::vector<uint8_t> b = StreamBuilder()
                               .Video()
                               .Encoded()
                               .KeyFrame()
                               .Size(640, 480)
                               .Time(-5)
                               .Id(id)
                               .Tag(9)
                               .Label("ab")
                               .Codec(StreamBuilder::MakeGuid(1))
                               .PayloadSize(4)
                               .Build();
  // The top byte is widened to unsigned before the shift by 24; as a promoted int, a byte of 0x80
  // or more would not fit. 640 is stored as 80 02 00 00.
  auto le32 = [&](size_t o) { return int32_t(b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24); };
  EXPECT_EQ(b[0], 109);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(le32(11), 640);
  EXPECT_EQ(le32(15), 480);
  EXPECT_EQ(b[52], 2);  // frameType of the encoded descriptor
  EXPECT_EQ(b[56], 9);
  EXPECT_EQ(std::memcmp(&b[57], id.guid.bytes, 16), 0);
  EXPECT_EQ(b[73], 3);
  int64_t t;
  // Offset 74 is not a multiple of 8, so the time is copied out instead of being read through an
  // int64_t pointer. The negative value shows that all 64 bits are kept.
  std::memcpy(&t, &b[74], 8);
  EXPECT_EQ(t, -5);
  EXPECT_EQ(le32(82), 4);
  EXPECT_EQ(b[104], 'a');
  EXPECT_EQ(b[106], 0);
}

// 0 stands for an unknown format, a negative side or a size that does not fit, but also for a
// picture with an empty side. The limit itself is allowed: Gray8 at INT32_MAX by 1 returns
// INT32_MAX. For 321 x 241 in NV12 both chroma sides round up to 161 x 121.
TEST(PictureSize, PerFormatAndGuardedAgainstOverflow) {
  struct Case {
    uint32_t format;
    int32_t w, h;
    int32_t bytes;
  } cases[] = {
      {kPixelFormatI420, 7, 3, 37},  // 21 + 2 * (4 * 2): chroma rounded up, not 63 / 2
      {kPixelFormatNV12, 321, 241, 321 * 241 + 2 * 161 * 121},
      {kPixelFormatYV12, 320, 241, 320 * 241 + 2 * 160 * 121},
      {kPixelFormatI420, 1, 1, 3},
      {kPixelFormatYV12, 16, 8, 192},
      {kPixelFormatNV12, 2, 2, 6},
      {kPixelFormatYUY2, 4, 2, 16},
      {kPixelFormatUYVY, 4, 2, 16},
      {kPixelFormatYUV24, 4, 2, 24},
      {kPixelFormatGray8, 4, 2, 8},
      {kPixelFormatRGB565, 4, 2, 16},
      {kPixelFormatRGB555, 4, 2, 16},
      {kPixelFormatRGB24, 4, 2, 24},
      {kPixelFormatBGRA, 4, 2, 32},
      {0x123456, 4, 2, 0},              // unknown code
      {kPixelFormatBGRA, -4, 2, 0},     // negative width
      {kPixelFormatBGRA, 4, -2, 0},     // negative height
      {kPixelFormatBGRA, 65536, 65536, 0},  // product does not fit 32 bits
      {kPixelFormatI420, 30000, 30000, 0},  // w*h*3 overflows although the half would fit
      {kPixelFormatGray8, INT32_MAX, 1, INT32_MAX},
      {kPixelFormatRGB24, INT32_MAX, INT32_MAX, 0},  // w*h*3 would not fit even 64 bits
      {kPixelFormatI420, 0, 100, 0},
  };
  // The format code prints in hex; std::dec has to follow because the setting would otherwise
  // stick for the width and height.
  for (const Case& c : cases)
    EXPECT_EQ(GetPictureSize(c.format, c.w, c.h), c.bytes) << std::hex << c.format << " " << std::dec << c.w << "x" << c.h;
}

}  // namespace
}  // namespace Tamrel
