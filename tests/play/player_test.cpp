// tamrel-play's Player through the search client and the FFmpeg plug-in:
// forward play gives libavcodec's own pictures; every other way of playing
// (step mode, several media threads, ranges, key frames only, backward
// frame by frame a group of pictures at a time, backward key frames) gives
// exactly the forward pictures it should, in its order, bit for bit. Every
// run goes over a ledger allocator and ends with nothing leaked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
}

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ClipReader.h"
#include "CodecTypes.h"
#include "GopIndex.h"
#include "LedgerAllocator.h"
#include "MediaSource.h"
#include "PixelFormat.h"
#include "PlayRun.h"
#include "ReferenceDecoder.h"
#include "ResultCodes.h"
#include "WaitFor.h"

namespace Tamrel::Test {
namespace {

constexpr int64_t kOrigin = Player::kTimeOrigin;
constexpr int kPictures = 50;  // of each gop clip: 2 s at 25 a second
constexpr int64_t kInterval = 40;

// The forward playback every other one is measured against.
std::vector<CollectedFrame> Forward(const std::string& file) {
  PlayRun run(PlayRun::Options(PlayRun::ClipPath(file)));
  EXPECT_EQ(run.played, 0) << run.error;
  return run.frames;
}

TEST(Player, ForwardPicturesAreLibavcodecsOwn) {
  // The same samples the player streams, decoded by libavcodec directly.
  std::vector<ClipPacket> packets;
  {
    LedgerAllocator ledger;
    MediaSource source;
    ASSERT_EQ(source.Open(PlayRun::ClipPath("gop.mp4"), MediaSource::SourceGuidFor("reference")), kOk);
    Stream* s = nullptr;
    while (source.ReadNext(ledger, &s) == kOk) {
      packets.push_back({std::vector<uint8_t>(s->Payload(), s->Payload() + s->payloadLength),
                         s->desc.videoEnc.frameType == kKeyFrame});
      ledger.Release(s);
    }
  }
  const std::vector<FramePtr> decoded = ReferenceDecoder::DecodeAll(AV_CODEC_ID_H264, packets);
  ASSERT_EQ(decoded.size(), size_t(kPictures));

  PlayRun run(PlayRun::Options(PlayRun::ClipPath("gop.mp4")));
  ASSERT_EQ(run.played, 0) << run.error;
  EXPECT_TRUE(run.warning.empty()) << run.warning;
  ASSERT_EQ(run.frames.size(), size_t(kPictures));
  for (int i = 0; i < kPictures; ++i) {
    const CollectedFrame& f = run.frames[size_t(i)];
    EXPECT_EQ(f.time, kOrigin + i * kInterval);
    EXPECT_EQ(f.pixelFormat, kPixelFormatI420);
    EXPECT_EQ(f.frameType == kKeyFrame, i % 10 == 0) << "picture " << i;
    EXPECT_TRUE(f.bytes == ReferenceDecoder::Convert(decoded[size_t(i)].get(), kPixelFormatI420, 176, 144))
        << "picture " << i;
  }
  EXPECT_EQ(run.report.delivered, uint64_t(kPictures));
  EXPECT_EQ(run.report.dropped, 0u);
  EXPECT_EQ(run.report.firstTime, 0);
  EXPECT_EQ(run.report.lastTime, (kPictures - 1) * kInterval);
  EXPECT_TRUE(run.report.ended);
}

TEST(Player, ContainersGiveTheSamePictures) {
  const std::vector<CollectedFrame> mp4 = Forward("gop.mp4");
  for (const char* file : {"gop.mkv", "gop.h264"}) {
    const std::vector<CollectedFrame> other = Forward(file);
    ASSERT_EQ(other.size(), mp4.size()) << file;
    for (size_t i = 0; i < mp4.size(); ++i) {
      EXPECT_EQ(other[i].time, mp4[i].time) << file << " picture " << i;
      EXPECT_TRUE(other[i].bytes == mp4[i].bytes) << file << " picture " << i;
    }
  }
}

struct PlayCase {
  const char* name;
  const char* file;
  uint8_t direction;
  bool step;
  bool keysOnly;
  int64_t begin, end;  // clip ms, -1 open
  uint64_t threads;
  int32_t speed;
};
void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

// Groups start at 0, 400, 800, 1200 and 1600 ms; 440 and 1160 fall inside.
const PlayCase kCases[] = {
    {"ForwardStepMode", "gop.mp4", kForward, true, false, -1, -1, 1, 0},
    {"ForwardThreeMediaThreads", "gop.mp4", kForward, false, false, -1, -1, 3, 0},
    {"ForwardRangeInsideGroups", "gop.mp4", kForward, false, false, 440, 1160, 1, 0},
    {"ForwardStepRange", "gop.mp4", kForward, true, false, 440, 1160, 1, 0},
    {"ForwardKeyFramesOnly", "gop.mp4", kForward, false, true, -1, -1, 1, 1000},
    {"BackwardMp4", "gop.mp4", kBackward, false, false, -1, -1, 1, 0},
    {"BackwardMatroska", "gop.mkv", kBackward, false, false, -1, -1, 1, 0},
    {"BackwardRawH264", "gop.h264", kBackward, false, false, -1, -1, 1, 0},
    {"BackwardRangeInsideGroups", "gop.mp4", kBackward, false, false, 440, 1160, 1, 0},
    {"BackwardFromTheMiddle", "gop.mp4", kBackward, false, false, -1, 1000, 1, 0},
    {"BackwardKeyFrames", "gop.mp4", kBackward, false, true, -1, -1, 1, 1000},
    {"BackwardKeyFramesInRange", "gop.mp4", kBackward, false, true, 440, 1160, 1, 1000},
};

class PlayWays : public ::testing::TestWithParam<PlayCase> {};

TEST_P(PlayWays, DeliverTheForwardPicturesInTheirOrder) {
  const PlayCase& c = GetParam();
  std::vector<CollectedFrame> expected;
  for (const CollectedFrame& f : Forward(c.file)) {
    const int64_t clip = f.time - kOrigin;
    if ((c.begin >= 0 && clip < c.begin) || (c.end >= 0 && clip > c.end)) continue;
    if (c.keysOnly && f.frameType != kKeyFrame) continue;
    expected.push_back(f);
  }
  if (c.direction == kBackward) std::reverse(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty());

  PlayOptions o = PlayRun::Options(PlayRun::ClipPath(c.file));
  o.direction = c.direction;
  o.step = c.step;
  o.keyFramesOnly = c.keysOnly;
  o.begin = c.begin;
  o.end = c.end;
  o.threads = c.threads;
  o.speed = c.speed;
  PlayRun run(o);
  ASSERT_EQ(run.opened, 0) << run.error;
  ASSERT_EQ(run.played, 0) << run.error;
  EXPECT_TRUE(run.warning.empty()) << run.warning;
  ASSERT_EQ(run.frames.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(run.frames[i].time, expected[i].time) << "frame " << i;
    EXPECT_TRUE(run.frames[i].bytes == expected[i].bytes) << "frame " << i << " at " << expected[i].time;
  }
  EXPECT_EQ(run.report.delivered, expected.size());
  EXPECT_EQ(run.report.candidates, expected.size());
  EXPECT_EQ(run.report.dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Clips, PlayWays, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Real-world files, against FFmpeg's own decoding ---------------------------

// One picture as FFmpeg's framemd5 muxer lists it: clip time and the MD5 of
// its packed yuv420p bytes.
struct ReferencePicture {
  int64_t clipMs = 0;
  std::string md5;
};

std::vector<ReferencePicture> ReadFrameMd5(const std::string& path) {
  std::vector<ReferencePicture> pictures;
  std::ifstream in(path);
  int64_t num = 1, den = 1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#tb 0: ", 0) == 0) {
      std::sscanf(line.c_str() + 7, "%lld/%lld", reinterpret_cast<long long*>(&num),
                  reinterpret_cast<long long*>(&den));
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::stringstream fields(line);
    std::string stream, dts, pts, duration, size, md5;
    std::getline(fields, stream, ',');
    std::getline(fields, dts, ',');
    std::getline(fields, pts, ',');
    std::getline(fields, duration, ',');
    std::getline(fields, size, ',');
    std::getline(fields, md5);
    md5.erase(0, md5.find_first_not_of(' '));
    pictures.push_back({std::stoll(pts) * 1000 * num / den, md5});
  }
  return pictures;
}

std::string Md5Of(const std::vector<uint8_t>& bytes) {
  uint8_t sum[16];
  av_md5_sum(sum, bytes.data(), bytes.size());
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", sum[i]);
  return text;
}

struct FileCase {
  const char* name;
  const char* file;
  int64_t begin, end;  // clip ms of a range whose ends fall inside groups
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

const FileCase kFiles[] = {
    {"MatroskaH264BFrames", "h264_bframes.mkv", 300, 1100},
    {"MatroskaHevcBFrames", "hevc_bframes.mkv", 300, 1100},
    {"TransportStreamBFrames", "h264_bframes.ts", 300, 1100},
    {"TransportStreamCutBeforeAKeyFrame", "h264_cut.ts", 300, 1100},
    {"AviMpeg4BFrames", "mpeg4_bframes.avi", 300, 1100},
    {"OpenGopH264", "h264_open_gop.mp4", 300, 1100},
    {"Mp4EditList", "h264_edit_list.mp4", 300, 1100},
    {"Mp4EditListLeavingOutMostOfAGroup", "h264_long_edit_list.mp4", 300, 1500},
    {"Odd321x241", "odd_321x241.mp4", 100, 700},
    {"Tiny16x16", "tiny_16x16.mp4", 100, 700},
};

class RealFiles : public ::testing::TestWithParam<FileCase> {};

// Forward, backward, over a range both ways and key frames only both ways,
// tamrel-play shows exactly the pictures FFmpeg shows, in their order, bit
// for bit, and says so.
TEST_P(RealFiles, ShowWhatFfmpegShows) {
  const FileCase& c = GetParam();
  const std::vector<ReferencePicture> reference = ReadFrameMd5(PlayRun::ClipPath(c.file) + ".framemd5");
  ASSERT_FALSE(reference.empty());
  // The clip times of the key frames the container marks and shows.
  std::set<int64_t> keys;
  {
    LedgerAllocator ledger;
    MediaSource source;
    ASSERT_EQ(source.Open(PlayRun::ClipPath(c.file), MediaSource::SourceGuidFor(c.file)), kOk);
    ASSERT_EQ(source.SelectTrack(source.Tracks()[0].index), kOk);
    source.SetTimeOffset(-source.StartTime());
    GopIndex index;
    ASSERT_EQ(index.Build(source, source.Tracks()[0].index, ledger), kOk);
    for (const GopIndex::Group& g : index.Groups())
      if (!index.Pictures()[g.first].hidden) keys.insert(g.keyShown);
  }
  ASSERT_FALSE(keys.empty());
  enum Range { kWhole, kInsideGroups, kFromNewestKey };
  struct Way {
    const char* name;
    uint8_t direction;
    Range range;
    bool keysOnly;
  };
  for (const Way& way : {Way{"forward", kForward, kWhole, false}, Way{"backward", kBackward, kWhole, false},
                         Way{"forward over the range", kForward, kInsideGroups, false},
                         Way{"backward over the range", kBackward, kInsideGroups, false},
                         // The newest group alone, which an open group cannot make.
                         Way{"backward from the newest key frame", kBackward, kFromNewestKey, false},
                         Way{"key frames only", kForward, kWhole, true},
                         Way{"key frames only, backward", kBackward, kWhole, true}}) {
    const int64_t begin = way.range == kInsideGroups ? c.begin : way.range == kFromNewestKey ? *keys.rbegin() : -1;
    const int64_t end = way.range == kInsideGroups ? c.end : -1;
    std::vector<ReferencePicture> expected;
    for (const ReferencePicture& r : reference)
      if ((begin < 0 || r.clipMs >= begin) && (end < 0 || r.clipMs <= end) && (!way.keysOnly || keys.count(r.clipMs) != 0))
        expected.push_back(r);
    if (way.direction == kBackward) std::reverse(expected.begin(), expected.end());
    PlayOptions o = PlayRun::Options(PlayRun::ClipPath(c.file));
    o.direction = way.direction;
    o.begin = begin;
    o.end = end;
    if (way.keysOnly) {
      o.keyFramesOnly = true;
      o.speed = 1000;  // key frames only is paced
    }
    PlayRun run(o);
    ASSERT_EQ(run.opened, 0) << way.name << ": " << run.error;
    EXPECT_EQ(run.played, 0) << way.name << ": " << run.error;
    EXPECT_EQ(run.report.candidates, expected.size()) << way.name << ": pictures in the range";
    EXPECT_EQ(run.report.delivered, expected.size()) << way.name;
    EXPECT_EQ(run.frames.size(), expected.size()) << way.name;
    for (size_t i = 0; i < std::min(run.frames.size(), expected.size()); ++i) {
      const CollectedFrame& f = run.frames[i];
      EXPECT_EQ(Md5Of(f.bytes), expected[i].md5) << way.name << ": picture " << i << " of " << expected.size()
                                                 << ", FFmpeg's at " << expected[i].clipMs << " ms";
      EXPECT_EQ(f.time - run.origin, expected[i].clipMs) << way.name << ": picture " << i;
    }
  }
}

// The reader under the player, on the same files: decoding times rise
// strictly, the display times of the pictures shown are FFmpeg's, every key
// frame decodes on its own (its parameter sets in front), and a seek to any
// time lands on the newest key frame shown at or before it.
TEST_P(RealFiles, ReaderStampsEveryPacketAndSeeksToTheKeyFrameBefore) {
  const FileCase& c = GetParam();
  const std::vector<ReferencePicture> reference = ReadFrameMd5(PlayRun::ClipPath(c.file) + ".framemd5");
  LedgerAllocator ledger;
  MediaSource source;
  ASSERT_EQ(source.Open(PlayRun::ClipPath(c.file), MediaSource::SourceGuidFor(c.file)), kOk) << source.Error();
  const TrackInfo track = source.Tracks()[0];
  ASSERT_EQ(track.type, kStreamVideo);
  ASSERT_EQ(source.SelectTrack(track.index), kOk);
  source.SetTimeOffset(kOrigin - source.StartTime());
  const AVCodecID codec = track.codecType == kCodecTypeHevc    ? AV_CODEC_ID_HEVC
                          : track.codecType == kCodecTypeH264 ? AV_CODEC_ID_H264
                                                              : AV_CODEC_ID_MPEG4;
  std::vector<int64_t> shown;
  int64_t last = INT64_MIN;
  bool keySeen = false;
  for (;;) {
    Stream* s = nullptr;
    const int read = source.ReadNext(ledger, &s);
    if (read == kErrNothing) break;
    ASSERT_EQ(read, kOk) << source.Error();
    const int64_t time = s->time;
    EXPECT_GT(time, last) << "decoding times rise";
    last = time;
    const bool key = s->desc.videoEnc.frameType == kKeyFrame;
    keySeen = keySeen || key;
    if (keySeen && !IsHiddenPicture(*s)) shown.push_back(DisplayTimeOf(*s) - kOrigin);
    if (key) {
      const std::vector<ClipPacket> alone = {{std::vector<uint8_t>(s->Payload(), s->Payload() + s->payloadLength), true}};
      EXPECT_EQ(ReferenceDecoder::DecodeAll(codec, alone).size(), 1u) << "key frame at " << time << " on its own";
    }
    ledger.Release(s);
  }
  std::sort(shown.begin(), shown.end());
  std::vector<int64_t> expected;
  for (const ReferencePicture& r : reference) expected.push_back(r.clipMs);
  EXPECT_EQ(shown, expected);

  GopIndex index;
  ASSERT_EQ(source.SeekTo(track.index, INT64_MIN / 2), kOk) << source.Error();
  ASSERT_EQ(index.Build(source, track.index, ledger), kOk);
  ASSERT_GE(index.Groups().size(), 2u);
  // Every key frame's own time, a time inside each group, and the middle of the first.
  std::vector<int64_t> targets;
  for (const GopIndex::Group& g : index.Groups()) {
    targets.push_back(g.keyShown);
    targets.push_back(g.keyShown + 100);
  }
  for (const int64_t target : targets) {
    ASSERT_EQ(source.SeekTo(track.index, target), kOk) << source.Error();
    Stream* s = nullptr;
    ASSERT_EQ(source.ReadNext(ledger, &s), kOk);
    const int64_t landed = DisplayTimeOf(*s);
    const bool key = s->desc.videoEnc.frameType == kKeyFrame;
    ledger.Release(s);
    EXPECT_TRUE(key) << "seek to " << target;
    EXPECT_EQ(landed, index.Groups()[size_t(index.KeyGroupAt(target))].keyShown) << "seek to " << target;
  }
  ledger.ExpectNoneOutstanding();
}

INSTANTIATE_TEST_SUITE_P(Files, RealFiles, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// More samples than the client buffers while the host is slow to take its
// first picture: the client asks to pause and to resume, and every picture
// still comes, forward and backward (step mode, with its own lower limit).
TEST(Player, PausesAndResumesWhileTheClientBuffers) {
  constexpr auto kSlow = PlayRun::Host::kSlowUntilPaused;
  PlayRun forward(PlayRun::Options(PlayRun::ClipPath("long.mp4")), -1, kSlow);
  ASSERT_EQ(forward.played, 0) << forward.error;
  EXPECT_EQ(forward.frames.size(), 600u);
  EXPECT_GE(forward.report.pauses, 1u);

  PlayOptions o = PlayRun::Options(PlayRun::ClipPath("long.mp4"));
  o.direction = kBackward;
  PlayRun backward(o, -1, kSlow);
  ASSERT_EQ(backward.played, 0) << backward.error;
  EXPECT_GE(backward.report.pauses, 1u);
  ASSERT_EQ(backward.frames.size(), forward.frames.size());
  for (size_t i = 0; i < forward.frames.size(); ++i)
    ASSERT_TRUE(backward.frames[i].bytes == forward.frames[forward.frames.size() - 1 - i].bytes) << "frame " << i;
}

// Pacing holds frames back to their time at the speed: never faster.
TEST(Player, SpeedSpacesTheFrames) {
  struct Case {
    const char* name;
    uint8_t direction;
    int32_t speed;
    int64_t end;   // clip ms: frames 0 to end
    double least;  // seconds the playback must at least take
  };
  const Case cases[] = {
      {"four times faster", kForward, 4, 800, 0.8 / 4},
      {"two times slower", kForward, -2, 200, 0.2 * 2},
      {"backward, four times faster", kBackward, 4, 800, 0.8 / 4},
  };
  for (const Case& c : cases) {
    PlayOptions o = PlayRun::Options(PlayRun::ClipPath("gop.mp4"));
    o.direction = c.direction;
    o.speed = c.speed;
    o.end = c.end;
    PlayRun run(o);
    ASSERT_EQ(run.played, 0) << c.name << ": " << run.error;
    EXPECT_EQ(run.frames.size(), size_t(c.end / kInterval + 1)) << c.name;
    // A little under the span: the first frame's wait is not counted.
    EXPECT_GE(run.report.wallSeconds, c.least * 0.9) << c.name;
  }
}

// Interrupt ends the playback soon, with what was delivered kept.
TEST(Player, InterruptEndsPlaybackEarly) {
  for (const uint8_t direction : {kForward, kBackward}) {
    LedgerAllocator ledger;
    CollectingSink sink;
    {
      Player player(ledger);
      player.AddSink(&sink);
      PlayOptions o = PlayRun::Options(PlayRun::ClipPath("gop.mp4"));
      o.speed = 1;
      o.direction = direction;
      ASSERT_EQ(player.Open(o), 0) << player.Error();
      int played = -1;
      std::thread playing([&] { played = player.Play(); });
      const bool some = WaitFor([&] { return !sink.Frames().empty(); });
      player.Interrupt();
      playing.join();
      ASSERT_TRUE(some);
      EXPECT_EQ(played, 0) << player.Error();
      EXPECT_EQ(player.Warning(), "interrupted");
      EXPECT_LT(sink.Frames().size(), size_t(kPictures));
    }
    ledger.ExpectNoneOutstanding();
  }
}

// A sink that cannot go on (a closed pipe) ends the playback with its
// reason.
TEST(Player, FailingSinkStopsPlayback) {
  for (const uint8_t direction : {kForward, kBackward}) {
    PlayOptions o = PlayRun::Options(PlayRun::ClipPath("gop.mp4"));
    o.direction = direction;
    PlayRun run(o, 5);
    EXPECT_EQ(run.played, 1);
    EXPECT_EQ(run.error, "the collector is full");
    EXPECT_EQ(run.frames.size(), 5u);
    EXPECT_EQ(run.report.delivered, 5u);
  }
}

TEST(Player, RefusesWhatItCannotPlay) {
  struct Case {
    const char* name;
    std::string input;
    std::string pluginDir;
    uint8_t direction;
    int64_t begin;
    const char* says;
  };
  const std::string plugins = TAMREL_CODEC_PLUGIN_DIR;
  const Case cases[] = {
      {"missing file", PlayRun::ClipPath("no_such.mp4"), plugins, kForward, -1, "No such file or directory"},
      {"sound only", PlayRun::ClipPath("sound.wav"), plugins, kForward, -1, "has no video track"},
      {"unsupported video codec", PlayRun::ClipPath("ffv1.mkv"), plugins, kForward, -1,
       "unsupported video codec ffv1"},
      {"no plug-in directory", PlayRun::ClipPath("gop.mp4"), "/no/such/dir", kForward, -1, "does not exist"},
      {"range after the clip, backward", PlayRun::ClipPath("gop.mp4"), plugins, kBackward, 5000,
       "no picture of"},
  };
  for (const Case& c : cases) {
    PlayOptions o = PlayRun::Options(c.input);
    o.pluginDir = c.pluginDir;
    o.direction = c.direction;
    o.begin = c.begin;
    PlayRun run(o);
    EXPECT_EQ(run.opened, 1) << c.name;
    EXPECT_NE(run.error.find(c.says), std::string::npos) << c.name << ": " << run.error;
    EXPECT_TRUE(run.frames.empty()) << c.name;
  }
}

// A plug-in directory without a module for the codec decodes nothing: the
// playback ends and says so.
TEST(Player, NoDecoderMeansNoPicture) {
  const std::string dir = ::testing::TempDir() + "/play_no_codec_" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && echo text > '" + dir + "/readme.txt'").c_str()), 0);
  PlayOptions o = PlayRun::Options(PlayRun::ClipPath("gop.mp4"));
  o.pluginDir = dir;
  PlayRun run(o);
  std::system(("rm -rf '" + dir + "'").c_str());
  ASSERT_EQ(run.opened, 0) << run.error;
  EXPECT_EQ(run.played, 1);
  EXPECT_NE(run.error.find("could be decoded"), std::string::npos) << run.error;
  EXPECT_EQ(run.report.candidates, uint64_t(kPictures));
  EXPECT_EQ(run.report.delivered, 0u);
}

// Nothing in the range: an error, not a silent success.
TEST(Player, EmptyRangeIsAnError) {
  PlayOptions o = PlayRun::Options(PlayRun::ClipPath("gop.mp4"));
  o.begin = 5000;
  PlayRun run(o);
  ASSERT_EQ(run.opened, 0) << run.error;
  EXPECT_EQ(run.played, 1);
  EXPECT_NE(run.error.find("nothing to play"), std::string::npos) << run.error;
}

}  // namespace
}  // namespace Tamrel::Test
