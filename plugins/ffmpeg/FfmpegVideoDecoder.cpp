#include "FfmpegVideoDecoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "FfmpegShared.h"
#include "ResultCodes.h"

namespace Tamrel {

namespace {

constexpr int kMaxThreads = 64;
// Automatic thread count: enough to use a few cores per stream without one
// busy stream starving the others (a host decodes many streams at once).
constexpr int kAutoThreadLimit = 4;

int AutoThreadCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(int(cores), 1, kAutoThreadLimit);
}

bool ParseCount(const char* text, int* out) {
  if (std::strcmp(text, "auto") == 0) {
    *out = 0;
    return true;
  }
  return ParseBoundedInt(text, 0, kMaxThreads, out);
}

}  // namespace

FfmpegVideoDecoder::FfmpegVideoDecoder(const FfmpegCodecEntry& codecEntry)
    : entry(codecEntry), codec(avcodec_find_decoder(codecEntry.codecId)) {
  if (codec == nullptr) error = kErrMissing;
}

FfmpegVideoDecoder::~FfmpegVideoDecoder() { Close(); }

void FfmpegVideoDecoder::Shutdown() { Close(); }

int FfmpegVideoDecoder::Accepts(const Guid& codecType, const int32_t& kind) {
  return codecType == entry.codecType && kind == kDecoderKindVideo ? 1 : 0;
}

int FfmpegVideoDecoder::Probe(const Guid& codecType, const int32_t& kind) {
  // The decoder is looked up at construction; opening waits for the first
  // sample so that options set after probing still apply.
  (void)codecType;
  (void)kind;
  return error;
}

int FfmpegVideoDecoder::SetOption(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return kErrInvalidArg;
  if (std::strcmp(name, kOptionPictureIdentity) == 0) return std::strcmp(value, "1") == 0 ? kOk : kErrInvalidArg;
  const bool isThreads = std::strcmp(name, "threads") == 0;
  const bool isThreadType = std::strcmp(name, "thread_type") == 0;
  if (!isThreads && !isThreadType) return kErrInvalidArg;
  if (context != nullptr) return kErrNotAllowed;
  if (isThreads) {
    int count;
    if (!ParseCount(value, &count)) return kErrInvalidArg;
    threadCount = count;
    return kOk;
  }
  if (std::strcmp(value, "slice") == 0) threadType = FF_THREAD_SLICE;
  else if (std::strcmp(value, "frame") == 0) threadType = FF_THREAD_FRAME;
  else if (std::strcmp(value, "any") == 0) threadType = FF_THREAD_SLICE | FF_THREAD_FRAME;
  else return kErrInvalidArg;
  return kOk;
}

int FfmpegVideoDecoder::SupportsFormat(uint32_t pixelFormat) {
  return PictureWriter::IsSupported(pixelFormat) ? 1 : 0;
}

int FfmpegVideoDecoder::Open() {
  if (codec == nullptr) return kErrMissing;
  context = avcodec_alloc_context3(codec);
  frame = av_frame_alloc();
  if (context == nullptr || frame == nullptr) {
    Close();
    return kErrNoMemory;
  }
  context->thread_count = threadCount > 0 ? threadCount : AutoThreadCount();
  context->thread_type = threadType;
  if (entry.failOnDamage) context->err_recognition |= AV_EF_EXPLODE;
  if (avcodec_open2(context, codec, nullptr) < 0) {
    Close();
    error = kErrMissing;
    return error;
  }
  return kOk;
}

void FfmpegVideoDecoder::Close() {
  avcodec_free_context(&context);
  av_frame_free(&frame);
}

int FfmpegVideoDecoder::CheckOutput(const int32_t* widthHeight, uint32_t capacity, uint32_t pixelFormat,
                                    int32_t size[2]) const {
  if (!PictureWriter::IsSupported(pixelFormat)) return kErrNotAllowed;
  // The pair sits unaligned inside a packed record header.
  std::memcpy(size, widthHeight, 2 * sizeof(int32_t));
  const uint32_t required = PictureWriter::RequiredBytes(pixelFormat, size[0], size[1]);
  if (required == 0 || required > capacity) return kErrInvalidArg;
  return error;
}

