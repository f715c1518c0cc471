/*
 * Turns compressed audio samples into interleaved PCM through one libavcodec decoder, opened
 * lazily by the first IsReady or DecodeFrame call. Options are kept in fields until that opening
 * copies them into the context, so they have to arrive earlier. Each DecodeFrame sends one packet,
 * drains the frames it yields into the caller's buffer, and on success records the layout that
 * GetOutputDesc reports for streams describing themselves. A missing or unopenable decoder is
 * remembered in error, which later calls return.
 */
#include "FfmpegAudioDecoder.h"

#include <cstdlib>
#include <cstring>

#include "FfmpegShared.h"
#include "PcmWriter.h"
#include "ResultCodes.h"

namespace Tamrel {

namespace {

constexpr int kMaxSampleRate = 384000;
constexpr int kMaxChannels = 8;

}  // namespace

FfmpegAudioDecoder::FfmpegAudioDecoder(const FfmpegCodecEntry& codecEntry)
    : entry(codecEntry), codec(avcodec_find_decoder(codecEntry.codecId)) {
  if (codec == nullptr) error = kErrMissing;
}

FfmpegAudioDecoder::~FfmpegAudioDecoder() { Close(); }

void FfmpegAudioDecoder::Shutdown() { Close(); }

int FfmpegAudioDecoder::Accepts(const Guid& codecType, const int32_t& kind) {
  return codecType == entry.codecType && kind == kDecoderKindAudio ? 1 : 0;
}

int FfmpegAudioDecoder::Probe(const Guid& codecType, const int32_t& kind) {
  (void)codecType;
  (void)kind;
  return error;
}

int FfmpegAudioDecoder::SetOption(const char* name, const char* value) {
  if (name == nullptr || value == nullptr || !entry.layoutFromHost) return kErrInvalidArg;
  const bool isRate = std::strcmp(name, "sample_rate") == 0;
  const bool isChannels = std::strcmp(name, "channels") == 0;
  if (!isRate && !isChannels) return kErrInvalidArg;
  // An open context already holds its rate and channel count, so a change now would make
  // GetOutputDesc disagree with the decoder.
  if (context != nullptr) return kErrNotAllowed;
  // The field is written only when parsing succeeds: "channels" set to "9" is refused and the
  // previous count stays.
  const bool parsed = isRate ? ParseBoundedInt(value, 1, kMaxSampleRate, &sampleRate)
                             : ParseBoundedInt(value, 1, kMaxChannels, &channels);
  return parsed ? kOk : kErrInvalidArg;
}

int FfmpegAudioDecoder::Open() {
  if (codec == nullptr) return kErrMissing;
  context = avcodec_alloc_context3(codec);
  frame = av_frame_alloc();
  // Either allocation may have succeeded alone; Close frees whichever exists. error stays 0, so a
  // later call tries again.
  if (context == nullptr || frame == nullptr) {
    Close();
    return kErrNoMemory;
  }
  // G.711 has no headers to read these from, so they must be in the context before avcodec_open2.
  if (entry.layoutFromHost) {
    context->sample_rate = sampleRate;
    av_channel_layout_uninit(&context->ch_layout);
    av_channel_layout_default(&context->ch_layout, channels);
  }
  if (avcodec_open2(context, codec, nullptr) < 0) {
    Close();
    // Unlike an allocation failure this is permanent: IsReady and DecodeFrame test error first and
    // never reopen.
    error = kErrMissing;
    return error;
  }
  return kOk;
}

void FfmpegAudioDecoder::Close() {
  // Both free functions accept null and null the pointer, so Shutdown followed by the destructor
  // is harmless.
  avcodec_free_context(&context);
  av_frame_free(&frame);
}

intptr_t FfmpegAudioDecoder::IsReady() {
  if (error != 0) return 0;
  // Asking for readiness opens the decoder, which ends the time for SetOption.
  if (context == nullptr && Open() != kOk) return 0;
  return 1;
}

int FfmpegAudioDecoder::GetOutputDesc(int reserved, AudioRawDesc* desc) {
  (void)reserved;
  if (desc == nullptr) return 0;
  if (entry.layoutFromHost) {
    desc->channels = uint16_t(channels);
    desc->sampleRate = uint32_t(sampleRate);
    desc->bitsPerSample = 16;
    return 1;
  }
  if (!haveLayout) return 0;
  *desc = layout;
  return 1;
}

void FfmpegAudioDecoder::Reset() {
  if (context != nullptr) avcodec_flush_buffers(context);
}

int FfmpegAudioDecoder::DecodeFrame(const uint8_t* input, uint32_t inputLength, uint8_t* output,
                                    uint32_t capacity, uint32_t* outputLength, AudioRawDesc* desc) {
  if (input == nullptr || inputLength == 0 || output == nullptr || outputLength == nullptr || desc == nullptr)
    return kErrInvalidArg;
  if (error != 0) return error;
  if (context == nullptr) {
    const int opened = Open();
    if (opened != kOk) return opened;
  }
  AVPacket* pkt = packet.Fill(input, inputLength);
  // Fill gives only null on failure, so the length tells an oversized sample from a failed
  // allocation.
  if (pkt == nullptr) return inputLength > InputPacket::kMaxLength ? kErrInvalidArg : kErrNoMemory;
  const int sent = avcodec_send_packet(context, pkt);
  packet.Clear();
  // Audio decoders give out every frame of a packet before taking the next,
  // and this loop drains them all, so EAGAIN here means a broken decoder.
  if (sent < 0) return MapAvError(sent == AVERROR(EAGAIN) ? AVERROR_INVALIDDATA : sent);

  uint32_t used = 0;
  bool any = false;
  AudioRawDesc decoded;
  for (;;) {
    const int received = avcodec_receive_frame(context, frame);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    if (received < 0) return MapAvError(received);
    AudioRawDesc current;
    current.channels = uint16_t(frame->ch_layout.nb_channels);
    current.sampleRate = uint32_t(frame->sample_rate);
    current.bitsPerSample = 16;
    // One desc describes the whole output, so 44100 Hz followed by 48000 Hz within a sample is
    // refused.
    const bool sameLayout = !any || (current.channels == decoded.channels && current.sampleRate == decoded.sampleRate);
    // used carries over between frames: 1024 stereo samples take 1024 * 2 * 2 = 4096 bytes, so a
    // second frame starts at offset 4096.
    const int appended = sameLayout ? PcmWriter::Append(frame, output, capacity, &used) : int(kErrInvalidArg);
    av_frame_unref(frame);
    if (appended != kOk) {
      // Drop what is left of this sample so the next one starts clean.
      while (avcodec_receive_frame(context, frame) == 0) av_frame_unref(frame);
      return appended;
    }
    decoded = current;
    any = true;
  }
  if (!any) return kErrNoOutput;
  // outputLength points into a packed record header, so it may be unaligned.
  std::memcpy(outputLength, &used, sizeof(used));
  *desc = decoded;
  layout = decoded;
  haveLayout = true;
  return kOk;
}

}  // namespace Tamrel
