/*
 * Fits a decoded frame to the picture a caller asked for, by plane copy when nothing has to change
 * and through libswscale otherwise. Write drives it: it settles the target format and byte count,
 * refuses bad arguments before touching the output, then picks the route. GetScaler and GetStaging
 * each keep one object for the latest conversion, so callers that alternate between two sizes or
 * formats rebuild them every time. What they return stays owned by the writer and may be replaced
 * by the next call.
 */
#include "PictureWriter.h"

#include <climits>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "PixelFormat.h"
#include "ResultCodes.h"

namespace Tamrel {

namespace {

// A colour field of a frame as the integer it holds. Decoders copy the coded
// value into the frame as it comes (an MPEG-4 stream may say matrix 169), so
// the field may hold a value its enumeration does not name, and reading it
// as the enumeration would be undefined.
template <typename Field>
int StoredValue(const Field& field) {
  static_assert(sizeof(Field) == sizeof(int), "FFmpeg's colour enumerations are int-sized");
  int value;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

// The swscale matrix for a frame's colour space; the library default
// (BT.601) for everything it has no own table for.
int ScalerColorSpace(int space) {
  // libswscale gives its ITU601, SMPTE170M and default matrices the same number, so BT.601 frames
  // compare equal to SWS_CS_DEFAULT in GetScaler and need no colour setup for their matrix.
  switch (space) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE170M: return SWS_CS_SMPTE170M;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL: case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_DEFAULT;
  }
}

// The deprecated full-range formats, which libswscale already reads as full
// range on its own.
bool IsFullRangeFormat(int format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: case AV_PIX_FMT_YUVJ422P: case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P: case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return false;
  }
}

// Grey formats have one component, or two with alpha, so they do not count as YUV here, nor does a
// format without a descriptor. GetScaler then ignores the frame's colour tags.
bool IsYuvFormat(int format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(format));
  return desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_RGB) == 0 && desc->nb_components >= 3;
}

}  // namespace

PictureWriter::~PictureWriter() {
  sws_freeContext(scaler);
  av_frame_free(&staging);
}

AVPixelFormat PictureWriter::ToAvPixelFormat(uint32_t pixelFormat) {
  switch (pixelFormat) {
    case kPixelFormatI420: return AV_PIX_FMT_YUV420P;
    case kPixelFormatYV12: return AV_PIX_FMT_YUV420P;
    case kPixelFormatNV12: return AV_PIX_FMT_NV12;
    case kPixelFormatYUY2: return AV_PIX_FMT_YUYV422;
    case kPixelFormatUYVY: return AV_PIX_FMT_UYVY422;
    case kPixelFormatYUV24: return AV_PIX_FMT_YUV444P;
    case kPixelFormatGray8: return AV_PIX_FMT_GRAY8;
    case kPixelFormatRGB565: return AV_PIX_FMT_RGB565LE;
    case kPixelFormatRGB555: return AV_PIX_FMT_RGB555LE;
    case kPixelFormatRGB24: return AV_PIX_FMT_RGB24;
    case kPixelFormatBGRA: return AV_PIX_FMT_BGRA;
    default: return AV_PIX_FMT_NONE;
  }
}

// Zero stands for every refusal, and Write relies on that. The limit below turns away 16384 x
// 16384, for example: 16512 * 16512 = 272646144 is above INT_MAX / 8 = 268435455.
uint32_t PictureWriter::RequiredBytes(uint32_t pixelFormat, int32_t width, int32_t height) {
  const AVPixelFormat format = ToAvPixelFormat(pixelFormat);
  if (format == AV_PIX_FMT_NONE || width < 1 || height < 1) return 0;
  // libavutil's own size limit, checked here so that it does not log.
  if ((int64_t(width) + 128) * (int64_t(height) + 128) >= INT_MAX / 8) return 0;
  // Alignment 1 leaves rows unpadded: a 3 x 3 I420 picture takes 9 + 4 + 4 = 17 bytes, its chroma
  // planes being 2 x 2.
  const int size = av_image_get_buffer_size(format, width, height, 1);
  return size > 0 ? uint32_t(size) : 0;
}

SwsContext* PictureWriter::GetScaler(const AVFrame* frame, AVPixelFormat target, int32_t width, int32_t height) {
  ScalerKey key;
  key.sourceWidth = frame->width;
  key.sourceHeight = frame->height;
  key.sourceFormat = frame->format;
  key.targetWidth = width;
  key.targetHeight = height;
  key.targetFormat = target;
  const bool yuvSource = IsYuvFormat(frame->format);
  key.colorSpace = yuvSource ? ScalerColorSpace(StoredValue(frame->colorspace)) : SWS_CS_DEFAULT;
  key.fullRange =
      yuvSource && (StoredValue(frame->color_range) == AVCOL_RANGE_JPEG || IsFullRangeFormat(frame->format));
  // The key includes the colour matrix and range as well as sizes and formats, so a stream that
  // changes only its colour tags still gets a new scaler.
  if (scaler != nullptr && key == scalerKey) return scaler;

  sws_freeContext(scaler);
  // The key is stored again only at the end, so a failed creation leaves a null scaler with an
  // empty key and the next call tries afresh.
  scalerKey = ScalerKey();
  scaler = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), width, height, target,
                          kScaleFlags, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return nullptr;
  // Only a colour description that libswscale would not infer on its own is
  // handed over, so that an untagged frame converts exactly as by default.
  if (key.colorSpace != SWS_CS_DEFAULT || (key.fullRange && !IsFullRangeFormat(frame->format))) {
    const int* coefficients = sws_getCoefficients(key.colorSpace);
    // The source gets the frame's own matrix and range, the destination the default matrix and
    // limited range (0). Brightness 0 with contrast and saturation 1 << 16, which is 1.0 in 16.16
    // fixed point, leaves the picture's levels alone.
    sws_setColorspaceDetails(scaler, coefficients, key.fullRange, sws_getCoefficients(SWS_CS_DEFAULT), 0, 0,
                             1 << 16, 1 << 16);
  }
  scalerKey = key;
  return scaler;
}

