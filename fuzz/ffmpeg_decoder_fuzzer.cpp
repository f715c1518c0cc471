// Each decoder class of the FFmpeg codec module, loaded through the plug-in
// loader as the codec manager loads it, on input payloads after a few valid
// samples of its codec, into every picture format it writes.
//
// Input: a byte choosing the class (four video, three audio), one choosing
// the picture format, one the size the caller states and how the decoder is
// driven (DecodeFrame or DecodePicture, options), then samples until the
// input ends. A sample is a flag byte and, as it says: the next valid
// packet of the codec's clip as it is, damaged at input-chosen places, cut
// short, or followed by input bytes; or a run of input bytes alone.
//
// Every output goes into a buffer with a guard zone behind the capacity the
// decoder is told: the libraries beneath the plug-in are not instrumented,
// so a write into the guard zone (or any write by a failed call, or a
// changed length) is what shows an overrun. The valid packets come from
// clips the ffmpeg program makes at build time.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AudioDecoder.h"
#include "ClipReader.h"
#include "Codec.h"
#include "CodecTypes.h"
#include "FuzzInput.h"
#include "FuzzLedger.h"
#include "PixelFormat.h"
#include "PluginLoader.h"
#include "PluginModule.h"
#include "ResultCodes.h"
#include "VideoDecoder.h"

