// Y4mWriter: writes delivered frames as a YUV4MPEG2 stream of I420
// pictures, to a file or to standard output, for players and encoders that
// read raw video from a pipe.
//
// The stream header (size, frame rate, chroma siting) comes from the first
// frame and what Open is given; a later frame of another size or format is
// converted to the first one's size in I420 (libswscale). Odd sizes are
// written whole, with chroma planes of (w+1)/2 by (h+1)/2 as YUV4MPEG2
// readers expect.
//
// Threads: Put and Close are called by one thread at a time (the player
// serialises Put; Close comes after playback).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "FrameSink.h"
#include "MediaSource.h"

namespace Tamrel {

class Y4mWriter : public FrameSink {
 public:
  Y4mWriter() = default;
  ~Y4mWriter() override;
  Y4mWriter(const Y4mWriter&) = delete;
  Y4mWriter& operator=(const Y4mWriter&) = delete;

  // path "-" is standard output. rateNum/rateDen: frames per second (25/1
  // when not positive); siting: where the source's chroma samples sit. 0,
  // or 1 with the reason in Error().
  int Open(const std::string& path, int rateNum, int rateDen, ChromaSiting siting = ChromaSiting::kCentre);
  bool Put(const Stream& frame) override;
  std::string Error() const override { return error; }
  // Flushes and closes; 0, or 1 when anything could not be written.
  int Close();
  uint64_t FramesWritten() const { return written; }

 private:
  bool WriteAll(const void* data, size_t size);

  std::FILE* file = nullptr;
  bool ownsFile = false;
  std::string path;
  int rateNum = 25, rateDen = 1;
  ChromaSiting siting = ChromaSiting::kCentre;
  int width = 0, height = 0;  // of the stream, from the first frame
  uint64_t written = 0;
  std::vector<uint8_t> converted;  // one I420 picture when a frame needs conversion
  SwsContext* scaler = nullptr;
  std::string error;
};

}  // namespace Tamrel
