#include "AvSyncObject.h"

namespace Tamrel {

AvSyncObject::AvSyncObject(StreamAllocator* releaseTarget) : releaseTarget(releaseTarget) {}

AvSyncObject::~AvSyncObject() {
  ReleaseAll(releaseTarget, video);
  ReleaseAll(releaseTarget, audio);
}

void AvSyncObject::ReleaseAll(StreamAllocator* target, Queue& queue) {
  while (Stream* s = queue.Pop()) {
    if (target != nullptr) target->Release(s);
  }
}

Stream* AvSyncObject::PopVideoStream() { return video.Pop(); }

Stream* AvSyncObject::PopAudioStream() { return audio.Pop(); }

bool AvSyncObject::IsEmpty() const { return video.IsEmpty() && audio.IsEmpty(); }

void AvSyncObject::AppendVideo(Stream* s) {
  if (s != nullptr) video.samples.push_back(s);
}

void AvSyncObject::AppendAudio(Stream* s) {
  if (s != nullptr) audio.samples.push_back(s);
}

}  // namespace Tamrel
