// HeapStreamAllocator: the host's StreamAllocator of tamrel-play, records
// from the heap, zero-filled, with a count of those still out.
//
// Thread-safe: a client calls it from its worker threads and the host's
// own threads at once. `mutex` guards `outstanding`.
#pragma once

#include <cstdint>
#include <mutex>

#include "StreamAllocator.h"

namespace Tamrel {

class HeapStreamAllocator : public StreamAllocator {
 public:
  HeapStreamAllocator() = default;
  virtual ~HeapStreamAllocator() = default;

  Stream* Allocate(const uint64_t& size) override;
  void Release(Stream* stream) override;
  // Records handed out and not yet given back.
  int64_t Outstanding() const;

 private:
  mutable std::mutex mutex;
  int64_t outstanding = 0;
};

}  // namespace Tamrel
