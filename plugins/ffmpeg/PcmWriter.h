// PcmWriter: appends the samples of a decoded audio frame to a caller's
// buffer as signed 16-bit little-endian PCM, channels interleaved.
//
// Sources of 8-bit unsigned, 16- and 32-bit signed, float and double samples,
// planar or interleaved, are taken. Integer samples keep their top 16 bits;
// float samples are scaled by 32768, rounded to nearest and clipped to the
// 16-bit range.
//
// Stateless; safe on any thread.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

namespace Tamrel {

class PcmWriter {
 public:
  // Appends frame's samples to output at *used, never past capacity bytes,
  // and advances *used. Results: 0; 104 they do not fit (nothing written);
  // 127 a sample format not listed above.
  static int Append(const AVFrame* frame, uint8_t* output, uint32_t capacity, uint32_t* used);

  // Bytes the frame takes as 16-bit interleaved PCM, or 0 for an empty or
  // malformed frame.
  static uint64_t OutputBytes(const AVFrame* frame);
};

}  // namespace Tamrel
