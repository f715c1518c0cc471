// FfmpegAudioDecoder: an audio decoder plug-in over one libavcodec decoder
// (G.711 mu-law, G.711 A-law or AAC, as its FfmpegCodecEntry says).
//
// Output: signed 16-bit little-endian PCM, channels interleaved, through
// PcmWriter; DecodeFrame fills the AudioRawDesc with the channel count and
// rate of the decoded sound and 16 bits per sample.
//
// G.711 carries no layout of its own: it is decoded as 8000 samples per
// second, one channel, unless SetOption says otherwise, and GetOutputDesc
// knows the layout from the start. AAC samples are ADTS frames, whose headers
// give the layout; GetOutputDesc answers only once a frame was decoded.
//
// Results of DecodeFrame:
//   0     sound was written, *outputLength holds its byte count
//   1705  the decoder gave no sound for this sample (it may need more)
//   104   a null pointer, an empty sample, sound that does not fit in
//         capacity bytes, a change of layout within one sample, or a sample
//         the decoder rejects as corrupt
//   127   a sample format PcmWriter does not take
//   102   out of memory
//   1     this libavcodec build has no such decoder, or it failed to open
// Nothing is reported through *outputLength or *desc unless the result is 0;
// the output buffer may hold partial sound after a failure.
//
// Options (SetOption, before the decoder is first used; later: 127), for
// G.711 only (other codecs: 104):
//   "sample_rate"  "1" to "384000", default "8000"
//   "channels"     "1" to "8", default "1"
//
// Threads: an instance is created, used and destroyed on one thread at a
// time (the codec manager's owner serialises every call); it has no locks.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "AudioDecoder.h"
#include "FfmpegCodecEntry.h"
#include "InputPacket.h"

namespace Tamrel {

class FfmpegAudioDecoder : public AudioDecoder {
 public:
  explicit FfmpegAudioDecoder(const FfmpegCodecEntry& entry);
  ~FfmpegAudioDecoder() override;
  FfmpegAudioDecoder(const FfmpegAudioDecoder&) = delete;
  FfmpegAudioDecoder& operator=(const FfmpegAudioDecoder&) = delete;

  int GetError() override { return error; }
  void Shutdown() override;
  int Accepts(const Guid& codecType, const int32_t& kind) override;
  int Probe(const Guid& codecType, const int32_t& kind) override;
  int SetOption(const char* name, const char* value) override;
  intptr_t IsReady() override;
  int GetOutputDesc(int reserved, AudioRawDesc* desc) override;
  void Reset() override;
  int DecodeFrame(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                  uint32_t* outputLength, AudioRawDesc* desc) override;

 private:
  // Opens the libavcodec context on first use; 0 or the failure code.
  int Open();
  void Close();

  const FfmpegCodecEntry& entry;
  const AVCodec* codec = nullptr;
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  InputPacket packet;
  int error = 0;
  int sampleRate = 8000;  // G.711 only
  int channels = 1;       // G.711 only
  // Layout of the last decoded sound, for GetOutputDesc.
  bool haveLayout = false;
  AudioRawDesc layout;
};

}  // namespace Tamrel