// Source rows are found by stride, which may exceed the width, while output rows follow each other
// directly: at width 2, row 1 starts at byte 6. The caller must have room for width * height * 3
// bytes.
void PictureWriter::Interleave444(const uint8_t* const planes[3], const int strides[3], int32_t width,
                                  int32_t height, uint8_t* output) {
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* lumaRow = planes[0] + ptrdiff_t(y) * strides[0];
    const uint8_t* blueRow = planes[1] + ptrdiff_t(y) * strides[1];
    const uint8_t* redRow = planes[2] + ptrdiff_t(y) * strides[2];
    uint8_t* out = output + ptrdiff_t(y) * width * 3;
    for (int32_t x = 0; x < width; ++x) {
      out[0] = lumaRow[x];
      out[1] = blueRow[x];
      out[2] = redRow[x];
      out += 3;
    }
  }
}

AVFrame* PictureWriter::GetStaging(AVPixelFormat format, int32_t width, int32_t height) {
  if (staging != nullptr && staging->format == format && staging->width == width && staging->height == height)
    return staging;
  av_frame_free(&staging);
  staging = av_frame_alloc();
  if (staging == nullptr) return nullptr;
  staging->format = format;
  staging->width = width;
  staging->height = height;
  // av_frame_free also nulls the pointer, so a failed allocation returns null and the next call
  // cannot mistake a frame without buffers for a usable one.
  if (av_frame_get_buffer(staging, 0) < 0) av_frame_free(&staging);
  return staging;
}

int PictureWriter::Write(const AVFrame* frame, uint32_t pixelFormat, int32_t width, int32_t height,
                         uint8_t* output, uint32_t capacity, uint32_t* written) {
  const AVPixelFormat target = ToAvPixelFormat(pixelFormat);
  const uint32_t required = RequiredBytes(pixelFormat, width, height);
  if (frame == nullptr || output == nullptr || written == nullptr || target == AV_PIX_FMT_NONE ||
      required == 0 || required > capacity)
    return kErrInvalidArg;
  if (frame->width < 1 || frame->height < 1 || frame->format < 0) return kErrInvalidArg;
  // Formats must match exactly. A YUVJ420P frame asked for as I420 is therefore not copied but
  // goes through the scaler, which brings its full range down to limited range.
  const bool sameLayout = frame->width == width && frame->height == height && frame->format == target;

  if (pixelFormat == kPixelFormatYUV24) {
    const AVFrame* planar = frame;
    if (!sameLayout) {
      AVFrame* converted = GetStaging(AV_PIX_FMT_YUV444P, width, height);
      if (converted == nullptr) return kErrNoMemory;
      SwsContext* context = GetScaler(frame, AV_PIX_FMT_YUV444P, width, height);
      if (context == nullptr ||
          sws_scale(context, frame->data, frame->linesize, 0, frame->height, converted->data, converted->linesize) <= 0)
        return kErrNotAllowed;
      planar = converted;
    }
    Interleave444(planar->data, planar->linesize, width, height, output);
    *written = required;
    return kOk;
  }

  uint8_t* planes[4] = {};
  int strides[4] = {};
  if (av_image_fill_arrays(planes, strides, output, target, width, height, 1) < 0) return kErrInvalidArg;
  // The pointers are laid out in Y, U, V order, so swapping them sends U to the last plane. For 4
  // x 2 pixels, V lands at byte 8 and U at byte 10. Both chroma strides are equal and need no
  // swap.
  if (pixelFormat == kPixelFormatYV12) std::swap(planes[1], planes[2]);
  if (sameLayout) {
    av_image_copy(planes, strides, const_cast<const uint8_t**>(frame->data), frame->linesize, target, width,
                  height);
    *written = required;
    return kOk;
  }
  SwsContext* context = GetScaler(frame, target, width, height);
  if (context == nullptr) return kErrNotAllowed;
  // Every plane has to qualify. I420 at width 1920 has rows of 1920 and 960 bytes, both multiples
  // of 32; at width 1312 the luma rows qualify but the 656-byte chroma rows do not.
  bool blockRows = true;
  for (int i = 0; i < 4; ++i)
    if (planes[i] != nullptr && strides[i] % kScalerBlock != 0) blockRows = false;
  if (blockRows) {
    if (sws_scale(context, frame->data, frame->linesize, 0, frame->height, planes, strides) <= 0)
      return kErrNotAllowed;
  } else {
    // Scaling into the staging picture also means that a failure on this route leaves the caller's
    // buffer untouched, since the copy comes last.
    AVFrame* converted = GetStaging(target, width, height);
    if (converted == nullptr) return kErrNoMemory;
    if (sws_scale(context, frame->data, frame->linesize, 0, frame->height, converted->data, converted->linesize) <= 0)
      return kErrNotAllowed;
    av_image_copy(planes, strides, const_cast<const uint8_t**>(converted->data), converted->linesize, target,
                  width, height);
  }
  *written = required;
  return kOk;
}

}  // namespace Tamrel
