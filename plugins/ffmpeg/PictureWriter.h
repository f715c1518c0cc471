// PictureWriter: writes one decoded frame into a caller's buffer in a
// PixelFormat code's layout, at the size the caller asks for.
//
// Layouts (planes and rows tightly packed, no padding, w x h pixels):
//   I420   Y plane, then U, then V,                         AV_PIX_FMT_YUV420P
//          chroma ((w+1)/2) x ((h+1)/2)
//   YV12   Y plane, then V, then U                          AV_PIX_FMT_YUV420P,
//                                                           chroma planes swapped
//   NV12   Y plane, then interleaved U V                    AV_PIX_FMT_NV12
//   YUY2   Y0 U Y1 V                                        AV_PIX_FMT_YUYV422
//   UYVY   U Y0 V Y1                                        AV_PIX_FMT_UYVY422
//   YUV24  Y U V per pixel                                  AV_PIX_FMT_YUV444P,
//                                                           interleaved after scaling
//   GRAY8  Y only                                           AV_PIX_FMT_GRAY8
//   RGB565 16-bit little-endian                             AV_PIX_FMT_RGB565LE
//   RGB555 16-bit little-endian                             AV_PIX_FMT_RGB555LE
//   RGB24  R G B                                            AV_PIX_FMT_RGB24
//   BGRA   B G R A (A = 255)                                AV_PIX_FMT_BGRA
// libavutil has no packed 8-bit 4:4:4 YUV format, hence the interleaving step
// for YUV24. RequiredBytes equals GetPictureSize for every size of the 4:2:0
// layouts (odd sizes round their chroma planes up). The packed 4:2:2 layouts
// need an even width to fit in GetPictureSize bytes; for an odd one
// RequiredBytes is larger and a buffer of that size is refused rather than
// overrun.
//
// When the frame already has the wanted layout and size its planes are
// copied straight into the buffer. Otherwise libswscale converts (and scales,
// when the frame's size differs from the one asked for) with kScaleFlags, the
// frame's colour matrix and range as source and the BT.601 matrix, limited
// range, for YUV destinations. libswscale writes whole blocks of pixels and
// may run past the end of a row (an odd-width RGB565 picture overruns the
// last row by one pixel), so it converts straight into the buffer only when
// every row of every plane is a multiple of kScalerBlock bytes; otherwise it
// converts into a padded staging picture that is then copied row by row. The
// scaler context and the staging picture are kept while the conversion stays
// the same.
//
// Owned by one decoder instance and called on that instance's thread only.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace Tamrel {

class PictureWriter {
 public:
  // Scaler algorithm used for every conversion.
  static constexpr int kScaleFlags = SWS_BICUBIC;
  // Row length, in bytes, at which libswscale may write into the buffer
  // directly: its widest vector store.
  static constexpr int kScalerBlock = 32;

  PictureWriter() = default;
  ~PictureWriter();
  PictureWriter(const PictureWriter&) = delete;
  PictureWriter& operator=(const PictureWriter&) = delete;

  // The libavutil format a PixelFormat code is written through (see the table
  // above), or AV_PIX_FMT_NONE for an unknown code.
  static AVPixelFormat ToAvPixelFormat(uint32_t pixelFormat);
  static bool IsSupported(uint32_t pixelFormat) { return ToAvPixelFormat(pixelFormat) != AV_PIX_FMT_NONE; }
  // Bytes of a width x height picture in the layout above; 0 for an unknown
  // code, a width or height below 1, or a size libavutil refuses.
  static uint32_t RequiredBytes(uint32_t pixelFormat, int32_t width, int32_t height);

  // Writes frame as a width x height picture in pixelFormat to output,
  // storing the byte count in *written. Results: 0; 104 the picture does not
  // fit in capacity bytes, or the size or code is not usable; 102 out of
  // memory; 127 libswscale cannot convert from the frame's format. Never
  // writes more than capacity bytes; *written is set only on success.
  int Write(const AVFrame* frame, uint32_t pixelFormat, int32_t width, int32_t height, uint8_t* output,
            uint32_t capacity, uint32_t* written);

 private:
  // The scaler for this conversion, made anew only when it changed; null
  // when libswscale cannot make it.
  SwsContext* GetScaler(const AVFrame* frame, AVPixelFormat target, int32_t width, int32_t height);
  // A padded picture of that format and size, kept for the next call; null
  // when out of memory.
  AVFrame* GetStaging(AVPixelFormat format, int32_t width, int32_t height);
  // Writes the YUV444P picture in planes/strides as packed Y U V triples.
  static void Interleave444(const uint8_t* const planes[3], const int strides[3], int32_t width, int32_t height,
                            uint8_t* output);

  SwsContext* scaler = nullptr;
  struct ScalerKey {
    int sourceWidth = 0, sourceHeight = 0, sourceFormat = AV_PIX_FMT_NONE;
    int targetWidth = 0, targetHeight = 0, targetFormat = AV_PIX_FMT_NONE;
    int colorSpace = 0, fullRange = 0;
    bool operator==(const ScalerKey&) const = default;
  } scalerKey;
  // Conversion target when libswscale cannot write into the buffer itself
  // (and the planar picture behind YUV24).
  AVFrame* staging = nullptr;
};

}  // namespace Tamrel
