// AudioOut: plays the decoded sound the client delivers on the sound
// device (SDL2), queued as it comes: the client delivers each slice's
// sound before its pictures, so the device plays it as they are shown.
//
// Threads: Put from the player's serialised sink calls; the device plays
// on SDL's own thread.
#pragma once

#include <cstdint>
#include <string>

#include "FrameSink.h"

namespace Tamrel {

class AudioOut : public FrameSink {
 public:
  AudioOut() = default;
  ~AudioOut() override;
  AudioOut(const AudioOut&) = delete;
  AudioOut& operator=(const AudioOut&) = delete;

  // The device opens with the first frame's layout. A device that cannot
  // be opened leaves the sound out (Warning says why); playback goes on.
  bool Put(const Stream& frame) override;
  std::string Error() const override { return {}; }
  const std::string& Warning() const { return warning; }

 private:
  uint32_t device = 0;
  bool tried = false;
  std::string warning;
};

}  // namespace Tamrel
