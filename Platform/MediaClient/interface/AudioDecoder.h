// AudioDecoder: a codec plug-in that turns encoded sound into PCM.
//
// Called on one thread at a time (the codec manager's owner serialises).
#pragma once

#include <cstdint>

#include "Codec.h"
#include "StreamDesc.h"

namespace Tamrel {

class AudioDecoder : public Codec {
 public:
  AudioDecoder* AsAudioDecoder() override { return this; }
  // Decoder-specific settings; 0 when taken. Not called by the library itself.
  virtual int SetOption(const char* name, const char* value) { (void)name; (void)value; return 1; }
  // Non-zero when the decoder is ready to decode.
  virtual intptr_t IsReady() = 0;
  // Fills *desc with the PCM layout it produces; non-zero when it did. The
  // first argument is reserved and 0.
  virtual int GetOutputDesc(int reserved, AudioRawDesc* desc) = 0;
  // Forgets any state carried from earlier input. Not called by the library.
  virtual void Reset() {}
  // Decodes one sample into output (capacity bytes), storing the length in
  // *outputLength and the PCM layout in *desc. 0 on success, any other value
  // a failure. A decoder never writes more than capacity bytes.
  virtual int DecodeFrame(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                          uint32_t* outputLength, AudioRawDesc* desc) = 0;
};

}  // namespace Tamrel
