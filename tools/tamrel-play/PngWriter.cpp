/*
 * Runs libavcodec's encoder for a single frame in memory and then stores the resulting bytes with
 * C stdio. Write calls Encode first and opens the file only once it has bytes, so a failed encode
 * leaves whatever is at the path untouched. In Encode one result code passes through the steps:
 * the first failure skips the rest, and every path after the allocations meets at the shared
 * frees.
 */
#include "PngWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace Tamrel {

namespace {

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

std::vector<uint8_t> PngWriter::Encode(const uint8_t* rgb, int width, int height, int stride, std::string& error) {
  std::vector<uint8_t> bytes;
  if (rgb == nullptr || width <= 0 || height <= 0 || stride < width * 3) {
    error = "no picture to encode";
    return bytes;
  }
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) {
    error = "this libavcodec has no PNG encoder";
    return bytes;
  }
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  int result = context != nullptr && frame != nullptr && packet != nullptr ? 0 : AVERROR(ENOMEM);
  if (result == 0) {
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGB24;
    context->time_base = AVRational{1, 1};
    result = avcodec_open2(context, codec, nullptr);
  }
  if (result == 0) {
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = width;
    frame->height = height;
    result = av_frame_get_buffer(frame, 0);
  }
  if (result == 0) {
    // The frame's rows may be padded for alignment, so its linesize can differ from stride; only
    // the pixels are copied, 1920 bytes a row for a width of 640.
    av_image_copy_plane(frame->data[0], frame->linesize[0], rgb, stride, width * 3, height);
    result = avcodec_send_frame(context, frame);
  }
  // A null frame starts the drain; without it the loop could meet EAGAIN, which it would take for
  // a failure, instead of ending at EOF.
  if (result == 0) result = avcodec_send_frame(context, nullptr);
  while (result == 0) {
    const int received = avcodec_receive_packet(context, packet);
    if (received == AVERROR_EOF) break;
    if (received < 0) {
      result = received;
      break;
    }
    bytes.insert(bytes.end(), packet->data, packet->data + packet->size);
    av_packet_unref(packet);
  }
  if (result != 0) {
    error = "PNG encoding failed: " + AvError(result);
    // Packets gathered before the failure go too, since Write knows a failure only by empty bytes.
    bytes.clear();
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return bytes;
}

int PngWriter::Write(const std::string& path, const uint8_t* rgb, int width, int height, int stride,
                     std::string& error) {
  const std::vector<uint8_t> bytes = Encode(rgb, width, height, stride, error);
  if (bytes.empty()) return 1;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return 1;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closed even after a short write; buffered bytes may reach the disk only here, so its result
  // counts as well.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return 1;
  }
  return 0;
}

}  // namespace Tamrel
