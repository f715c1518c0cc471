// Codec: a plug-in that decodes one or more codec types.
#pragma once

#include <cstdint>

#include "Guid.h"
#include "Plugin.h"

namespace Tamrel {

class VideoDecoder;
class AudioDecoder;

// The kind of decoder a codec is probed and asked for.
enum DecoderKind : int32_t { kDecoderKindVideo = 0x20001, kDecoderKindAudio = 0x20002 };

class Codec : public Plugin {
 public:
  Codec* AsCodec() override { return this; }
  // This instance as a video or an audio decoder, or null.
  virtual VideoDecoder* AsVideoDecoder() { return nullptr; }
  virtual AudioDecoder* AsAudioDecoder() { return nullptr; }
  // Non-zero when the instance decodes codecType as the given kind.
  virtual int Accepts(const Guid& codecType, const int32_t& kind) = 0;
  // Called first on every instance tried, with the same arguments as Accepts;
  // lets the instance prepare itself. Its result is not used; a failure shows
  // through GetError.
  virtual int Probe(const Guid& codecType, const int32_t& kind) = 0;
};

}  // namespace Tamrel
