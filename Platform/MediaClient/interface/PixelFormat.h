// Decoded picture format codes (the pixelFormat of a VideoRawDesc) and the
// picture size each implies.
//
//   0x100001 I420     planar Y, U, V, 4:2:0          w*h*3/2 (*)
//   0x100002 YV12     planar Y, V, U, 4:2:0          w*h*3/2 (*)
//   0x100003 NV12     Y plane, interleaved UV 4:2:0  w*h*3/2 (*)
//   0x100004 YUY2     packed 4:2:2, Y0 U Y1 V        w*h*2
//   0x100005 UYVY     packed 4:2:2, U Y0 V Y1        w*h*2
//   0x100006 YUV24    packed 4:4:4, Y U V            w*h*3
//   0x200001 GRAY8    8-bit grey                     w*h
//   0x200002 RGB565   16-bit, little-endian          w*h*2
//   0x200003 RGB555   16-bit, little-endian          w*h*2
//   0x200004 RGB24    bytes R G B                    w*h*3
//   0x200005 BGRA     bytes B G R A                  w*h*4
//
// (*) For even sizes. A 4:2:0 picture of an odd width or height keeps a
// chroma sample for its last column and row: its two chroma planes are
// (w+1)/2 by (h+1)/2 each, w*h + 2*((w+1)/2)*((h+1)/2) bytes in all, the
// layout decoders produce and YUV4MPEG2 readers expect. (w*h*3/2 cannot
// hold such a picture.)
//
// Header-only so that codec plug-ins size their output the same way.
#pragma once

#include <cstdint>

namespace Tamrel {

enum PixelFormat : uint32_t {
  kPixelFormatI420 = 0x100001,
  kPixelFormatYV12 = 0x100002,
  kPixelFormatNV12 = 0x100003,
  kPixelFormatYUY2 = 0x100004,
  kPixelFormatUYVY = 0x100005,
  kPixelFormatYUV24 = 0x100006,
  kPixelFormatGray8 = 0x200001,
  kPixelFormatRGB565 = 0x200002,
  kPixelFormatRGB555 = 0x200003,
  kPixelFormatRGB24 = 0x200004,
  kPixelFormatBGRA = 0x200005,
};

// Bytes of a w x h picture in the given format, as the signed 32-bit product
// w*h*n (then halved for the 4:2:0 formats, whose chroma planes are rounded
// up to whole samples for odd sizes, see above). An unknown format, a
// negative width or height, or a product that does not fit in a signed
// 32-bit value gives 0: no picture, never a wrapped size.
inline int32_t GetPictureSize(uint32_t pixelFormat, int32_t width, int32_t height) {
  int64_t numerator;
  int64_t denominator = 1;
  bool chroma420 = false;
  switch (pixelFormat) {
    case kPixelFormatI420: case kPixelFormatYV12: case kPixelFormatNV12:
      numerator = 3; denominator = 2; chroma420 = true; break;
    case kPixelFormatYUY2: case kPixelFormatUYVY:
    case kPixelFormatRGB565: case kPixelFormatRGB555:
      numerator = 2; break;
    case kPixelFormatYUV24: case kPixelFormatRGB24:
      numerator = 3; break;
    case kPixelFormatGray8:
      numerator = 1; break;
    case kPixelFormatBGRA:
      numerator = 4; break;
    default:
      return 0;
  }
  if (width < 0 || height < 0) return 0;
  // The area alone may reach 2^62, so it is checked before the per-pixel
  // factor can overflow 64 bits.
  const int64_t area = int64_t(width) * int64_t(height);
  if (area > INT32_MAX) return 0;
  const int64_t product = area * numerator;
  if (product > INT32_MAX) return 0;
  if (chroma420) {
    // Equal to w*h*3/2 for even sizes; never less than it.
    const int64_t bytes = area + 2 * ((int64_t(width) + 1) / 2) * ((int64_t(height) + 1) / 2);
    return bytes > INT32_MAX ? 0 : int32_t(bytes);
  }
  return int32_t(product / denominator);
}

}  // namespace Tamrel
