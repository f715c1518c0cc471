// The FFmpeg audio decoders through the plug-in loader: G.711 exact against
// the standard expansion, AAC decoded to the sound that was encoded, the
// layout reported, options, and failures that neither crash nor overrun.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <tuple>

#include "ClipReader.h"
#include "CodecTypes.h"
#include "PluginHarness.h"
#include "ReferenceDecoder.h"
#include "ResultCodes.h"

namespace Tamrel::Test {
namespace {

// The G.711 expansions to 16-bit linear PCM, as the standard gives them.
int16_t MuLawToLinear(uint8_t code) {
  // Mu-law codes are sent inverted. Once flipped back, the low four bits are the step, the next
  // three the segment and the top bit the sign, set for negative. Code 0x00 becomes 0xFF: 15 * 8 +
  // 132 = 252, shifted by 7 is 32256, and 132 - 32256 = -32124.
  code = uint8_t(~code);
  int t = ((code & 0x0F) << 3) + 0x84;
  t <<= (code & 0x70) >> 4;
  return int16_t((code & 0x80) ? 0x84 - t : t - 0x84);
}

int16_t ALawToLinear(uint8_t code) {
  // Undoes the A-law inversion of every second bit. Here a set top bit means positive, the reverse
  // of the mu-law case after its flip.
  code ^= 0x55;
  int t = (code & 0x0F) << 4;
  const int segment = (code & 0x70) >> 4;
  // Segment 0 adds only half a step, 8; the higher ones also add the implied leading bit 0x100.
  // Code 0xAA becomes 0xFF, segment 7: (240 + 264) << 6 = 32256.
  if (segment == 0) t += 8;
  else t = (t + 0x108) << (segment - 1);
  return int16_t((code & 0x80) ? t : -t);
}

// A packed descriptor's fields as plain values (gtest binds references,
// which the packed fields cannot take).
std::tuple<int, unsigned, int> Layout(const AudioRawDesc& d) {
  return {int(d.channels), unsigned(d.sampleRate), int(d.bitsPerSample)};
}
using L = std::tuple<int, unsigned, int>;

// Joins little-endian byte pairs independently of the host's byte order: 0x84, 0x82 gives 0x8284,
// which is -32124. An odd last byte is dropped.
std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return samples;
}

// Ties a decoder class and its codec type to the expansion its output must match and to a clip in
// that law.
struct G711Case {
  const char* name;
  Guid classId;
  Guid codecType;
  int16_t (*expand)(uint8_t);
  const char* clip;
};
// Test names and failure messages show the case by its name.
void PrintTo(const G711Case& c, std::ostream* os) { *os << c.name; }

const G711Case kG711[] = {
    {"MuLaw", kFfmpegG711MuLawDecoderClassId, kCodecTypeG711MuLaw, &MuLawToLinear, "mulaw.wav"},
    {"ALaw", kFfmpegG711ALawDecoderClassId, kCodecTypeG711ALaw, &ALawToLinear, "alaw.wav"},
};

// Checks the helpers themselves at their extremes and around zero, since the decoder tests below
// take them as the truth. A-law has no zero code; its smallest values are 8 and -8.
TEST(G711Expansion, KnownCodes) {
  EXPECT_EQ(MuLawToLinear(0xFF), 0);
  EXPECT_EQ(MuLawToLinear(0x00), -32124);
  EXPECT_EQ(MuLawToLinear(0x80), 32124);
  EXPECT_EQ(ALawToLinear(0xD5), 8);
  EXPECT_EQ(ALawToLinear(0x55), -8);
  EXPECT_EQ(ALawToLinear(0xAA), 32256);
}

// Gives each test a fresh decoder for one law, so options set or sound decoded in one test cannot
// reach the next.
class G711Test : public ::testing::TestWithParam<G711Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness.Loaded());
    plugin = harness.New(GetParam().classId);
    decoder = PluginHarness::AsAudio(plugin);
    ASSERT_NE(decoder, nullptr);
    // Each code sits at its own index, so sample i of the output must be the expansion of i. The
    // counter is an int because a uint8_t would wrap before reaching 256.
    for (int i = 0; i < 256; ++i) everyCode.push_back(uint8_t(i));
  }
  DecodeOutcome Decode(const std::vector<uint8_t>& payload, uint32_t capacity = 512000) {
    return harness.DecodeAudio(*decoder, GetParam().codecType, payload, capacity);
  }
  // Declared before plugin so that it is destroyed after it: PluginDeleter still calls into the
  // module, which the harness unloads. The decoder pointer is borrowed and not freed here.
  PluginHarness harness;
  PluginPtr plugin;
  AudioDecoder* decoder = nullptr;
  std::vector<uint8_t> everyCode;
};

