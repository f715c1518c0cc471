// The first file's sound played in sync with its pictures (--audio): the
// WAV file of what the client delivered against FFmpeg's own decoding of
// the sound track, and the order of delivery: every slice's sound before
// its pictures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "LedgerAllocator.h"
#include "MultiPlayer.h"
#include "PlayRun.h"
#include "WavWriter.h"

namespace Tamrel::Test {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Records what was delivered, sound and pictures, in one order.
class Timeline : public FrameSink {
 public:
  struct Entry {
    uint8_t type;
    int64_t time;
  };
  bool Put(const Stream& frame) override {
    entries.push_back({frame.type, frame.time});
    return true;
  }
  std::string Error() const override { return {}; }
  std::vector<Entry> entries;  // the player serialises Put
};

std::vector<int16_t> Samples(const std::string& bytes, size_t skip) {
  std::vector<int16_t> out;
  for (size_t i = skip; i + 1 < bytes.size(); i += 2)
    out.push_back(int16_t(uint16_t(uint8_t(bytes[i])) | uint16_t(uint8_t(bytes[i + 1])) << 8));
  return out;
}

TEST(Sound, WavIsFfmpegsDecodingAndEachSliceSoundsBeforeItsPictures) {
  const std::string clip = PlayRun::ClipPath("av_aac.mp4");
  const std::string wavPath = ::testing::TempDir() + "/sound_" + std::to_string(::getpid()) + ".wav";
  Timeline timeline;
  {
    LedgerAllocator ledger;
    PlayOptions options = PlayRun::Options(clip);
    options.speed = 1;  // the A/V stream is paced at speed 1 whatever the speed
    options.audio = true;
    MultiPlayer player(ledger);
    ASSERT_EQ(player.Open(options), 0) << player.Error();
    WavWriter wav;
    ASSERT_EQ(wav.Open(wavPath), 0);
    player.AddSink(&timeline);
    player.AddAudioSink(&wav);
    player.AddAudioSink(&timeline);
    // Not every picture: the client keeps the A/V stream's last pictures
    // that its decoder holds back (see the report); the sound is checked.
    player.Play();
    EXPECT_EQ(wav.Close(), 0);
    EXPECT_GT(player.GetReport().delivered, 0u);
  }
  const std::string wav = ReadText(wavPath);
  std::remove(wavPath.c_str());
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  const std::vector<int16_t> got = Samples(wav, 44);
  const std::vector<int16_t> want = Samples(ReadText(clip + ".s16"), 0);
  ASSERT_FALSE(want.empty());

  // The plug-in decodes every AAC frame, the encoder's leading one too,
  // which FFmpeg leaves out: find where FFmpeg's samples start in ours
  // (a whole number of 1024-sample stereo frames), then compare.
  const size_t frame = 2 * 1024;
  size_t offset = SIZE_MAX;
  for (size_t o = 0; o <= 4 * frame && o + 4096 <= got.size(); o += frame) {
    size_t close = 0;
    for (size_t i = 0; i < 4096 && i < want.size(); ++i) close += std::abs(got[o + i] - want[i]) <= 1;
    if (close >= 4000) {
      offset = o;
      break;
    }
  }
  ASSERT_NE(offset, SIZE_MAX) << "FFmpeg's sound is nowhere in what was played";
  // Within one A/V slice (1020 ms at 48 kHz stereo) of FFmpeg's count.
  const long slice = 2 * 48000 * 1020 / 1000;
  EXPECT_LE(std::labs(long(got.size() - offset) - long(want.size())), slice) << got.size() << " vs " << want.size();
  size_t compared = 0, differing = 0;
  for (size_t i = 0; i < want.size() && offset + i < got.size(); ++i, ++compared)
    differing += std::abs(got[offset + i] - want[i]) > 1;
  EXPECT_GT(compared, want.size() / 2);
  EXPECT_EQ(differing, 0u) << "of " << compared;

  // Audio before its video: every sound frame of a time up to a picture's
  // came before that picture.
  size_t pictures = 0;
  for (size_t k = 0; k < timeline.entries.size(); ++k) {
    if (timeline.entries[k].type != kStreamVideo) continue;
    ++pictures;
    for (size_t later = k + 1; later < timeline.entries.size(); ++later)
      if (timeline.entries[later].type == kStreamAudio)
        ASSERT_GT(timeline.entries[later].time, timeline.entries[k].time)
            << "sound at " << timeline.entries[later].time << " ms came after the picture at "
            << timeline.entries[k].time << " ms";
  }
  EXPECT_GT(pictures, 0u);
}

}  // namespace
}  // namespace Tamrel::Test
