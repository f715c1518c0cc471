#include "ReferenceDecoder.h"

#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "PictureWriter.h"
#include "PixelFormat.h"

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
      if (av_new_packet(packet, int(p.bytes.size())) < 0) break;
      std::memcpy(packet->data, p.bytes.data(), p.bytes.size());
      const int sent = avcodec_send_packet(context, packet);
      av_packet_unref(packet);
      if (sent < 0) break;
      Receive(context, frames);
    }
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
  if (pixelFormat == kPixelFormatYUV24) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int plane = 0; plane < 3; ++plane) picture.push_back(d[plane][y * s[plane] + x]);
    return picture;
  }
  // Planes in memory order; YV12 stores V before U.
  int order[4] = {0, 1, 2, 3};
  if (pixelFormat == kPixelFormatYV12) std::swap(order[1], order[2]);
  const int heights[4] = {height, (height + 1) / 2, (height + 1) / 2, 0};
  for (int i = 0; i < 4; ++i) {
    const int plane = order[i];
    if (d[plane] == nullptr) continue;
    const int rowBytes = av_image_get_linesize(layout, width, plane);
    const int rows = layout == AV_PIX_FMT_YUV420P || (layout == AV_PIX_FMT_NV12 && plane > 0) ? heights[plane] : height;
    for (int y = 0; y < rows; ++y) picture.insert(picture.end(), d[plane] + y * s[plane], d[plane] + y * s[plane] + rowBytes);
  }
  return picture;
}

}  // namespace Tamrel::Test

