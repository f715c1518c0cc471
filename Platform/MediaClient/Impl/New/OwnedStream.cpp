/*
 * Gives a held record back, and move-assigns by giving back the old record before taking over the
 * other's.
 */
#include "OwnedStream.h"

#include <cstdint>
#include <utility>

namespace Tamrel {

OwnedStream& OwnedStream::operator=(OwnedStream&& other) noexcept {
  if (this != &other) {
    reset();
    stream = std::exchange(other.stream, nullptr);
    allocator = other.allocator;
    hostMade = other.hostMade;
  }
  return *this;
}

void OwnedStream::reset() noexcept {
  // Emptied before the hand-back, so a nested or repeated reset finds nothing.
  Stream* out = std::exchange(stream, nullptr);
  if (out == nullptr) return;
  if (allocator != nullptr)
    allocator->Release(out);
  else if (!hostMade)
    delete[] reinterpret_cast<uint8_t*>(out);
}

}  // namespace Tamrel
