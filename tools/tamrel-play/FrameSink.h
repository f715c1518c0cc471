// FrameSink: where tamrel-play puts each decoded picture the client
// delivers (a contact sheet, a y4m stream, a test's collector).
//
// Threads: the player calls Put from the client's delivering thread (a media
// thread or the presentation thread) and serialises the calls; Error is read
// after playback.
#pragma once

#include <string>

#include "Stream.h"

namespace Tamrel {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One raw picture (type 1, not encoded, VideoRawDesc), only read. False
  // when the sink cannot go on; Error says why and playback stops.
  virtual bool Put(const Stream& frame) = 0;
  virtual std::string Error() const = 0;
};

}  // namespace Tamrel