// A G.711 decoder reports a layout before any sound arrives, by default mono at 8000 per second,
// and the decode must report the same one.
TEST_P(G711Test, EveryCodeExpandsAsTheStandardSays) {
  AudioRawDesc before;
  ASSERT_NE(decoder->GetOutputDesc(0, &before), 0);
  EXPECT_EQ(Layout(before), L(1, 8000u, 16));
  ASSERT_NE(decoder->IsReady(), 0);
  DecodeOutcome o = Decode(everyCode);
  ASSERT_EQ(o.result, kOk);
  EXPECT_EQ(Layout(o.desc), L(1, 8000u, 16));
  const std::vector<int16_t> samples = Samples(o.bytes);
  ASSERT_EQ(samples.size(), 256u);
  for (int code = 0; code < 256; ++code) EXPECT_EQ(samples[code], GetParam().expand(uint8_t(code))) << code;
}

TEST_P(G711Test, ClipMadeByTheEncoderDecodesExactly) {
  ClipReader reader;
  ASSERT_TRUE(reader.Open(GetParam().clip)) << reader.Error();
  size_t total = 0;
  for (const ClipPacket& p : reader.Packets()) {
    DecodeOutcome o = Decode(p.bytes);
    ASSERT_EQ(o.result, kOk);
    const std::vector<int16_t> samples = Samples(o.bytes);
    // One code byte makes one 16-bit sample.
    ASSERT_EQ(samples.size(), p.bytes.size());
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], GetParam().expand(p.bytes[i])) << i;
    total += samples.size();
  }
  EXPECT_EQ(total, 4000u);  // half a second at 8000 per second
}

// Options count only until the first decode. The refused calls in between must leave the accepted
// 16000 and 2 in place, as the descriptor check shows.
TEST_P(G711Test, LayoutComesFromOptionsBeforeFirstUse) {
  ASSERT_EQ(decoder->SetOption("sample_rate", "16000"), kOk);
  ASSERT_EQ(decoder->SetOption("channels", "2"), kOk);
  EXPECT_EQ(decoder->SetOption("channels", "0"), kErrInvalidArg);
  EXPECT_EQ(decoder->SetOption("channels", "9"), kErrInvalidArg);
  EXPECT_EQ(decoder->SetOption("sample_rate", "fast"), kErrInvalidArg);
  EXPECT_EQ(decoder->SetOption("bitrate", "1"), kErrInvalidArg);
  AudioRawDesc desc;
  ASSERT_NE(decoder->GetOutputDesc(0, &desc), 0);
  EXPECT_EQ(Layout(desc), L(2, 16000u, 16));
  DecodeOutcome o = Decode(everyCode);
  ASSERT_EQ(o.result, kOk);
  EXPECT_EQ(Layout(o.desc), L(2, 16000u, 16));
  const std::vector<int16_t> samples = Samples(o.bytes);
  // Still 256 samples with two channels: the codes are taken as interleaved, so they make 128
  // sample pairs with unchanged values.
  ASSERT_EQ(samples.size(), 256u);
  for (int code = 0; code < 256; ++code) EXPECT_EQ(samples[code], GetParam().expand(uint8_t(code))) << code;
  // The value itself is valid; it is refused because sound has already been decoded.
  EXPECT_EQ(decoder->SetOption("channels", "1"), kErrNotAllowed);
}

