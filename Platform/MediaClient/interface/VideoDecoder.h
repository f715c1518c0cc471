// VideoDecoder: a codec plug-in that turns encoded pictures into raw ones.
//
// Called on one thread at a time (the codec manager's owner serialises).
#pragma once

#include <cstdint>

#include "Codec.h"

namespace Tamrel {

class VideoDecoder : public Codec {
 public:
  VideoDecoder* AsVideoDecoder() override { return this; }
  // Decoder-specific settings (for instance "threads" = "4"); 0 when taken,
  // non-zero for an unknown name or value. Not called by the library itself.
  virtual int SetOption(const char* name, const char* value) { (void)name; (void)value; return 1; }
  // Non-zero when the decoder can write pictures in that PixelFormat.
  virtual int SupportsFormat(uint32_t pixelFormat) = 0;
  // Decodes one picture. widthHeight points at the input's width, followed
  // by its height. The picture is written to output (capacity bytes) in
  // pixelFormat and its length stored in *outputLength. Results: 0 a picture
  // was written; 1705 no picture this time (decoding can go on); any other
  // value a failure. A decoder never writes more than capacity bytes.
  virtual int DecodeFrame(const uint8_t* input, uint32_t inputLength, const int32_t* widthHeight,
                          uint16_t frameType, uint8_t* output, uint32_t capacity, uint32_t* outputLength,
                          uint32_t pixelFormat) = 0;
};

}  // namespace Tamrel
