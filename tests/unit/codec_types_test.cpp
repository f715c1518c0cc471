// The codec type ids and plug-in class ids are fixed values that hosts write
// into their records: their documented text forms must give exactly their
// bytes, and no two may be alike.
#include <gtest/gtest.h>

#include <set>

#include "CodecTypes.h"
#include "PluginModule.h"
#include "StringUtil.h"

namespace Tamrel {
namespace {

// Both tests walk the same rows, so an id added to kIds gets the text check and the uniqueness
// check together. The name only labels failure messages.
struct IdCase {
  const char* name;
  // An address rather than a copy, so the id's value is read when a test runs, after static
  // initialization is done.
  const Guid* id;
  // Compared character for character with ToString(0), so braces, dashes and upper-case digits
  // must match its output.
  const char* text;
};

const IdCase kIds[] = {
    {"H264", &kCodecTypeH264, "{38FF58AB-A396-45AB-90BC-6ECCF473571D}"},
    {"Hevc", &kCodecTypeHevc, "{B3590D64-6817-4123-9B14-55EF875CA92B}"},
    {"Mjpeg", &kCodecTypeMjpeg, "{3CB87569-E55A-41F8-935C-0FB1A95466D6}"},
    {"Mpeg4Video", &kCodecTypeMpeg4Video, "{78677B10-3884-442F-92F2-870B7025F0B8}"},
    {"G711MuLaw", &kCodecTypeG711MuLaw, "{8F9ED235-365C-4980-B201-34C46184135A}"},
    {"G711ALaw", &kCodecTypeG711ALaw, "{E5F7940E-99B1-4900-A8C3-E82402F479D9}"},
    {"Aac", &kCodecTypeAac, "{E55ECD9F-3E62-4AB5-B9CA-CEFC24E7B9DB}"},
    {"H264Class", &kFfmpegH264DecoderClassId, "{D4B5A7CA-EF84-4BE3-935A-DB565284FBD2}"},
    {"HevcClass", &kFfmpegHevcDecoderClassId, "{9A4C4613-1B83-4783-A26A-CC275F4A55CC}"},
    {"MjpegClass", &kFfmpegMjpegDecoderClassId, "{4A5EBDC3-3674-4A12-9244-746F704A4EF5}"},
    {"Mpeg4VideoClass", &kFfmpegMpeg4VideoDecoderClassId, "{6B12DF36-F97D-4A61-8065-FA18A2AEAEAB}"},
    {"G711MuLawClass", &kFfmpegG711MuLawDecoderClassId, "{0215E134-12BA-4A6F-A770-C94D2B11B0D3}"},
    {"G711ALawClass", &kFfmpegG711ALawDecoderClassId, "{576A3874-291C-4A52-B9C4-B800CF3AADDF}"},
    {"AacClass", &kFfmpegAacDecoderClassId, "{B8506EF0-5DA8-4CD2-A60C-A3B2AD0C802D}"},
};

TEST(CodecTypes, TextFormsGiveTheBytes) {
  for (const IdCase& c : kIds) {
    Guid parsed;
    // A failed parse ends the whole test here, since comparing parsed would then mean nothing; the
    // EXPECT checks below let later rows still run.
    ASSERT_TRUE(Guid::FromString(c.text, &parsed)) << c.name;
    EXPECT_EQ(parsed, *c.id) << c.name;
    EXPECT_EQ(WideToUtf8(c.id->ToString(0)), c.text) << c.name;
  }
}

TEST(CodecTypes, AllDistinctAndNotThePluginType) {
  std::set<Guid> seen;
  for (const IdCase& c : kIds) {
    EXPECT_FALSE(c.id->IsNull()) << c.name;
    // The plug-in type id has no row in kIds, so the set below could not catch a clash with it.
    EXPECT_NE(*c.id, kCodecPluginTypeId) << c.name;
    // insert() gives second == false when an equal id is already in the set. Codec types and class
    // ids share one set, so a clash between the two kinds fails too, reported under the later
    // row's name.
    EXPECT_TRUE(seen.insert(*c.id).second) << c.name << " repeats another id";
  }
}

}  // namespace
}  // namespace Tamrel
