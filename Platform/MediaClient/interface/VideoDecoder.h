// VideoDecoder: a codec plug-in that turns encoded pictures into raw ones.
//
// Called on one thread at a time (the codec manager's owner serialises).
//
// Two generations of decoders load side by side. The first knows DecodeFrame
// only: each call hands a picture back with the sample it was given. The
// second also reports which input each picture was coded in, so that a
// decoder that holds pictures back (B-frames and other reordered pictures,
// frame threads) can hand them out later, in display order, and give out
// what it still holds at the end of a stream. A decoder of the second
// generation says so by taking the option kOptionPictureIdentity with value
// "1" (SetOption returns 0); the codec manager asks every video decoder it
// makes, and calls DecodePicture only on one that took it. A decoder of the
// first generation refuses the unknown option and is driven as before, so a
// module built against the first generation's header keeps working: the
// operations below are appended behind DecodeFrame and never called on it.
#pragma once

#include <cstdint>

#include "Codec.h"

namespace Tamrel {

// SetOption name (value "1") by which a decoder says it implements
// DecodePicture; see above.
constexpr const char* kOptionPictureIdentity = "picture-identity";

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

  // Second generation only (see kOptionPictureIdentity).
  //
  // Decodes one input as DecodeFrame does, and carries identity (any value
  // the caller chooses for this input) to the picture coded in it. The
  // picture written, which may have been coded in an earlier input, reports
  // that input's identity in *pictureIdentity. Results as DecodeFrame: 0 a
  // picture was written; 1705 none this time; any other value a failure.
  //
  // A drain is a call with input null and inputLength 0: the decoder writes
  // the next picture it still holds (0), or returns 1705 when it holds none;
  // after that 1705 it has forgotten every reference and starts again from a
  // key frame. With output null as well (and capacity 0) the decoder throws
  // away every picture it holds instead, and returns 1705 at once, ready to
  // start again from a key frame.
  //
  // The default suits a decoder that never holds a picture back: the picture
  // is the input's own, and a drain finds nothing.
  virtual int DecodePicture(const uint8_t* input, uint32_t inputLength, uint64_t identity,
                            const int32_t* widthHeight, uint16_t frameType, uint8_t* output, uint32_t capacity,
                            uint32_t* outputLength, uint32_t pixelFormat, uint64_t* pictureIdentity) {
    if (input == nullptr) return 1705;
    const int result =
        DecodeFrame(input, inputLength, widthHeight, frameType, output, capacity, outputLength, pixelFormat);
    if (result == 0 && pictureIdentity != nullptr) *pictureIdentity = identity;
    return result;
  }
};

}  // namespace Tamrel
