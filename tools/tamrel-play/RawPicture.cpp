/*
 * Checks a record and then lays plane pointers over its payload without copying any pixels. The
 * view is cleared first and filled only once the checks have passed and the format is known, so a
 * false return leaves it empty.
 */
#include "RawPicture.h"

#include "PixelFormat.h"

namespace Tamrel {

bool RawPicture::Describe(const Stream& frame) {
  *this = RawPicture();
  if (frame.headerLength != kStreamHeaderLength || frame.type != kStreamVideo || frame.encoded != 0) return false;
  const VideoRawDesc desc = frame.desc.videoRaw;
  const int32_t w = desc.video.width, h = desc.video.height;
  if (w <= 0 || h <= 0) return false;
  const uint32_t code = desc.pixelFormat;
  const int32_t size = GetPictureSize(code, w, h);
  // The size is known to be positive here, so the cast for the unsigned comparison is harmless.
  if (size <= 0 || frame.payloadLength < uint32_t(size)) return false;
  const uint8_t* p = frame.Payload();
  // 4:2:0 pictures of odd sizes have chroma planes of (w+1)/2 by (h+1)/2
  // (GetPictureSize counts them so); packed 4:2:2 ones of an odd width do
  // not hold the pixel pair libswscale reads for the last column.
  if ((code == kPixelFormatYUY2 || code == kPixelFormatUYVY) && w % 2 != 0) return false;
  // Widened before multiplying, as these are byte offsets into the payload. For 5 by 3, luma is 15
  // and each chroma plane 3 * 2 = 6, 27 bytes in all.
  const int64_t luma = int64_t(w) * h;
  const int32_t chromaWidth = (w + 1) / 2;
  const int64_t chroma = int64_t(chromaWidth) * ((h + 1) / 2);
  switch (code) {
    case kPixelFormatI420:
    case kPixelFormatYV12: {
      format = AV_PIX_FMT_YUV420P;
      // YV12 stores V before U, while libavutil wants U in planes[1]; swapping the pointers is
      // enough.
      const bool swapped = code == kPixelFormatYV12;
      planes[0] = p;
      planes[swapped ? 2 : 1] = p + luma;
      planes[swapped ? 1 : 2] = p + luma + chroma;
      strides[0] = w;
      strides[1] = strides[2] = chromaWidth;
      break;
    }
    case kPixelFormatNV12:
      format = AV_PIX_FMT_NV12;
      planes[0] = p;
      planes[1] = p + luma;
      strides[0] = w;
      // U and V bytes alternate in one plane, so a row holds two bytes per chroma sample: 6 for a
      // width of 5.
      strides[1] = 2 * chromaWidth;
      break;
    case kPixelFormatYUY2: format = AV_PIX_FMT_YUYV422; planes[0] = p; strides[0] = w * 2; break;
    case kPixelFormatUYVY: format = AV_PIX_FMT_UYVY422; planes[0] = p; strides[0] = w * 2; break;
    case kPixelFormatGray8: format = AV_PIX_FMT_GRAY8; planes[0] = p; strides[0] = w; break;
    case kPixelFormatRGB565: format = AV_PIX_FMT_RGB565LE; planes[0] = p; strides[0] = w * 2; break;
    case kPixelFormatRGB555: format = AV_PIX_FMT_RGB555LE; planes[0] = p; strides[0] = w * 2; break;
    case kPixelFormatRGB24: format = AV_PIX_FMT_RGB24; planes[0] = p; strides[0] = w * 3; break;
    case kPixelFormatBGRA: format = AV_PIX_FMT_BGRA; planes[0] = p; strides[0] = w * 4; break;
    default: return false;  // YUV24 has no packed libavutil counterpart
  }
  width = w;
  height = h;
  return true;
}

}  // namespace Tamrel
