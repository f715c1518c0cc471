// OwnedStream: one Stream record the library holds, together with where it
// goes back to.
//
// A record comes either from the host's StreamAllocator (it goes back through
// that allocator's Release) or, with no allocator, from new uint8_t[size] as
// NewStreamRecord makes it (it is freed with delete[] of its bytes). The
// handle gives the record back exactly once: when it is destroyed, reset or
// assigned over. release() hands the record on without giving it back, for
// the one place it leaves the library's hands: an observer call that keeps
// it, or a call of the host interface, which stays in Stream*.
//
// Move-only, no lock: a handle belongs to whichever thread holds it. Its
// destructor calls the host's allocator, so a handle must not be dropped
// while a lock that Release may not meet is held.
#pragma once

#include <cstddef>

#include "Stream.h"
#include "StreamAllocator.h"

namespace Tamrel {

class OwnedStream {
 public:
  OwnedStream() = default;
  // Takes stream over; allocator null means a record made with new uint8_t[].
  OwnedStream(Stream* stream, StreamAllocator* allocator) noexcept : stream(stream), allocator(allocator) {}
  // Takes over a record the host's allocator made. With no allocator (a
  // host that took its allocator away while records were out) the record
  // is left alone when the handle ends: it is not the library's to free.
  static OwnedStream FromHost(Stream* stream, StreamAllocator* allocator) noexcept {
    OwnedStream held(stream, allocator);
    held.hostMade = true;
    return held;
  }
  OwnedStream(OwnedStream&& other) noexcept
      : stream(other.stream), allocator(other.allocator), hostMade(other.hostMade) {
    other.stream = nullptr;
  }
  OwnedStream& operator=(OwnedStream&& other) noexcept;
  OwnedStream(const OwnedStream&) = delete;
  OwnedStream& operator=(const OwnedStream&) = delete;
  ~OwnedStream() { reset(); }

  Stream* get() const noexcept { return stream; }
  Stream* operator->() const noexcept { return stream; }
  Stream& operator*() const noexcept { return *stream; }
  explicit operator bool() const noexcept { return stream != nullptr; }
  StreamAllocator* GetAllocator() const noexcept { return allocator; }

  // Gives the record up without giving it back; the caller owns it now.
  [[nodiscard]] Stream* release() noexcept {
    Stream* out = stream;
    stream = nullptr;
    return out;
  }
  // Gives the record back now (nothing when empty).
  void reset() noexcept;

 private:
  Stream* stream = nullptr;
  StreamAllocator* allocator = nullptr;
  bool hostMade = false;
};

}  // namespace Tamrel
