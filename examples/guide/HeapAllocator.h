// HeapAllocator: the guide's StreamAllocator. Records come from the heap;
// the count of records out lets a host check that every one came back.
#pragma once

#include <Platform/MediaClient/interface/TamrelMediaClient.h>

#include <atomic>
#include <cstdint>

namespace guide {

class HeapAllocator : public Tamrel::StreamAllocator {
 public:
  // Called from host threads and the client's threads at once: thread-safe.
  Tamrel::Stream* Allocate(const uint64_t& size) override;
  void Release(Tamrel::Stream* record) override;

  // Records allocated and not yet released.
  long Outstanding() const { return outstanding.load(); }

 private:
  std::atomic<long> outstanding{0};
};

}  // namespace guide
