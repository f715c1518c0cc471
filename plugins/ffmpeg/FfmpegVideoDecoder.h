// FfmpegVideoDecoder: a video decoder plug-in over one libavcodec decoder
// (H.264, HEVC, MJPEG or MPEG-4 part 2, as its FfmpegCodecEntry says).
//
// Each DecodeFrame hands one sample to libavcodec and writes at most one
// picture, through PictureWriter, straight into the caller's buffer at the
// width and height the caller passed (a picture of another size is scaled to
// it, so a wrong size in the host's header never overruns the record).
//
// Results of DecodeFrame:
//   0     a picture was written, *outputLength holds its byte count
//   1705  the decoder holds the picture back (reordering, frame threads):
//         nothing written, decoding goes on
//   104   a null pointer, an empty sample, a width/height or capacity that
//         cannot hold the picture, or a damaged sample: one the decoder
//         rejects, or whose picture it could only conceal (H.264 and MPEG-4
//         conceal and mark such pictures; HEVC and MJPEG are told to fail
//         the sample instead, since they would skip the damage unmarked)
//   127   a pixelFormat it does not support, or a picture libswscale cannot
//         convert
//   102   out of memory
//   1     this libavcodec build has no such decoder, or it failed to open
// *outputLength is set only on 0, and nothing is written to output on any
// other result (but for a libswscale failure in mid-picture, which may leave
// part of one). The sample's bytes are copied into a padded buffer, so the
// input may end anywhere; a refused call does not reach the decoder.
//
// Options (SetOption, before the first DecodeFrame; later calls give 127):
//   "threads"      "auto" or "0" (default): min(cores, 4) threads;
//                  "1" to "64": that many
//   "thread_type"  "slice" (default): threads split one picture (HEVC with
//                  wavefronts, multi-slice H.264); adds no delay.
//                  "frame": threads decode successive pictures; the decoder
//                  then holds back threads-1 pictures (1705 for the first
//                  samples), and a picture comes out with a later sample.
//                  "any": both.
//   "picture-identity" "1": DecodePicture is implemented (taken at any
//                  time; the codec manager asks right after making the
//                  instance).
// Unknown names or values give 104.
//
// DecodePicture: each input's identity travels with its packet (as the
// packet's presentation stamp, which libavcodec carries to the frame coded
// in it through any reordering and frame threading), so a picture held back
// by B-frames or frame threads comes out later with its own sample's
// identity. A drain hands libavcodec the end of the stream and gives one
// held picture per call; once libavcodec has none left the decoder is
// flushed (1705) and takes a new stream from a key frame. A discard (output
// null) flushes at once. Pictures libavcodec marks as damaged (concealed, or
// leading pictures of an open group whose references came before the
// decoder started) are dropped, never written: the call gives the next
// picture or 1705, and decoding goes on.
//
// Threads: an instance is created, used and destroyed on one thread at a
// time (the codec manager's owner serialises every call); it has no locks.
// libavcodec's own worker threads live inside the instance and end with it.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "FfmpegCodecEntry.h"
#include "InputPacket.h"
#include "PictureWriter.h"
#include "VideoDecoder.h"

namespace Tamrel {

class FfmpegVideoDecoder : public VideoDecoder {
 public:
  explicit FfmpegVideoDecoder(const FfmpegCodecEntry& entry);
  ~FfmpegVideoDecoder() override;
  FfmpegVideoDecoder(const FfmpegVideoDecoder&) = delete;
  FfmpegVideoDecoder& operator=(const FfmpegVideoDecoder&) = delete;

  int GetError() override { return error; }
  void Shutdown() override;
  int Accepts(const Guid& codecType, const int32_t& kind) override;
  int Probe(const Guid& codecType, const int32_t& kind) override;
  int SetOption(const char* name, const char* value) override;
  int SupportsFormat(uint32_t pixelFormat) override;
  int DecodeFrame(const uint8_t* input, uint32_t inputLength, const int32_t* widthHeight, uint16_t frameType,
                  uint8_t* output, uint32_t capacity, uint32_t* outputLength, uint32_t pixelFormat) override;
  int DecodePicture(const uint8_t* input, uint32_t inputLength, uint64_t identity, const int32_t* widthHeight,
                    uint16_t frameType, uint8_t* output, uint32_t capacity, uint32_t* outputLength,
                    uint32_t pixelFormat, uint64_t* pictureIdentity) override;

 private:
  // Takes the next undamaged frame out of libavcodec into frame: 0, 1705
  // none yet (or, while draining, none left), or a failure.
  int ReceiveUndamaged();
  // Writes frame as the caller's picture and unrefs it.
  int WriteFrame(uint32_t pixelFormat, const int32_t size[2], uint8_t* output, uint32_t capacity,
                 uint32_t* outputLength);
  // Checks the caller's picture geometry and output record and copies the
  // size (unaligned in a packed header) into size; then the decoder's own
  // error. 0 when decoding may go on.
  int CheckOutput(const int32_t* widthHeight, uint32_t capacity, uint32_t pixelFormat, int32_t size[2]) const;
  // Opens the libavcodec context on first use; 0 or the failure code.
  int Open();
  // Frees the context and everything made with it.
  void Close();

  const FfmpegCodecEntry& entry;
  const AVCodec* codec = nullptr;
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  InputPacket packet;
  PictureWriter writer;
  int error = 0;
  int threadCount = 0;  // 0: automatic
  int threadType = FF_THREAD_SLICE;
  // The end of the stream was handed to libavcodec and it still gives out
  // the pictures it held.
  bool draining = false;
};

}  // namespace Tamrel
