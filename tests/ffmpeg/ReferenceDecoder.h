// ReferenceDecoder: what the plug-in's output is checked against. Decodes a
// clip's packets with libavcodec directly (one thread, the whole clip,
// drained at the end) and converts a decoded frame with libswscale into a
// tightly packed picture of a PixelFormat code, through its own buffers.
//
// Used on the test's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ClipReader.h"

namespace Tamrel::Test {

struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

class ReferenceDecoder {
 public:
  // Every frame the packets decode to, in output order; empty on failure.
  // sampleRate and channels are given to decoders whose stream has no layout
  // of its own (G.711).
  static std::vector<FramePtr> DecodeAll(AVCodecID codecId, const std::vector<ClipPacket>& packets,
                                         int sampleRate = 0, int channels = 0);

  // libswscale's conversion (with the plug-in's scaler flags) of frame to a
  // width x height picture in pixelFormat, planes and rows tightly packed;
  // empty when libswscale cannot make it.
  static std::vector<uint8_t> Convert(const AVFrame* frame, uint32_t pixelFormat, int width, int height);
};

}  // namespace Tamrel::Test
