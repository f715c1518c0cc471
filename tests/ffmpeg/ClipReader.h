// ClipReader: demuxes a test clip with libavformat into the packets of its
// first stream, as a host would cut them into samples.
//
// Used on the test's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace Tamrel::Test {

struct ClipPacket {
  std::vector<uint8_t> bytes;
  bool key = false;
  // Decoding and presentation times in milliseconds (0 when the container
  // gives none).
  int64_t dts = 0;
  int64_t pts = 0;
};

class ClipReader {
 public:
  // Reads the clip (a file name inside the clip directory). False, with the
  // reason in Error(), when it cannot be read.
  bool Open(const std::string& name);

  const std::vector<ClipPacket>& Packets() const { return packets; }
  AVCodecID CodecId() const { return codecId; }
  int Width() const { return width; }
  int Height() const { return height; }
  int SampleRate() const { return sampleRate; }
  int Channels() const { return channels; }
  const std::string& Error() const { return error; }

  static std::string PathOf(const std::string& name);

 private:
  std::vector<ClipPacket> packets;
  AVCodecID codecId = AV_CODEC_ID_NONE;
  int width = 0;
  int height = 0;
  int sampleRate = 0;
  int channels = 0;
  std::string error;
};

}  // namespace Tamrel::Test
