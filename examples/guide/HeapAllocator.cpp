/*
 * Hands out uncleared heap memory and counts only successful allocations, so a failed one leaves
 * the outstanding count unchanged.
 */
#include "HeapAllocator.h"

#include <cstdlib>

namespace guide {

Tamrel::Stream* HeapAllocator::Allocate(const uint64_t& size) {
  void* memory = std::malloc(size_t(size));
  if (memory == nullptr) return nullptr;
  ++outstanding;
  return static_cast<Tamrel::Stream*>(memory);
}

void HeapAllocator::Release(Tamrel::Stream* record) {
  --outstanding;
  std::free(record);
}

}  // namespace guide
