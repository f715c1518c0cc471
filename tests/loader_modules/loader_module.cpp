// A plug-in module for the loader's tests, built against the public headers
// only. LOADER_MODULE_VARIANT picks what it offers:
//   1: the video decoder Alpha, the audio decoder Beta (both codec plug-ins)
//      and one class of another plug-in type;
//   2: the video decoder Gamma;
//   3: the video decoder Delta, behind an entry point of another ABI version.
#include <algorithm>
#include <cstring>

#include "AudioDecoder.h"
#include "LoaderModuleIds.h"
#include "PixelFormat.h"
#include "PluginModule.h"
#include "VideoDecoder.h"

namespace {

using namespace Tamrel;

// Fills the picture with the first input byte: enough to show that the
// instance's code runs and respects its output buffer.
class TestVideoDecoder : public VideoDecoder {
 public:
  explicit TestVideoDecoder(const Guid& codec) : codec(codec) {}
  int Accepts(const Guid& codecType, const int32_t& kind) override {
    return codecType == codec && kind == kDecoderKindVideo ? 1 : 0;
  }
  int Probe(const Guid& codecType, const int32_t& kind) override { return Accepts(codecType, kind); }
  int SupportsFormat(uint32_t pixelFormat) override { return pixelFormat == kPixelFormatGray8 ? 1 : 0; }
  int DecodeFrame(const uint8_t* input, uint32_t inputLength, const int32_t* widthHeight, uint16_t frameType,
                  uint8_t* output, uint32_t capacity, uint32_t* outputLength, uint32_t pixelFormat) override {
    (void)frameType;
    if (inputLength == 0 || pixelFormat != kPixelFormatGray8) return 1;
    const int32_t size = GetPictureSize(pixelFormat, widthHeight[0], widthHeight[1]);
    if (size <= 0 || uint32_t(size) > capacity) return 1;
    std::memset(output, input[0], size_t(size));
    *outputLength = uint32_t(size);
    return 0;
  }

 private:
  Guid codec;
};

// Passes the input through as 16-bit stereo PCM at 8000 samples per second.
class TestAudioDecoder : public AudioDecoder {
 public:
  int Accepts(const Guid& codecType, const int32_t& kind) override {
    return codecType == LoaderModules::kBetaCodec && kind == kDecoderKindAudio ? 1 : 0;
  }
  int Probe(const Guid& codecType, const int32_t& kind) override { return Accepts(codecType, kind); }
  intptr_t IsReady() override { return 1; }
  int GetOutputDesc(int reserved, AudioRawDesc* desc) override {
    (void)reserved;
    desc->channels = 2;
    desc->sampleRate = 8000;
    desc->bitsPerSample = 16;
    return 1;
  }
  int DecodeFrame(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                  uint32_t* outputLength, AudioRawDesc* desc) override {
    const uint32_t n = std::min(inputLength, capacity);
    std::memcpy(output, input, n);
    *outputLength = n;
    GetOutputDesc(0, desc);
    return 0;
  }
};

class OtherPlugin : public Plugin {};

#if LOADER_MODULE_VARIANT == 1
Plugin* CreateAlpha() { return new TestVideoDecoder(LoaderModules::kAlphaCodec); }
Plugin* CreateBeta() { return new TestAudioDecoder; }
Plugin* CreateOther() { return new OtherPlugin; }
const PluginClassInfo kClasses[] = {
    {kCodecPluginTypeId, LoaderModules::kAlphaClass, "alpha video decoder", &CreateAlpha},
    {LoaderModules::kOtherType, LoaderModules::kOtherClass, "not a codec", &CreateOther},
    {kCodecPluginTypeId, LoaderModules::kBetaClass, "beta audio decoder", &CreateBeta},
};
constexpr uint32_t kAbiVersion = kPluginAbiVersion;
#elif LOADER_MODULE_VARIANT == 2
Plugin* CreateGamma() { return new TestVideoDecoder(LoaderModules::kGammaCodec); }
const PluginClassInfo kClasses[] = {
    {kCodecPluginTypeId, LoaderModules::kGammaClass, "gamma video decoder", &CreateGamma},
};
constexpr uint32_t kAbiVersion = kPluginAbiVersion;
#elif LOADER_MODULE_VARIANT == 3
Plugin* CreateDelta() { return new TestVideoDecoder(LoaderModules::kGammaCodec); }
const PluginClassInfo kClasses[] = {
    {kCodecPluginTypeId, LoaderModules::kDeltaClass, "delta video decoder", &CreateDelta},
};
constexpr uint32_t kAbiVersion = kPluginAbiVersion + 1;
#else
#error "LOADER_MODULE_VARIANT must be 1, 2 or 3"
#endif

}  // namespace

extern "C" TAMREL_PLUGIN_EXPORT const Tamrel::PluginModuleInfo* TamrelGetPluginModule() {
  static const Tamrel::PluginModuleInfo info = {kAbiVersion, uint32_t(sizeof(kClasses) / sizeof(kClasses[0])),
                                                kClasses};
  return &info;
}
