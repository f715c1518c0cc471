// CollectingSink: a FrameSink that keeps a copy of every frame it is given
// (time, the source sample's frame type, size, format and picture bytes),
// for tests that compare what two ways of playing delivered.
//
// Put comes from the client's delivering thread (one at a time, the player
// serialises it); Frames is read after playback. `mutex` guards frames.
// HoldFirstUntil is called before playback starts.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FrameSink.h"

namespace Tamrel::Test {

struct CollectedFrame {
  int64_t time = 0;        // record time
  uint16_t frameType = 0;  // of the sample the picture came from
  int32_t width = 0, height = 0;
  uint32_t pixelFormat = 0;
  std::vector<uint8_t> bytes;
};

class CollectingSink : public FrameSink {
 public:
  // failAfter >= 0: Put refuses the frame after that many (a sink that
  // breaks, like a closed pipe).
  explicit CollectingSink(int failAfter = -1) : failAfter(failAfter) {}
  // The first Put waits (up to the deadline of WaitFor) until condition
  // holds: a host slow to take its first picture, so that the client's
  // buffer fills behind it whatever the speed of the machine.
  void HoldFirstUntil(std::function<bool()> condition) { holdFirst = std::move(condition); }
  bool Put(const Stream& frame) override;
  std::string Error() const override { return "the collector is full"; }
  std::vector<CollectedFrame> Frames() const;

 private:
  const int failAfter;
  std::function<bool()> holdFirst;  // set before playback; read by Put only
  bool held = false;                // Put only (serialised by the player)
  mutable std::mutex mutex;
  std::vector<CollectedFrame> frames;
};

}  // namespace Tamrel::Test
