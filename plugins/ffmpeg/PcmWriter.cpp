/*
 * Puts decoded audio behind whatever the caller's buffer already holds, so several frames can be
 * gathered by passing the same used count again. Append checks the sample format first, then has
 * OutputBytes size the frame, tests the room and only then writes. Interleaved or mono 16-bit data
 * is copied whole; other sources go through SampleAt one sample at a time.
 */
#include "PcmWriter.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "ResultCodes.h"

namespace Tamrel {

namespace {

int16_t FromFloat(double v) {
  const double scaled = std::nearbyint(v * 32768.0);
  // Clipping comes before the cast because converting a double beyond the int16_t range is
  // undefined. 1.0 scales to 32768 and becomes 32767, while -1.0 gives exactly -32768.
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return int16_t(scaled);
}

// Sample i of channel c, whatever the layout of the source.
int16_t SampleAt(const AVFrame* frame, AVSampleFormat format, bool planar, int channels, int c, int i) {
  // Sample 5 of channel 1 in interleaved stereo is at index 5 * 2 + 1 = 11; planar data has it at
  // index 5 of plane 1.
  const int index = planar ? i : i * channels + c;
  const uint8_t* base = frame->extended_data[planar ? c : 0];
  switch (format) {
    // Moves the unsigned midpoint to zero: 0 gives -32768, 128 gives 0 and 255 gives 32512.
    case AV_SAMPLE_FMT_U8: return int16_t((int(base[index]) - 128) * 256);
    case AV_SAMPLE_FMT_S16: {
      int16_t v;
      std::memcpy(&v, base + size_t(index) * 2, 2);
      return v;
    }
    case AV_SAMPLE_FMT_S32: {
      int32_t v;
      std::memcpy(&v, base + size_t(index) * 4, 4);
      return int16_t(v >> 16);
    }
    case AV_SAMPLE_FMT_FLT: {
      float v;
      std::memcpy(&v, base + size_t(index) * 4, 4);
      return FromFloat(v);
    }
    case AV_SAMPLE_FMT_DBL: {
      double v;
      std::memcpy(&v, base + size_t(index) * 8, 8);
      return FromFloat(v);
    }
    default:
      return 0;
  }
}

}  // namespace

uint64_t PcmWriter::OutputBytes(const AVFrame* frame) {
  if (frame == nullptr || frame->nb_samples <= 0 || frame->ch_layout.nb_channels <= 0) return 0;
  return uint64_t(frame->nb_samples) * uint64_t(frame->ch_layout.nb_channels) * 2;
}

int PcmWriter::Append(const AVFrame* frame, uint8_t* output, uint32_t capacity, uint32_t* used) {
  if (frame == nullptr || output == nullptr || used == nullptr) return kErrInvalidArg;
  const AVSampleFormat sourceFormat = AVSampleFormat(frame->format);
  const AVSampleFormat packed = av_get_packed_sample_fmt(sourceFormat);
  if (packed != AV_SAMPLE_FMT_U8 && packed != AV_SAMPLE_FMT_S16 && packed != AV_SAMPLE_FMT_S32 &&
      packed != AV_SAMPLE_FMT_FLT && packed != AV_SAMPLE_FMT_DBL)
    return kErrNotAllowed;
  const uint64_t bytes = OutputBytes(frame);
  if (bytes == 0) return kOk;
  // Testing *used first keeps the unsigned subtraction from wrapping. With a capacity of 4096 and
  // 4000 used, 24 stereo samples (96 bytes) fit and 25 do not.
  if (*used > capacity || bytes > capacity - *used) return kErrInvalidArg;

  const bool planar = av_sample_fmt_is_planar(sourceFormat) != 0;
  const int channels = frame->ch_layout.nb_channels;
  uint8_t* out = output + *used;
  if (packed == AV_SAMPLE_FMT_S16 && (!planar || channels == 1)) {
    std::memcpy(out, frame->extended_data[0], size_t(bytes));
  } else {
    for (int i = 0; i < frame->nb_samples; ++i) {
      for (int c = 0; c < channels; ++c) {
        const int16_t v = SampleAt(frame, packed, planar, channels, c, i);
        out[0] = uint8_t(uint16_t(v) & 0xFF);
        out[1] = uint8_t(uint16_t(v) >> 8);
        out += 2;
      }
    }
  }
  *used += uint32_t(bytes);
  return kOk;
}

}  // namespace Tamrel