// 256 codes make 512 bytes, so 511 is one byte short and 512 fits exactly. The same decoder must
// still work after both refusals.
TEST_P(G711Test, SoundLargerThanCapacityIsRefused) {
  EXPECT_EQ(Decode(everyCode, 511).result, kErrInvalidArg);
  EXPECT_EQ(Decode(everyCode, 0).result, kErrInvalidArg);
  DecodeOutcome o = Decode(everyCode, 512);
  EXPECT_EQ(o.result, kOk);
  EXPECT_EQ(o.bytes.size(), 512u);
}

INSTANTIATE_TEST_SUITE_P(Laws, G711Test, ::testing::ValuesIn(kG711),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- AAC -------------------------------------------------------------------

class AacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness.Loaded());
    ASSERT_TRUE(reader.Open("aac.aac")) << reader.Error();
    plugin = harness.New(kFfmpegAacDecoderClassId);
    decoder = PluginHarness::AsAudio(plugin);
    ASSERT_NE(decoder, nullptr);
  }
  DecodeOutcome Decode(const std::vector<uint8_t>& payload, uint32_t capacity = 512000) {
    return harness.DecodeAudio(*decoder, kCodecTypeAac, payload, capacity);
  }
  // Must stay ahead of plugin, as in G711Test, so that the module outlives the instance.
  PluginHarness harness;
  ClipReader reader;
  PluginPtr plugin;
  AudioDecoder* decoder = nullptr;
};

// The clip is a 1 kHz sine of amplitude 1/8 at 48 kHz, made stereo by
// ffmpeg's channel mix, which puts the mono signal into each channel 3 dB
// down (times 1/sqrt(2)):
// the sound decoded has that layout, frequency and level, and each sample is
// the decoder's own output rounded to 16 bits.
TEST_F(AacTest, DecodesToTheEncodedSineWithItsLayout) {
  AudioRawDesc desc;
  EXPECT_EQ(decoder->GetOutputDesc(0, &desc), 0) << "layout unknown before the first frame";
  ASSERT_NE(decoder->IsReady(), 0);
  // The reference is decoded in one pass beforehand. Since each packet below must yield sound,
  // frameIndex advances once per packet and pairs the two outputs.
  const std::vector<FramePtr> reference = ReferenceDecoder::DecodeAll(reader.CodecId(), reader.Packets());
  std::vector<int16_t> pcm;
  size_t frameIndex = 0;
  for (const ClipPacket& p : reader.Packets()) {
    DecodeOutcome o = Decode(p.bytes);
    ASSERT_EQ(o.result, kOk);
    EXPECT_EQ(Layout(o.desc), L(2, 48000u, 16));
    const std::vector<int16_t> samples = Samples(o.bytes);
    ASSERT_LT(frameIndex, reference.size());
    const AVFrame* frame = reference[frameIndex++].get();
    // Planar float has one array per channel, while the plug-in's samples are interleaved; hence
    // the two different indexes below.
    ASSERT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
    ASSERT_EQ(samples.size(), size_t(frame->nb_samples) * 2);
    for (int i = 0; i < frame->nb_samples; ++i) {
      for (int c = 0; c < 2; ++c) {
        const float v = reinterpret_cast<const float*>(frame->extended_data[c])[i];
        // Full scale needs the clamp: 1.0 * 32768 is 32768, one more than int16_t holds, and
        // becomes 32767.
        const double scaled = std::clamp(std::nearbyint(double(v) * 32768.0), -32768.0, 32767.0);
        ASSERT_EQ(samples[size_t(i) * 2 + c], int16_t(scaled)) << "sample " << i << " channel " << c;
      }
    }
    pcm.insert(pcm.end(), samples.begin(), samples.end());
  }
  ASSERT_NE(decoder->GetOutputDesc(0, &desc), 0);
  EXPECT_EQ(Layout(desc), L(2, 48000u, 16));

  // One second of sound plus the encoder's priming and padding.
  const size_t frames = pcm.size() / 2;
  ASSERT_GE(frames, 48000u);
  ASSERT_LE(frames, 48000u + 3 * 1024);
  // Away from the edges: level and frequency of the left channel, and the
  // right channel alike.
  double energy = 0;
  int crossings = 0;
  // Skips 4096 frames at each end, where priming and padding disturb the sine, and leaves 39808
  // frames.
  const size_t from = 4096, to = 48000 - 4096;
  for (size_t i = from; i < to; ++i) {
    const double left = pcm[2 * i];
    energy += left * left;
    // Counts sign changes in the left channel, two per period. The 39808 frames last about 0.829
    // s, so 1000 Hz gives about 1659 crossings.
    if ((pcm[2 * i] < 0) != (pcm[2 * i + 2] < 0)) ++crossings;
    EXPECT_NEAR(pcm[2 * i], pcm[2 * i + 1], 64) << i;
  }
  const double rms = std::sqrt(energy / double(to - from));
  // Peak 32768 / 8 = 4096; the first root is the channel mix (about 2896), the second turns a
  // sine's peak into its RMS value, 2048.
  EXPECT_NEAR(rms, 32768.0 / 8 / std::sqrt(2.0) / std::sqrt(2.0), 100.0);
  const double hz = crossings / 2.0 / (double(to - from) / 48000.0);
  EXPECT_NEAR(hz, 1000.0, 10.0);
}

