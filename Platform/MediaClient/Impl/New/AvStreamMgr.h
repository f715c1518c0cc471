// AvStreamMgr: the queue of one stream.
//
// Holds, in arrival order, the Stream records that the host pushed for one
// StreamId and decides at the door which of them may enter, so that the
// decoder behind it never sees a sample twice, out of order, a dependent
// picture without the key frame it needs, a size change that does not start
// with a key frame, or a sample whose watermark shows damage. It also hands
// out whole groups of pictures (Gop), which backward play needs because a
// picture can only be decoded after the key frame that starts its group.
//
// Threads and locking: the queue has no lock. Its one owner, the multiple
// stream manager, makes every call under its stream lock, whichever thread it
// runs on (host threads push and flush, its media thread takes samples and
// groups), so every field below is guarded by that lock. A Gop handed out
// belongs to the thread that took it until it is given back with ReturnGop or
// destroyed; meanwhile its samples are outside the queue (counts and
// PopStream do not see them).
//
// Ownership: a record accepted by PushStream (result 0) belongs to the queue
// until PopStream hands it out, TakeGop moves it into a Gop, or the queue
// releases it (DropThrough, Clear, destructor). A refused record stays with
// the caller and is never released by the queue.
//
// Releasing: each queued record is an OwnedStream, given back through the
// StreamAllocator when one is set. Without one it is freed with delete[] of
// its bytes, so every record pushed into a queue that has no allocator must
// have been allocated as new uint8_t[size] (as NewStreamRecord does). A Gop
// holds raw records: they are its holder's until ReturnGop takes them back.
//
// Malformed records: a record whose headerLength is not 109 is refused with
// 104 after reading that one byte and nothing else, since the positions of
// its other fields cannot be trusted and no decoder would take it. Every
// other field is read only from the fixed 109-byte header; the extension
// block is reached only through FindExtension, which checks its bounds.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "OwnedStream.h"
#include "Stream.h"
#include "StreamAllocator.h"
#include "StreamId.h"
#include "Watermarker.h"

namespace Tamrel {

class AvStreamMgr {
 public:
  // A group of pictures taken out of a queue: a plain record that its holder
  // either gives back with ReturnGop or whose samples it releases itself.
  class Gop {
   public:
    Gop() = default;
    Gop(const Gop&) = delete;
    Gop& operator=(const Gop&) = delete;
    // Empties samples WITHOUT releasing them: they belong to the holder.
    virtual ~Gop();

    StreamId streamId;             // copied from the queue
    std::deque<Stream*> samples;   // decoding order: key frame first
  };

  explicit AvStreamMgr(const StreamId& id);
  AvStreamMgr(const AvStreamMgr&) = delete;
  AvStreamMgr& operator=(const AvStreamMgr&) = delete;
  // Clear(), then the watermarker goes.
  virtual ~AvStreamMgr();

  // Configuration, called once by the owner right after construction.
  virtual void SetStreamAllocator(StreamAllocator* allocator);  // not owned
  virtual void SetQueueLimit(uint64_t limit);                   // kNoLimit: none
  virtual void SetDirection(uint8_t direction);                 // 1 forward, 2 backward
  virtual void SetOrderCheck(int enabled);                      // non-zero: time order enforced

  // Admits (0: the queue owns the sample) or refuses one sample: 104 null,
  // malformed header or encoded video with frameType 0; 1713 limit exceeded
  // (force non-zero skips the limit); 1715 time not after (forward) or before
  // (backward) the last pushed time; 1714 waiting for a key frame, or a size
  // change on a non-key picture; 1709 damaged watermark.
  virtual int PushStream(Stream* sample, int force);
  virtual void CancelKeyFrameWait();
  // The head sample, left in the queue; null when empty.
  virtual Stream* PeekStream();
  virtual const StreamId& GetStreamId();
  virtual const int64_t& GetLastPushedTime();
  virtual const int64_t& GetLastPoppedTime();
  virtual int IsEnded();
  virtual int HasKeyFrame();
  // 1 when at least one queued sample is a start point.
  virtual int HasStartPoint();
  // Takes the head sample out (the caller owns it); null when empty.
  virtual Stream* PopStream();
  virtual int IsEmpty();
  virtual uint64_t GetCount();
  // Releases every head sample whose time is not later than time; returns
  // how many.
  virtual uint64_t DropThrough(const int64_t& time);
  // Releases every sample and resets the flags; lastResolution stays.
  virtual void Clear();
  // The group of pictures at the head, owned by the caller, or null.
  virtual std::unique_ptr<Gop> TakeGop();
  // Backward play: byte copies of the group TakeGop would take now, in
  // decoding order, key frame first; false, with copies empty, when it
  // would take none. The queue keeps its samples.
  bool CopyBackwardGop(std::vector<std::vector<uint8_t>>& copies) const;
  // Puts a Gop's samples back at the head in their arrival order and leaves
  // the Gop empty; the caller still destroys it. Null does nothing.
  virtual void ReturnGop(Gop* gop);

  // Not virtual: counts every Clear(), so a holder of a Gop can tell whether
  // the queue was flushed while the group was out.
  uint64_t GetGeneration() const;

  static constexpr uint64_t kNoLimit = 0xFFFFFFFF;

 private:
  struct Resolution {
    int32_t width = 0;
    int32_t height = 0;
  };

  // The time-order check of PushStream: true (with the duplicate-sample log
  // line when level 2 is on) when s is not after (forward) or before
  // (backward) the last pushed time.
  // needs the owner's stream lock; waits: no; host: the log sink.
  bool IsOutOfOrder(const Stream& s);
  // Puts samples taken in backward order back in front of the head.
  // needs the owner's stream lock; waits: no; host: no.
  void RestoreBackward(const std::deque<Stream*>& taken);

  StreamAllocator* allocator = nullptr;
  uint8_t direction = kForward;
  StreamId streamId;
  std::deque<OwnedStream> samples;  // head first, arrival order
  uint64_t queueLimit = kNoLimit;
  int32_t orderCheck = 0;
  int64_t lastPushedTime = 0;  // last accepted sample that was not end-of-stream; 0: none
  int64_t lastPoppedTime = 0;
  int32_t keyFrameSeen = 0;    // a video start point was accepted
  int32_t ended = 0;           // an end-of-stream record was accepted
  int32_t waitKeyFrame = 1;    // forward play refuses dependent pictures while set
  Resolution lastResolution;   // of the last accepted video sample
  Watermarker watermarker;
  uint64_t generation = 0;     // number of Clear() calls
};

}  // namespace Tamrel
