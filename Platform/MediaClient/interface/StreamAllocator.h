// StreamAllocator: the host's allocator of Stream records.
//
// Implemented by the host and handed to a client with SetStreamAllocator; the
// client hands it on to every queue and decoder it creates. Every record the
// search client is done with goes back through Release exactly once, so the
// host may pool records. Called from host threads and from the library's
// worker threads at the same time: an implementation must be thread-safe.
#pragma once

#include <cstdint>

#include "Stream.h"
#include "TamrelExport.h"

namespace Tamrel {

class TAMREL_API StreamAllocator {
 public:
  // A new record of the given total size (header, payload and extensions),
  // or null when none can be had.
  virtual Stream* Allocate(const uint64_t& size) = 0;
  // Takes a record back. Never given null by the library.
  virtual void Release(Stream* stream) = 0;

 protected:
  ~StreamAllocator() = default;
};

}  // namespace Tamrel
