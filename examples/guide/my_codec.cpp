// A codec plug-in module of one's own: one video decoder class for the
// guide's grey codec (grey_codec.h). It sees only the interface headers and
// does not link the library.
#include <Platform/MediaClient/interface/PixelFormat.h>
#include <Platform/MediaClient/interface/PluginModule.h>
#include <Platform/MediaClient/interface/ResultCodes.h>
#include <Platform/MediaClient/interface/VideoDecoder.h>

#include <cstring>
#include <optional>

#include "grey_codec.h"

namespace {

class GreyDecoder : public Tamrel::VideoDecoder {
 public:
  int Accepts(const Tamrel::Guid& codecType, const int32_t& kind) override {
    return codecType == guide::kCodecTypeGrey && kind == Tamrel::kDecoderKindVideo;
  }
  int Probe(const Tamrel::Guid&, const int32_t&) override { return 0; }

  // Taking the picture-identity option says that this decoder implements
  // DecodePicture: it may hand a picture out later than its own sample.
  int SetOption(const char* name, const char* value) override {
    return std::strcmp(name, Tamrel::kOptionPictureIdentity) == 0 && std::strcmp(value, "1") == 0 ? 0 : 1;
  }

  int SupportsFormat(uint32_t pixelFormat) override { return pixelFormat == Tamrel::kPixelFormatGray8; }

  // Only called on a decoder that refused the picture-identity option; this
  // one took it, so it is never called. A decoder of the first generation
  // implements this alone.
  int DecodeFrame(const uint8_t*, uint32_t, const int32_t*, uint16_t, uint8_t*, uint32_t, uint32_t*,
                  uint32_t) override {
    return Tamrel::kErrNotAllowed;
  }

  int DecodePicture(const uint8_t* input, uint32_t inputLength, uint64_t identity, const int32_t* widthHeight,
                    uint16_t, uint8_t* output, uint32_t capacity, uint32_t* outputLength, uint32_t pixelFormat,
                    uint64_t* pictureIdentity) override {
    if (input == nullptr) {  // a drain: the held reference, if any
      if (output == nullptr || !held) {
        held.reset();
        return Tamrel::kErrNoOutput;
      }
      const Picture out = *held;
      held.reset();
      return Write(out, widthHeight, output, capacity, outputLength, pixelFormat, pictureIdentity);
    }
    if (inputLength < 2) return Tamrel::kErrInvalidArg;
    const Picture picture{input[0], identity};
    if (input[1] == 0) return Write(picture, widthHeight, output, capacity, outputLength, pixelFormat, pictureIdentity);
    // A reference: shown once the next one arrives, so the one held so far
    // is due now.
    const std::optional<Picture> due = held;
    held = picture;
    if (!due) return Tamrel::kErrNoOutput;
    return Write(*due, widthHeight, output, capacity, outputLength, pixelFormat, pictureIdentity);
  }

 private:
  struct Picture {
    uint8_t grey;
    uint64_t identity;
  };

  static int Write(const Picture& picture, const int32_t* widthHeight, uint8_t* output, uint32_t capacity,
                   uint32_t* outputLength, uint32_t pixelFormat, uint64_t* pictureIdentity) {
    if (pixelFormat != Tamrel::kPixelFormatGray8) return Tamrel::kErrNotAllowed;
    const int32_t size = Tamrel::GetPictureSize(pixelFormat, widthHeight[0], widthHeight[1]);
    if (size <= 0 || uint32_t(size) > capacity) return Tamrel::kErrInvalidArg;  // never beyond capacity
    std::memset(output, picture.grey, size_t(size));
    *outputLength = uint32_t(size);
    *pictureIdentity = picture.identity;
    return Tamrel::kOk;
  }

  std::optional<Picture> held;  // the reference not shown yet
};

Tamrel::Plugin* CreateGreyDecoder() { return new GreyDecoder; }

const Tamrel::PluginClassInfo kClasses[] = {
    {Tamrel::kCodecPluginTypeId, guide::kGreyDecoderClassId, "guide grey decoder", &CreateGreyDecoder}};

}  // namespace

extern "C" TAMREL_PLUGIN_EXPORT const Tamrel::PluginModuleInfo* TamrelGetPluginModule() {
  static const Tamrel::PluginModuleInfo info = {Tamrel::kPluginAbiVersion, 1, kClasses};
  return &info;
}
