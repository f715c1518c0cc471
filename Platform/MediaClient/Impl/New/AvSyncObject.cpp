/*
 * Holds appended samples as owned records until popped, and at destruction disposes of those left
 * from each read position on.
 */
#include "AvSyncObject.h"

namespace Tamrel {

AvSyncObject::AvSyncObject(StreamAllocator* releaseTarget) : releaseTarget(releaseTarget) {}

AvSyncObject::~AvSyncObject() {
  ReleaseAll(video);
  ReleaseAll(audio);
}

void AvSyncObject::ReleaseAll(Queue& queue) {
  for (; queue.head < queue.samples.size(); ++queue.head) {
    // Without an allocator, resetting an OwnedStream would delete[] the record, so a null target
    // detaches the pointer instead.
    if (releaseTarget != nullptr) {
      queue.samples[queue.head].reset();
    } else {
      (void)queue.samples[queue.head].release();
    }
  }
}

Stream* AvSyncObject::PopVideoStream() { return video.Pop(); }

Stream* AvSyncObject::PopAudioStream() { return audio.Pop(); }

// Popped slots stay in the vectors, so read positions decide this, not sizes.
bool AvSyncObject::IsEmpty() const { return video.IsEmpty() && audio.IsEmpty(); }

void AvSyncObject::AppendVideo(Stream* s) {
  if (s != nullptr) video.samples.emplace_back(s, releaseTarget);
}

void AvSyncObject::AppendAudio(Stream* s) {
  if (s != nullptr) audio.samples.emplace_back(s, releaseTarget);
}

}  // namespace Tamrel
