/*
 * Stores a copy of each accepted frame under a mutex and hands the whole list out by value, so a
 * test may read it even while playback goes on.
 */
#include "CollectingSink.h"

#include "WaitFor.h"

namespace Tamrel::Test {

bool CollectingSink::Put(const Stream& frame) {
  if (holdFirst && !held) {
    held = true;
    // Waits before locking, so that Frames stays callable meanwhile.
    WaitFor(holdFirst);
  }
  std::lock_guard<std::mutex> hold(mutex);
  if (failAfter >= 0 && frames.size() >= size_t(failAfter)) return false;
  CollectedFrame f;
  f.time = frame.time;
  const VideoRawDesc desc = frame.desc.videoRaw;
  f.frameType = desc.frameType;
  f.width = desc.video.width;
  f.height = desc.video.height;
  f.pixelFormat = desc.pixelFormat;
  f.bytes.assign(frame.Payload(), frame.Payload() + frame.payloadLength);
  frames.push_back(std::move(f));
  return true;
}

std::vector<CollectedFrame> CollectingSink::Frames() const {
  std::lock_guard<std::mutex> hold(mutex);
  return frames;
}

}  // namespace Tamrel::Test
