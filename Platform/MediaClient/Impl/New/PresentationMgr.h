// PresentationMgr: the order in which waiting streams are presented.
//
// A priority queue with one entry per stream (and sample type) that has a
// sample waiting, keyed by that sample's time. Forward (direction 1) the
// earliest time comes first, backward (any other direction) the latest. Ties
// go by stream (Guid::Compare of the guid, then the number as an unsigned
// byte) and then by kind: forward, audio (kind 2) comes after the other kinds
// of the same stream and time; backward is the exact reverse of every step.
// With the random order on, entries come out in a shuffled order instead.
//
// The entries live by value in one contiguous array arranged as a binary heap
// whose root is the entry that comes first, so pushing and popping a stream
// costs no allocation once the array has grown to the number of streams.
// "Top parked": the first entry has been moved to the last place of the array
// and the rest is a heap, so Top can be repeated and a Pop after Top costs
// nothing more; a Push after Top rebuilds the whole heap.
//
// Threads and locks: the manager has no lock. Its owner serialises every
// call: the multiple stream manager under its stream lock, the search client
// under its presentationLock.
//
// Operations with an int result return 1 on success and 0 when there is
// nothing to give; output parameters are written only on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "PresentationEntry.h"
#include "StreamId.h"

namespace Tamrel {

class PresentationMgr {
 public:
  PresentationMgr();
  virtual ~PresentationMgr();

  PresentationMgr(const PresentationMgr&) = delete;
  PresentationMgr& operator=(const PresentationMgr&) = delete;

  // Stores the direction and the random flag; a non-zero random flag seeds
  // srand with the calendar time. The queued entries are not reordered: call
  // Rebuild for that.
  virtual void SetOrder(uint8_t direction, int32_t random);
  virtual int Push(const StreamId& stream, const char& kind, const int64_t& time);
  // The entry that comes first; it stays queued.
  virtual int Top(StreamId& stream, char& kind, int64_t& time);
  // The first entry of the stream in array order (not presentation order),
  // whatever its kind.
  virtual int Find(const StreamId& stream, char& kind, int64_t& time);
  // 1 when an entry with this stream and this kind is queued.
  virtual int Contains(const StreamId& stream, const char& kind);
  virtual int Pop(StreamId& stream, char& kind, int64_t& time);
  // Takes out the entry that Find would give, then rebuilds the order.
  virtual int Remove(const StreamId& stream, char& kind, int64_t& time);
  virtual void Clear();
  // Takes out every entry of the stream, then rebuilds the order.
  virtual void RemoveAll(const StreamId& stream);
  // Restores the order over the whole array.
  virtual void Rebuild();
  // Restores the order after one entry was appended.
  virtual void OnPushed();
  // Parks the first entry at the last place of the array.
  virtual void PrepareTop();

  size_t GetCount() const;
  uint8_t GetDirection() const;

 private:
  // Heap comparator: a counts as "less" than b when a comes after b, so that
  // the heap's root is the entry that comes first.
  // needs the owner's lock; waits: no; host: no.
  bool ComesAfter(const PresentationEntry& a, const PresentationEntry& b) const;
  // Random order: the whole array shuffled.
  // needs the owner's lock; waits: no; host: no.
  void Shuffle();
  // The whole array made a heap under the current order.
  // needs the owner's lock; waits: no; host: no.
  void Heapify();

  uint8_t direction = 1;
  int32_t random = 0;
  int32_t topParked = 0;
  std::vector<PresentationEntry> entries;
};

}  // namespace Tamrel
