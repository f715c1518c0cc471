// AvSyncObject: one batch of the A/V sync stream, the video and audio samples
// of one slice of media time, cut by AvSyncMgr.
//
// The batch owns every sample it holds until it is popped. The client pops all
// audio, then all video, delivering each, and then destroys the batch; what is
// still held at destruction goes back to the release target.
//
// Threads and locks: no lock of its own. The search client holds its syncLock
// around every call, from the cut by AvSyncMgr to destruction, so exactly one
// thread uses a batch at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "OwnedStream.h"
#include "Stream.h"
#include "StreamAllocator.h"

namespace Tamrel {

class AvSyncObject {
 public:
  // releaseTarget (not owned, may be null) takes back what the batch still
  // holds when it is destroyed.
  explicit AvSyncObject(StreamAllocator* releaseTarget);
  // Releases what the batch still holds: the whole video queue, then the whole
  // audio queue, each in queue order. With a null target the samples are
  // dropped without a call.
  virtual ~AvSyncObject();

  AvSyncObject(const AvSyncObject&) = delete;
  AvSyncObject& operator=(const AvSyncObject&) = delete;

  // The oldest video (audio) sample still held, removed from the batch and
  // handed to the caller; null when none is left.
  Stream* PopVideoStream();
  Stream* PopAudioStream();
  // True when neither queue holds a sample.
  bool IsEmpty() const;

  // Used by AvSyncMgr when cutting: the batch takes over the sample, at the
  // tail of its queue. A null pointer is ignored, so that a pop's null always
  // means "nothing left".
  void AppendVideo(Stream* s);
  void AppendAudio(Stream* s);

 private:
  // A queue filled once and drained from the front: a vector and a read
  // position, so popping never moves or frees memory. Each record is held
  // with the batch's release target.
  struct Queue {
    std::vector<OwnedStream> samples;
    size_t head = 0;

    bool IsEmpty() const { return head == samples.size(); }
    Stream* Pop() { return IsEmpty() ? nullptr : samples[head++].release(); }
  };

  // Gives back what the queue still holds, in queue order; without a target
  // the records are let go without a call (the owner disposes of them).
  // needs the owner's syncLock; waits: no; host: allocator.
  void ReleaseAll(Queue& queue);

  StreamAllocator* releaseTarget;
  Queue video;
  Queue audio;
};

}  // namespace Tamrel