namespace {

using namespace Tamrel;
using Fuzz::Fail;
using Fuzz::FuzzInput;

struct ClassCase {
  const Guid* classId;
  const Guid* codecType;
  const char* clip;
  bool video;
};
const ClassCase kClasses[] = {
    {&kFfmpegH264DecoderClassId, &kCodecTypeH264, "h264.h264", true},
    {&kFfmpegHevcDecoderClassId, &kCodecTypeHevc, "hevc.hevc", true},
    {&kFfmpegMjpegDecoderClassId, &kCodecTypeMjpeg, "mjpeg.mjpeg", true},
    {&kFfmpegMpeg4VideoDecoderClassId, &kCodecTypeMpeg4Video, "mpeg4.m4v", true},
    {&kFfmpegG711MuLawDecoderClassId, &kCodecTypeG711MuLaw, "mulaw.wav", false},
    {&kFfmpegG711ALawDecoderClassId, &kCodecTypeG711ALaw, "alaw.wav", false},
    {&kFfmpegAacDecoderClassId, &kCodecTypeAac, "aac.aac", false},
};
constexpr int kClassCount = int(sizeof(kClasses) / sizeof(kClasses[0]));
const uint32_t kFormats[] = {kPixelFormatI420, kPixelFormatYV12, kPixelFormatNV12, kPixelFormatYUY2,
                             kPixelFormatUYVY, kPixelFormatYUV24, kPixelFormatGray8, kPixelFormatRGB565,
                             kPixelFormatRGB555, kPixelFormatRGB24, kPixelFormatBGRA};
constexpr int kFormatCount = int(sizeof(kFormats) / sizeof(kFormats[0]));
constexpr uint32_t kGuard = 256;
constexpr uint8_t kFill = 0xA5;
constexpr uint32_t kLengthSentinel = 0xFEEDF00D;

struct Module {
  PluginLoader loader;
  std::vector<Test::ClipPacket> packets[kClassCount];
  int width[kClassCount] = {};
  int height[kClassCount] = {};
  Module() {
    loader.SetDir(L"" TAMREL_CODEC_PLUGIN_DIR, L"");
    if (loader.LoadFromTypeId(kCodecPluginTypeId) != 0) Fail("the FFmpeg codec module cannot be loaded");
    for (int i = 0; i < kClassCount; ++i) {
      Test::ClipReader reader;
      if (!reader.Open(kClasses[i].clip)) {
        std::fprintf(stderr, "%s: %s\n", kClasses[i].clip, reader.Error().c_str());
        Fail("a clip made at build time cannot be read");
      }
      packets[i] = reader.Packets();
      width[i] = reader.Width();
      height[i] = reader.Height();
    }
  }
};

Module& TheModule() {
  static Module* const module = new Module();  // lives as long as the process
  return *module;
}

struct PluginDeleter {
  void operator()(Plugin* p) const {
    p->Shutdown();
    delete p;
  }
};

// The next sample as the flag byte says.
std::vector<uint8_t> NextSample(FuzzInput& in, const std::vector<Test::ClipPacket>& packets, size_t& next,
                                bool& key) {
  const uint8_t flags = in.Byte();
  key = (flags & 0x80) != 0;
  if ((flags & 7) == 0 || packets.empty()) return in.Bytes(4096);
  const Test::ClipPacket& packet = packets[next++ % packets.size()];
  std::vector<uint8_t> bytes = packet.bytes;
  key = packet.key != ((flags & 0x40) != 0);
  switch (flags & 7) {
    case 1: break;
    case 2: case 3:  // damaged here and there
      for (int i = 0, n = 1 + in.Below(8); i < n && !bytes.empty(); ++i) {
        const size_t at = in.U16() % bytes.size();
        bytes[at] ^= in.Byte();
      }
      break;
    case 4:  // cut short
      bytes.resize(bytes.size() * in.Byte() / 256);
      break;
    case 5: {  // followed by input bytes
      const std::vector<uint8_t> tail = in.Bytes(1024);
      bytes.insert(bytes.end(), tail.begin(), tail.end());
      break;
    }
    default: {  // input bytes spliced in
      const std::vector<uint8_t> middle = in.Bytes(256);
      const size_t at = bytes.empty() ? 0 : in.U16() % bytes.size();
      bytes.insert(bytes.begin() + long(at), middle.begin(), middle.end());
      break;
    }
  }
  return bytes;
}

void CheckGuard(const std::vector<uint8_t>& out, uint32_t from, uint32_t to, const char* what) {
  for (uint32_t i = from; i < to; ++i)
    if (out[i] != kFill) Fail(what);
}

void FuzzVideo(FuzzInput& in, VideoDecoder& decoder, int index) {
  Module& m = TheModule();
  const uint32_t format = kFormats[in.Below(kFormatCount)];
  const uint8_t how = in.Byte();
  int32_t size[2] = {m.width[index], m.height[index]};
  if (how & 1) {
    size[0] = int32_t(in.Below(80)) - 2;
    size[1] = int32_t(in.Below(80)) - 2;
  }
  const bool identity = (how & 2) != 0 && decoder.SetOption(kOptionPictureIdentity, "1") == kOk;
  decoder.SetOption("threads", "1");  // one thread: the same input decodes the same way every time
  const int32_t picture = GetPictureSize(format, size[0], size[1]);
  uint32_t capacity = picture > 0 ? uint32_t(picture) : 0;
  if (how & 4) capacity = in.Below(capacity + 64);
  if (decoder.SupportsFormat(format) == 0) Fail("a decoder refuses a picture format the plug-in writes");

  std::vector<uint8_t> out(size_t(capacity) + kGuard);
  size_t next = 0;
  uint64_t id = 0;
  for (int n = 0; n < 48 && !in.Empty(); ++n) {
    bool key = false;
    std::vector<uint8_t> sample = NextSample(in, m.packets[index], next, key);
    const bool drain = identity && sample.empty() && in.Bit();
    std::memset(out.data(), kFill, out.size());
    uint32_t length = kLengthSentinel;
    uint64_t shown = 0;
    int result;
    const uint8_t* input = sample.empty() ? nullptr : sample.data();
    if (identity) {
      result = decoder.DecodePicture(drain ? nullptr : input, drain ? 0 : uint32_t(sample.size()), ++id, size,
                                     key ? kKeyFrame : 1, out.data(), capacity, &length, format, &shown);
    } else {
      result = decoder.DecodeFrame(input, uint32_t(sample.size()), size, key ? kKeyFrame : 1, out.data(), capacity,
                                   &length, format);
    }
    if (result == kOk) {
      if (length > capacity) Fail("a decoder reported more bytes than the capacity");
      // Odd sizes of the 4:2:0 formats may round their chroma planes up, never down.
      if (int64_t(length) < picture) Fail("a decoder reported a picture shorter than its size");
      if (identity && (shown == 0 || shown > id)) Fail("a picture reports an identity no input had");
      CheckGuard(out, capacity, capacity + kGuard, "a decoder wrote past the capacity");
    } else {
      if (length != kLengthSentinel) Fail("a failed decode changed the output length");
      // A conversion that fails in mid-picture may leave part of one.
      CheckGuard(out, result == kErrNotAllowed ? capacity : 0, capacity + kGuard,
                 "a failed decode wrote into the output");
    }
  }
  // Whatever is still held comes out at the end of the stream.
  for (int n = 0; identity && n < 8; ++n) {
    std::memset(out.data(), kFill, out.size());
    uint32_t length = kLengthSentinel;
    uint64_t shown = 0;
    const int result =
        decoder.DecodePicture(nullptr, 0, 0, size, 1, out.data(), capacity, &length, format, &shown);
    if (result != kOk) break;
    CheckGuard(out, capacity, capacity + kGuard, "a drain wrote past the capacity");
  }
}

void FuzzAudio(FuzzInput& in, AudioDecoder& decoder, int index) {
  Module& m = TheModule();
  const uint8_t how = in.Byte();
  if (how & 1) decoder.SetOption("sample_rate", std::to_string(1 + in.U32() % 400000).c_str());
  if (how & 2) decoder.SetOption("channels", std::to_string(in.Below(10)).c_str());
  const uint32_t capacity = how & 4 ? in.Below(8192) : 512000;
  std::vector<uint8_t> out(size_t(capacity) + kGuard);
  size_t next = 0;
  for (int n = 0; n < 48 && !in.Empty(); ++n) {
    bool key = false;
    std::vector<uint8_t> sample = NextSample(in, m.packets[index], next, key);
    std::memset(out.data(), kFill, out.size());
    uint32_t length = kLengthSentinel;
    AudioRawDesc desc;
    const int result = decoder.DecodeFrame(sample.empty() ? nullptr : sample.data(), uint32_t(sample.size()),
                                           out.data(), capacity, &length, &desc);
    CheckGuard(out, capacity, capacity + kGuard, "an audio decoder wrote past the capacity");
    if (result == kOk) {
      if (length > capacity) Fail("an audio decoder reported more bytes than the capacity");
      const uint32_t frameBytes = uint32_t(desc.channels) * (desc.bitsPerSample / 8);
      if (frameBytes == 0 || length % frameBytes != 0) Fail("decoded sound is not a whole number of sample frames");
    } else if (length != kLengthSentinel) {
      Fail("a failed audio decode changed the output length");
    }
    decoder.IsReady();
    AudioRawDesc current;
    decoder.GetOutputDesc(0, &current);
  }
}

}  // namespace

// The codec module is loaded and the clips read before fuzzing starts, so
// that the fuzzer counts the plug-in's code from the first input on, in every
// worker alike. (The replay loads it on its first input instead.)
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheModule();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  Module& m = TheModule();
  const int index = int(in.Below(kClassCount));
  std::unique_ptr<Plugin, PluginDeleter> plugin(m.loader.NewPlugin(*kClasses[index].classId));
  Codec* codec = plugin ? plugin->AsCodec() : nullptr;
  if (codec == nullptr) Fail("a decoder class of the module makes no codec");
  const int32_t kind = kClasses[index].video ? 0x20001 : 0x20002;
  if (codec->Accepts(*kClasses[index].codecType, kind) == 0) Fail("a decoder does not accept its own codec type");
  if (kClasses[index].video) {
    VideoDecoder* decoder = codec->AsVideoDecoder();
    if (decoder == nullptr) Fail("a video class makes no video decoder");
    FuzzVideo(in, *decoder, index);
  } else {
    AudioDecoder* decoder = codec->AsAudioDecoder();
    if (decoder == nullptr) Fail("an audio class makes no audio decoder");
    FuzzAudio(in, *decoder, index);
  }
  return 0;
}
