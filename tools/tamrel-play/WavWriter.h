// WavWriter: writes the decoded sound the client delivers (16-bit PCM
// frames) as a WAV file: a RIFF header for the first frame's channels and
// rate, the samples as they come, and the sizes set when it is closed.
//
// Threads: Put and Close are called by one thread at a time (the player
// serialises Put; Close comes after playback).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "FrameSink.h"

namespace Tamrel {

class WavWriter : public FrameSink {
 public:
  WavWriter() = default;
  ~WavWriter() override;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // 0, or 1 with the reason in Error().
  int Open(const std::string& path);
  // One raw audio frame (type 2, not encoded, 16 bits a sample); false
  // when it cannot be written or its layout differs from the first one's.
  bool Put(const Stream& frame) override;
  std::string Error() const override { return error; }
  int Close();
  uint64_t BytesWritten() const { return bytes; }

 private:
  bool WriteHeader();

  std::FILE* file = nullptr;
  std::string path;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint64_t bytes = 0;
  std::string error;
};

}  // namespace Tamrel
