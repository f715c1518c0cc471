// The host's reader (tools/tamrel-play): containers turned into Stream
// records of the codec types the plug-ins decode, one StreamId per track,
// key frames and times as a client needs them, and every record decoded by
// the FFmpeg plug-in.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "AdtsFramer.h"
#include "ClipReader.h"
#include "CodecTypes.h"
#include "MediaSource.h"
#include "PixelFormat.h"
#include "PluginHarness.h"
#include "ResultCodes.h"

namespace Tamrel::Test {
namespace {

// What one track of a container should look like. A type of 0 marks a track that is listed but
// yields no records, and its codecType is then not compared; layoutNotSignalled is compared in
// either case.
struct ExpectedTrack {
  uint8_t type;  // 0: not read
  Guid codecType;
  bool layoutNotSignalled;
};

// One container and what reading it should give. The tests expect the video track at index 0 and
// the audio track at index 1, so a new clip has to hold its tracks in that order.
struct SourceCase {
  const char* name;
  const char* file;
  ExpectedTrack video;
  ExpectedTrack audio;
  int keyFrames;  // of the 25 pictures
};
// GoogleTest finds this through argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

const SourceCase kSources[] = {
    {"Mp4H264Aac", "h264_aac.mp4", {kStreamVideo, kCodecTypeH264, false}, {kStreamAudio, kCodecTypeAac, false}, 5},
    {"MovHevcALaw", "hevc_alaw.mov", {kStreamVideo, kCodecTypeHevc, false},
     {kStreamAudio, kCodecTypeG711ALaw, false}, 5},
    {"MkvMpeg4MuLaw16k", "mpeg4_mulaw16k.mkv", {kStreamVideo, kCodecTypeMpeg4Video, false},
     {kStreamAudio, kCodecTypeG711MuLaw, true}, 5},
    {"AviMjpegPcm", "mjpeg_pcm.avi", {kStreamVideo, kCodecTypeMjpeg, false}, {0, Guid(), false}, 25},
};

// Picks the plug-in class that decodes a codec type. Whatever matches no line above the last falls
// through to the AAC decoder, so a new codec in kSources needs its own line here or its samples go
// to the wrong decoder.
Guid ClassFor(const Guid& codecType) {
  if (codecType == kCodecTypeH264) return kFfmpegH264DecoderClassId;
  if (codecType == kCodecTypeHevc) return kFfmpegHevcDecoderClassId;
  if (codecType == kCodecTypeMjpeg) return kFfmpegMjpegDecoderClassId;
  if (codecType == kCodecTypeMpeg4Video) return kFfmpegMpeg4VideoDecoderClassId;
  if (codecType == kCodecTypeG711MuLaw) return kFfmpegG711MuLawDecoderClassId;
  if (codecType == kCodecTypeG711ALaw) return kFfmpegG711ALawDecoderClassId;
  return kFfmpegAacDecoderClassId;
}

class MediaSourceTest : public ::testing::TestWithParam<SourceCase> {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on an open
  // source. The Guid is made from the bare file name, not from the full path, and is kept to
  // compare with every record's streamId.
  void SetUp() override {
    ASSERT_TRUE(harness.Loaded());
    guid = MediaSource::SourceGuidFor(GetParam().file);
    ASSERT_EQ(source.Open(ClipReader::PathOf(GetParam().file), guid), kOk);
  }
  PluginHarness harness;  // owns the ledger the records come from
  MediaSource source;
  Guid guid;
};

TEST_P(MediaSourceTest, ListsEveryTrackWithItsCodecType) {
  const SourceCase& c = GetParam();
  ASSERT_EQ(source.Tracks().size(), 2u);
  // Position in this array is the track index, which ties c.video to track 0 and c.audio to track
  // 1.
  const ExpectedTrack expected[2] = {c.video, c.audio};
  for (int i = 0; i < 2; ++i) {
    const TrackInfo& t = source.Tracks()[size_t(i)];
    EXPECT_EQ(t.index, i);
    EXPECT_EQ(t.type, expected[i].type) << "track " << i;
    // An unread track has only the placeholder Guid() in its case, so there is no codec type to
    // compare.
    if (expected[i].type != 0) { EXPECT_EQ(t.codecType, expected[i].codecType) << "track " << i; }
    EXPECT_EQ(t.layoutNotSignalled, expected[i].layoutNotSignalled) << "track " << i;
  }
  EXPECT_EQ(source.Tracks()[0].width, 176);
  EXPECT_EQ(source.Tracks()[0].height, 144);
}

// Every record is a well-formed encoded sample of its track, and the
// plug-in decodes every one of them: each video sample to a picture, each
// audio sample to sound.
TEST_P(MediaSourceTest, RecordsAreSamplesThePlugInDecodes) {
  // One decoder per track serves the whole loop, because pictures that are not key frames need the
  // state left by the ones before them.
  const SourceCase& c = GetParam();
  PluginPtr videoPlugin = harness.New(ClassFor(c.video.codecType));
  VideoDecoder* video = PluginHarness::AsVideo(videoPlugin);
  ASSERT_NE(video, nullptr);
  // The AVI case has no audio to decode and creates no plug-in, so the decoder pointer is not
  // checked here but only once an audio record turns up.
  PluginPtr audioPlugin = c.audio.type != 0 ? harness.New(ClassFor(c.audio.codecType)) : PluginPtr();
  AudioDecoder* audio = PluginHarness::AsAudio(audioPlugin);

  std::map<int, int> records;
  std::map<int, int64_t> lastTime;
  int keys = 0, pictures = 0, sounds = 0;
  bool first = true;
  for (;;) {
    Stream* s = nullptr;
    const int result = source.ReadNext(harness.Ledger(), &s);
    // kErrNothing is the normal end of the source, and it must leave the record pointer null. Any
    // other code but kOk stops the test below.
    if (result == kErrNothing) {
      EXPECT_EQ(s, nullptr);
      break;
    }
    ASSERT_EQ(result, kOk);
    ASSERT_NE(s, nullptr);
    // Everything needed from the record is taken before Release. Releasing this early also means
    // that a failing ASSERT further down, which returns at once, does not leave the record
    // unreleased.
    const Stream header = *s;
    const std::vector<uint8_t> payload(s->Payload(), s->Payload() + header.payloadLength);
    int64_t shown = -1;
    const bool hasShown = GetDisplayTime(s, shown);
    const bool hidden = IsHiddenPicture(*s);
    harness.Ledger().Release(s);

    EXPECT_EQ(header.headerLength, kStreamHeaderLength);
    EXPECT_EQ(header.encoded, 1);
    EXPECT_EQ(header.direction, kForward);
    // Packed fields are copied out before gtest binds references to them.
    const uint32_t extensionLength = header.extensionLength;
    const int64_t time = header.time;
    EXPECT_EQ(header.streamId.guid, guid);
    const int number = header.streamId.number;
    ++records[number];
    // Times may repeat but not go back within a track. The count guard skips a track's first
    // record, for which operator[] would otherwise insert a 0 to compare with.
    if (lastTime.count(number) != 0) { EXPECT_GE(time, lastTime[number]) << "track " << number; }
    lastTime[number] = time;
    if (header.type == kStreamVideo) {
      EXPECT_EQ(number, 0);
      // Pictures shown in the order they are coded: the display time is the time.
      EXPECT_TRUE(hasShown);
      EXPECT_EQ(shown, time);
      EXPECT_FALSE(hidden);
      const VideoEncDesc d = header.desc.videoEnc;
      EXPECT_EQ(d.codecType, c.video.codecType);
      const int32_t width = d.video.width, height = d.video.height;
      const uint16_t frameType = d.frameType;
      EXPECT_EQ(width, 176);
      EXPECT_EQ(height, 144);
      const bool key = frameType == kKeyFrame;
      if (first) { EXPECT_TRUE(key) << "the first picture is a key frame"; }
      first = false;
      if (key) ++keys;
      else EXPECT_EQ(frameType, 1);
      DecodeOutcome o = harness.DecodeVideo(*video, d.codecType, payload, key, 176, 144, kPixelFormatI420);
      // The count was already raised for this record, so one is taken off to name the picture from
      // zero.
      EXPECT_EQ(o.result, kOk) << "picture " << records[0] - 1;
      // Only kOk counts, so a picture the decoder held back would leave the total below 25.
      if (o.result == kOk) ++pictures;
    } else {
      ASSERT_EQ(header.type, kStreamAudio);
      EXPECT_EQ(extensionLength, 0u);
      EXPECT_FALSE(hasShown);
      EXPECT_EQ(number, 1);
      EXPECT_EQ(header.desc.audioEnc.codecType, c.audio.codecType);
      ASSERT_NE(audio, nullptr);
      // MP4 stores AAC frames bare, so the header has to come from the reader.
      if (c.audio.codecType == kCodecTypeAac) { EXPECT_TRUE(AdtsFramer::HasHeader(payload.data(), payload.size())); }
      DecodeOutcome o = harness.DecodeAudio(*audio, c.audio.codecType, payload);
      EXPECT_EQ(o.result, kOk);
      if (o.result == kOk) ++sounds;
    }
  }
  EXPECT_EQ(records[0], 25);
  EXPECT_EQ(pictures, 25);
  EXPECT_EQ(keys, c.keyFrames);
  // Indexing records[1] would create the entry, so it is done only where audio is expected. For
  // the AVI case the map stays untouched and the next check can still see that no record of track
  // 1 came.
  if (c.audio.type != 0) { EXPECT_EQ(sounds, records[1]); }
  EXPECT_EQ(records.count(1) != 0, c.audio.type != 0);
  // Twenty-five pictures a second: the last one 960 ms after the first.
  EXPECT_EQ(lastTime[0], 960);
}

INSTANTIATE_TEST_SUITE_P(Containers, MediaSourceTest, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return std::string(info.param.name); });

// The ADTS headers put in front of the MP4's bare AAC frames are exactly
// those the ADTS muxer writes for the same track.
TEST(MediaSource, AacFramesGetTheHeadersTheAdtsMuxerWrites) {
  LedgerAllocator ledger;
  MediaSource source;
  ASSERT_EQ(source.Open(ClipReader::PathOf("h264_aac.mp4"), MediaSource::SourceGuidFor("a")), kOk);
  std::vector<uint8_t> framed;
  for (;;) {
    Stream* s = nullptr;
    const int result = source.ReadNext(ledger, &s);
    if (result != kOk) {
      EXPECT_EQ(result, kErrNothing);
      break;
    }
    // Audio payloads are joined in reading order to rebuild a whole ADTS stream. Video records are
    // skipped but still released.
    if (s->type == kStreamAudio) framed.insert(framed.end(), s->Payload(), s->Payload() + s->payloadLength);
    ledger.Release(s);
  }
  std::ifstream file(ClipReader::PathOf("h264_aac_audio.aac"), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A file that cannot be opened gives an empty vector, which the next check reports
  // before any comparison.
  const std::vector<uint8_t> muxed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(muxed.empty());
  // Comparing inside EXPECT_TRUE reports the two sizes instead of printing the contents of both
  // vectors.
  EXPECT_TRUE(framed == muxed) << framed.size() << " bytes framed, " << muxed.size() << " muxed";
}

// A key frame comes with the parameter sets seen so far in front; when the
// stream has carried none, it comes as the container has it.
TEST(MediaSource, KeyFramesOfAStreamWithoutParameterSetsComeAsTheyAre) {
  // ClipReader reads the same file independently and supplies the expected bytes and key flags,
  // packet by packet.
  ClipReader reader;
  ASSERT_TRUE(reader.Open("h264_no_parameter_sets.ts")) << reader.Error();
  const std::vector<ClipPacket>& packets = reader.Packets();
  ASSERT_EQ(packets.size(), 12u);
  LedgerAllocator ledger;
  MediaSource source;
  ASSERT_EQ(source.Open(ClipReader::PathOf("h264_no_parameter_sets.ts"), MediaSource::SourceGuidFor("n")), kOk);
  size_t pictures = 0;
  for (;;) {
    Stream* s = nullptr;
    const int result = source.ReadNext(ledger, &s);
    if (result != kOk) {
      EXPECT_EQ(result, kErrNothing);
      break;
    }
    // Guards the indexing below should the source give more records than there are packets; the
    // count after the loop catches too few.
    ASSERT_LT(pictures, packets.size());
    const std::vector<uint8_t> payload(s->Payload(), s->Payload() + s->payloadLength);
    EXPECT_TRUE(payload == packets[pictures].bytes) << "picture " << pictures;
    // The comparison yields a plain bool, so gtest binds no reference to a packed field.
    EXPECT_EQ(s->desc.videoEnc.frameType == kKeyFrame, packets[pictures].key) << "picture " << pictures;
    ++pictures;
    ledger.Release(s);
  }
  EXPECT_EQ(pictures, packets.size());
}

// The order matters, as one object goes through every state: reading before Open is refused, three
// failed Opens must leave it usable for the fourth, and once open it refuses another Open. A null
// Guid is refused even with a readable file, while pcm_only.wav gives the same kErrMissing as a
// file that does not exist.
TEST(MediaSource, RefusesWhatItCannotRead) {
  MediaSource source;
  LedgerAllocator ledger;
  Stream* s = nullptr;
  EXPECT_EQ(source.ReadNext(ledger, &s), kErrInvalidArg);
  EXPECT_EQ(source.Open(ClipReader::PathOf("h264_aac.mp4"), Guid()), kErrInvalidArg);
  EXPECT_EQ(source.Open(ClipReader::PathOf("no_such_clip.mp4"), MediaSource::SourceGuidFor("x")), kErrMissing);
  EXPECT_EQ(source.Open(ClipReader::PathOf("pcm_only.wav"), MediaSource::SourceGuidFor("x")), kErrMissing);
  ASSERT_EQ(source.Open(ClipReader::PathOf("h264_aac.mp4"), MediaSource::SourceGuidFor("x")), kOk);
  EXPECT_EQ(source.Open(ClipReader::PathOf("h264_aac.mp4"), MediaSource::SourceGuidFor("x")), kErrInvalidArg);
}

// A record the allocator cannot give loses that sample only; reading goes on.
TEST(MediaSource, AllocationFailureLosesOneSample) {
  LedgerAllocator ledger;
  MediaSource source;
  ASSERT_EQ(source.Open(ClipReader::PathOf("mjpeg_pcm.avi"), MediaSource::SourceGuidFor("y")), kOk);
  // Set after Open, so that the failure falls on the first ReadNext and not on anything Open may
  // allocate.
  ledger.FailNextAllocations(1);
  Stream* s = nullptr;
  EXPECT_EQ(source.ReadNext(ledger, &s), kErrNoMemory);
  EXPECT_EQ(s, nullptr);
  int count = 0;
  // The loop ends on any code but kOk, so an early error also shows up as a low count. The clip
  // has 25 pictures and no audio records; with one lost, 24 remain.
  while (source.ReadNext(ledger, &s) == kOk) {
    ++count;
    ledger.Release(s);
  }
  EXPECT_EQ(count, 24);
}

// The same name must give the same Guid each time, and names that differ in one character must
// give different ones. Open refuses a null Guid, so none may come from here.
TEST(MediaSource, SourceGuidIsStableAndTellsSourcesApart) {
  EXPECT_EQ(MediaSource::SourceGuidFor("rtsp://camera/1"), MediaSource::SourceGuidFor("rtsp://camera/1"));
  EXPECT_NE(MediaSource::SourceGuidFor("rtsp://camera/1"), MediaSource::SourceGuidFor("rtsp://camera/2"));
  EXPECT_FALSE(MediaSource::SourceGuidFor("").IsNull());
}

// ---- ADTS framing -------------------------------------------------------------

TEST(AdtsFramer, WritesTheHeaderOfTheConfiguredLayout) {
  // AAC-LC, 48 kHz (index 3), two channels.
  const uint8_t config[] = {0x11, 0x90};
  AdtsFramer framer(config, sizeof config);
  ASSERT_TRUE(framer.Valid());
  uint8_t header[AdtsFramer::kHeaderLength];
  // The argument is the payload length without the header: 100 bytes plus the 7 of the header give
  // the 107 written into it.
  ASSERT_TRUE(framer.WriteHeader(100, header));
  const uint8_t expected[] = {0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC};  // frame length 107
  EXPECT_TRUE(std::equal(header, header + 7, expected));
  EXPECT_TRUE(AdtsFramer::HasHeader(header, sizeof header));
  // A payload already kMaxFrameLength long goes over the limit once the header's 7 bytes are
  // added, so the call must report failure.
  EXPECT_FALSE(framer.WriteHeader(AdtsFramer::kMaxFrameLength, header)) << "too long for 13 bits";
}

// An ADTS header has room only for a sampling rate index, a two-bit profile and a channel
// configuration number. A rate spelled out in hertz or an object type of 0 has no place in it, and
// configurations too short to hold these fields are refused too. HE-AAC passes because its core is
// plain LC.
TEST(AdtsFramer, RefusesConfigurationsAdtsCannotExpress) {
  struct Case {
    const char* name;
    std::vector<uint8_t> config;
    bool valid;
  };
  const Case cases[] = {
      {"LC 44.1 kHz mono", {0x12, 0x08}, true},
      {"HE-AAC 24 kHz core, 48 kHz extension, LC core", {0x2B, 0x11, 0x88, 0x00}, true},
      {"object type 0", {0x00, 0x10}, false},
      {"explicit sampling rate", {0x17, 0x80, 0x00, 0x00, 0x00}, false},
      {"channel configuration 0", {0x11, 0x80}, false},
      {"one byte", {0x11}, false},
      {"empty", {}, false},
  };
  // For the case without bytes, data() may be null with a size of 0, and the constructor has to
  // cope with that.
  for (const Case& c : cases)
    EXPECT_EQ(AdtsFramer(c.config.data(), c.config.size()).Valid(), c.valid) << c.name;
}

}  // namespace
}  // namespace Tamrel::Test