// The fixed seed makes the garbage the same on each run. Half a frame may still decode, so only
// one failure among the ten cuts is required; the whole packets that follow must all succeed on
// the same decoder.
TEST_F(AacTest, CorruptFramesFailAndCleanFramesDecodeAfterwards) {
  std::mt19937 random(7);
  std::vector<uint8_t> garbage(700);
  for (uint8_t& b : garbage) b = uint8_t(random());
  const int garbageResult = Decode(garbage).result;
  EXPECT_NE(garbageResult, kOk);
  int failures = 0;
  for (size_t i = 0; i < 10; ++i) {
    std::vector<uint8_t> cut = reader.Packets()[i].bytes;
    cut.resize(cut.size() / 2);
    const int result = Decode(cut).result;
    if (result != kOk) ++failures;
  }
  EXPECT_GT(failures, 0);
  for (size_t i = 10; i < 14; ++i) EXPECT_EQ(Decode(reader.Packets()[i].bytes).result, kOk) << i;
}

// One frame is 1024 samples * 2 channels * 2 bytes = 4096 bytes, so 4095 is one short.
TEST_F(AacTest, SoundLargerThanCapacityIsRefused) {
  EXPECT_EQ(Decode(reader.Packets()[0].bytes, 4095).result, kErrInvalidArg);
  DecodeOutcome o = Decode(reader.Packets()[1].bytes, 4096);
  EXPECT_EQ(o.result, kOk);
  EXPECT_EQ(o.bytes.size(), 4096u);
}

TEST_F(AacTest, RefusesNullArgumentsAndG711Options) {
  uint8_t out[8];
  // An arbitrary start value: finding 3 again at the end shows that none of the refused calls
  // wrote the length.
  uint32_t length = 3;
  AudioRawDesc desc;
  const std::vector<uint8_t>& p = reader.Packets()[0].bytes;
  EXPECT_EQ(decoder->DecodeFrame(nullptr, 5, out, sizeof out, &length, &desc), kErrInvalidArg);
  EXPECT_EQ(decoder->DecodeFrame(p.data(), 0, out, sizeof out, &length, &desc), kErrInvalidArg);
  EXPECT_EQ(decoder->DecodeFrame(p.data(), uint32_t(p.size()), nullptr, sizeof out, &length, &desc), kErrInvalidArg);
  EXPECT_EQ(decoder->DecodeFrame(p.data(), uint32_t(p.size()), out, sizeof out, nullptr, &desc), kErrInvalidArg);
  EXPECT_EQ(decoder->DecodeFrame(p.data(), uint32_t(p.size()), out, sizeof out, &length, nullptr), kErrInvalidArg);
  EXPECT_EQ(length, 3u);
  // The G.711 decoders take this option; the AAC layout comes from the stream instead.
  EXPECT_EQ(decoder->SetOption("sample_rate", "8000"), kErrInvalidArg);
}

}  // namespace
}  // namespace Tamrel::Test