int FfmpegVideoDecoder::DecodeFrame(const uint8_t* input, uint32_t inputLength, const int32_t* widthHeight,
                                    uint16_t frameType, uint8_t* output, uint32_t capacity,
                                    uint32_t* outputLength, uint32_t pixelFormat) {
  (void)frameType;  // the bitstream itself says which pictures are key frames
  if (input == nullptr || inputLength == 0 || widthHeight == nullptr || output == nullptr ||
      outputLength == nullptr)
    return kErrInvalidArg;
  int32_t size[2];
  if (const int checked = CheckOutput(widthHeight, capacity, pixelFormat, size); checked != kOk) return checked;
  if (context == nullptr) {
    const int opened = Open();
    if (opened != kOk) return opened;
  }

  AVPacket* pkt = packet.Fill(input, inputLength);
  if (pkt == nullptr) return inputLength > InputPacket::kMaxLength ? kErrInvalidArg : kErrNoMemory;
  bool haveFrame = false;
  int sent = avcodec_send_packet(context, pkt);
  if (sent == AVERROR(EAGAIN)) {
    // A picture is still waiting from an earlier sample: take it out to make
    // room, hand this sample over, and deliver the waiting picture now.
    haveFrame = avcodec_receive_frame(context, frame) == 0;
    sent = avcodec_send_packet(context, pkt);
  }
  packet.Clear();
  if (sent < 0) {
    av_frame_unref(frame);
    return MapAvError(sent == AVERROR(EAGAIN) ? AVERROR_INVALIDDATA : sent);
  }
  if (!haveFrame) {
    const int received = avcodec_receive_frame(context, frame);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return kErrNoOutput;
    if (received < 0) return MapAvError(received);
  }
  // A picture that could only be concealed is refused, so that the codec
  // manager waits for the next key frame instead of showing damage.
  if ((frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0) {
    av_frame_unref(frame);
    return kErrInvalidArg;
  }
  uint32_t written = 0;
  const int result = writer.Write(frame, pixelFormat, size[0], size[1], output, capacity, &written);
  av_frame_unref(frame);
  if (result != kOk) return result;
  // outputLength points into a packed record header, so it may be unaligned.
  std::memcpy(outputLength, &written, sizeof(written));
  return kOk;
}

int FfmpegVideoDecoder::ReceiveUndamaged() {
  for (;;) {
    const int received = avcodec_receive_frame(context, frame);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return kErrNoOutput;
    if (received < 0) return MapAvError(received);
    // Concealed damage: the pictures after it would carry it on, so the
    // codec manager waits for the next key frame.
    if (frame->decode_error_flags != 0) {
      av_frame_unref(frame);
      return kErrInvalidArg;
    }
    if ((frame->flags & AV_FRAME_FLAG_CORRUPT) == 0) return kOk;
    // Marked but not concealed: a picture made before the decoder recovered
    // from its start (a leading picture of an open group): dropped.
    av_frame_unref(frame);
  }
}

int FfmpegVideoDecoder::WriteFrame(uint32_t pixelFormat, const int32_t size[2], uint8_t* output, uint32_t capacity,
                                   uint32_t* outputLength) {
  uint32_t written = 0;
  const int result = writer.Write(frame, pixelFormat, size[0], size[1], output, capacity, &written);
  av_frame_unref(frame);
  if (result != kOk) return result;
  std::memcpy(outputLength, &written, sizeof(written));
  return kOk;
}

int FfmpegVideoDecoder::DecodePicture(const uint8_t* input, uint32_t inputLength, uint64_t identity,
                                      const int32_t* widthHeight, uint16_t frameType, uint8_t* output,
                                      uint32_t capacity, uint32_t* outputLength, uint32_t pixelFormat,
                                      uint64_t* pictureIdentity) {
  (void)frameType;  // the bitstream itself says which pictures are key frames
  if (input == nullptr && output == nullptr) {
    // Discard: whatever is held goes, and the next stream starts afresh.
    if (context != nullptr) avcodec_flush_buffers(context);
    draining = false;
    return kErrNoOutput;
  }
  if ((input == nullptr) != (inputLength == 0) || widthHeight == nullptr || output == nullptr ||
      outputLength == nullptr || pictureIdentity == nullptr)
    return kErrInvalidArg;
  int32_t size[2];
  if (const int checked = CheckOutput(widthHeight, capacity, pixelFormat, size); checked != kOk) return checked;

  if (input == nullptr) {
    // Drain: one held picture per call, then a flushed decoder.
    if (context == nullptr) return kErrNoOutput;
    if (!draining) {
      draining = true;
      const int sent = avcodec_send_packet(context, nullptr);
      if (sent < 0 && sent != AVERROR_EOF) {
        avcodec_flush_buffers(context);
        draining = false;
        return MapAvError(sent);
      }
    }
    const int received = ReceiveUndamaged();
    if (received != kOk) {
      avcodec_flush_buffers(context);
      draining = false;
      return received;
    }
    *pictureIdentity = uint64_t(frame->pts);
    return WriteFrame(pixelFormat, size, output, capacity, outputLength);
  }

  if (context == nullptr) {
    const int opened = Open();
    if (opened != kOk) return opened;
  }
  if (draining) {
    // A new stream after an unfinished drain: what was held is not wanted.
    avcodec_flush_buffers(context);
    draining = false;
  }
  AVPacket* pkt = packet.Fill(input, inputLength);
  if (pkt == nullptr) return inputLength > InputPacket::kMaxLength ? kErrInvalidArg : kErrNoMemory;
  pkt->pts = int64_t(identity & uint64_t(INT64_MAX));
  pkt->dts = AV_NOPTS_VALUE;
  bool haveFrame = false;
  int sent = avcodec_send_packet(context, pkt);
  if (sent == AVERROR(EAGAIN)) {
    // A picture is still waiting from an earlier sample: take it out to make
    // room, hand this sample over, and deliver the waiting picture now.
    const int waiting = ReceiveUndamaged();
    if (waiting != kOk && waiting != kErrNoOutput) {
      packet.Clear();
      return waiting;
    }
    haveFrame = waiting == kOk;
    sent = avcodec_send_packet(context, pkt);
  }
  packet.Clear();
  if (sent < 0) {
    av_frame_unref(frame);
    return MapAvError(sent == AVERROR(EAGAIN) ? AVERROR_INVALIDDATA : sent);
  }
  if (!haveFrame) {
    const int received = ReceiveUndamaged();
    if (received != kOk) return received;
  }
  *pictureIdentity = uint64_t(frame->pts);
  return WriteFrame(pixelFormat, size, output, capacity, outputLength);
}

}  // namespace Tamrel
