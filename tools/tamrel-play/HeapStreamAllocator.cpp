/*
 * Wraps calloc and free with a count kept under a mutex, which is not held during the heap calls.
 */
#include "HeapStreamAllocator.h"

#include <cstdlib>

namespace Tamrel {

Stream* HeapStreamAllocator::Allocate(const uint64_t& size) {
  // Never less than a header, so that writing one cannot overrun.
  const uint64_t bytes = size < sizeof(Stream) ? sizeof(Stream) : size;
  // Where size_t is narrower than 64 bits, the cast below would otherwise cut the size short.
  if (bytes > SIZE_MAX) return nullptr;
  void* memory = std::calloc(1, size_t(bytes));
  if (memory == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(mutex);
  ++outstanding;
  return static_cast<Stream*>(memory);
}

void HeapStreamAllocator::Release(Stream* stream) {
  // Null was never counted, so it must not lower the count.
  if (stream == nullptr) return;
  std::free(stream);
  std::lock_guard<std::mutex> hold(mutex);
  --outstanding;
}

int64_t HeapStreamAllocator::Outstanding() const {
  std::lock_guard<std::mutex> hold(mutex);
  return outstanding;
}

}  // namespace Tamrel
