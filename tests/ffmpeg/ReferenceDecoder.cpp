/*
 * Decodes clip packets with libavcodec and turns single frames into packed pictures with
 * libswscale. DecodeAll opens a decoder, collects the finished frames after each packet and
 * flushes the decoder at the end. Convert maps the format code to a libavutil layout, scales into
 * a frame whose rows may carry padding, then copies the visible bytes out row by row. The two
 * share no state, and each frees the contexts it creates before returning.
 */
#include "ReferenceDecoder.h"

#include <cstring>
#include <string>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "PictureWriter.h"
#include "PixelFormat.h"
#include "PixelFormatDefinition.h"

namespace Tamrel::Test {

namespace {

// The layout each code stands for, as libavutil names it; YV12 and YUV24
// are reordered from these after conversion.
AVPixelFormat LayoutOf(uint32_t pixelFormat) {
  switch (pixelFormat) {
    case kPixelFormatI420: case kPixelFormatYV12: return AV_PIX_FMT_YUV420P;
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

// The plane of a libswscale picture that holds a format plane's samples:
// the chroma planes of the planar layouts, else the first.
int SourcePlane(const std::string& samples) {
  // NV12 keeps its interleaved chroma in plane 1, the same index as a separate U plane.
  if (samples == "U" || samples == "UV") return 1;
  if (samples == "V") return 2;
  return 0;
}

// Takes frames until avcodec_receive_frame returns a negative value. Needing more input, end of
// stream and a real error all end the loop alike, and the frame allocated for that last call is
// freed by its FramePtr.
void Receive(AVCodecContext* context, std::vector<FramePtr>& frames) {
  for (;;) {
    FramePtr frame(av_frame_alloc());
    if (!frame || avcodec_receive_frame(context, frame.get()) < 0) return;
    frames.push_back(std::move(frame));
  }
}

}  // namespace

std::vector<FramePtr> ReferenceDecoder::DecodeAll(AVCodecID codecId, const std::vector<ClipPacket>& packets,
                                                  int sampleRate, int channels) {
  std::vector<FramePtr> frames;
  const AVCodec* codec = avcodec_find_decoder(codecId);
  AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (context == nullptr) return frames;
  context->thread_count = 1;
  if (sampleRate > 0) {
    context->sample_rate = sampleRate;
    av_channel_layout_uninit(&context->ch_layout);
    av_channel_layout_default(&context->ch_layout, channels);
  }
  AVPacket* packet = av_packet_alloc();
  if (packet != nullptr && avcodec_open2(context, codec, nullptr) == 0) {
    for (const ClipPacket& p : packets) {
      // av_new_packet adds the zeroed padding that libavcodec requires behind the payload; the
      // clip's own vector has none.
      if (av_new_packet(packet, int(p.bytes.size())) < 0) break;
      std::memcpy(packet->data, p.bytes.data(), p.bytes.size());
      const int sent = avcodec_send_packet(context, packet);
      // The decoder holds its own reference by now, so the packet can be emptied and reused for
      // the next turn.
      av_packet_unref(packet);
      if (sent < 0) break;
      // Emptying the decoder after each send keeps the next send from being turned away for a full
      // output queue, which would end the loop as a failure.
      Receive(context, frames);
    }
    // A null packet starts the drain, which releases pictures still held back for reordering.
    avcodec_send_packet(context, nullptr);
    Receive(context, frames);
  }
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return frames;
}

std::vector<uint8_t> ReferenceDecoder::Convert(const AVFrame* frame, uint32_t pixelFormat, int width,
                                               int height) {
  std::vector<uint8_t> picture;
  const AVPixelFormat layout = LayoutOf(pixelFormat);
  if (layout == AV_PIX_FMT_NONE) return picture;
  SwsContext* scaler = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), width, height,
                                      layout, PictureWriter::kScaleFlags, nullptr, nullptr, nullptr);
  FramePtr converted(av_frame_alloc());
  if (scaler == nullptr || !converted) {
    sws_freeContext(scaler);
    return picture;
  }
  // av_frame_get_buffer reads these three fields to size the planes, so they must be set first.
  converted->format = layout;
  converted->width = width;
  converted->height = height;
  const bool ok = av_frame_get_buffer(converted.get(), 32) == 0 &&
                  sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, converted->data,
                            converted->linesize) > 0;
  sws_freeContext(scaler);
  if (!ok) return picture;

  const uint8_t* const* d = converted->data;
  const int* s = converted->linesize;
  // Interleaves three full-size planes: a row two pixels wide becomes Y0 U0 V0 Y1 U1 V1.
  if (pixelFormat == kPixelFormatYUV24) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int plane = 0; plane < 3; ++plane) picture.push_back(d[plane][y * s[plane] + x]);
    return picture;
  }
  // The format's planes in its own memory order (YV12 stores V before U),
  // each taken from the libswscale plane holding the same samples, as many
  // rows and bytes per row as the format's sample groups take.
  const PixelFormatDefinition* definition = PixelFormatDefinition::Of(pixelFormat);
  if (definition == nullptr) return {};
  for (const PixelFormatDefinition::Plane& p : definition->planes) {
    const int plane = SourcePlane(p.samples);
    if (d[plane] == nullptr) return {};
    const int64_t rows = PixelFormatDefinition::Rows(p, height);
    const int64_t rowBytes = PixelFormatDefinition::RowBytes(p, width);
    for (int64_t y = 0; y < rows; ++y) {
      // Rows start linesize bytes apart, not rowBytes: aligned to 32, a Gray8 row of 100 pixels
      // occupies at least 128 bytes, and only the first 100 are copied.
      const uint8_t* row = d[plane] + y * s[plane];
      picture.insert(picture.end(), row, row + rowBytes);
    }
  }
  return picture;
}

}  // namespace Tamrel::Test

