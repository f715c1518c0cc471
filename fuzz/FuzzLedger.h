// FuzzLedger: the fuzz targets' StreamAllocator. It keeps a ledger of every
// record it hands out and stops the run at once (with a message naming the
// fault) on a double release or a release of a pointer it never handed out,
// and, when asked at the end of a run, on any record still out. Released
// blocks are freed at once, so the address sanitizer also catches any later
// use of them. Thread-safe: the library calls it from many threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "StreamAllocator.h"

namespace Tamrel::Fuzz {

// Prints the message and aborts: the fuzzer saves the input as a crash, and
// a replay fails.
[[noreturn]] void Fail(const char* what);

class FuzzLedger : public StreamAllocator {
 public:
  FuzzLedger() = default;
  virtual ~FuzzLedger();

  Stream* Allocate(const uint64_t& size) override;
  void Release(Stream* stream) override;

  // A record of exactly size bytes (at least the header) holding bytes, as
  // if Allocate had made it.
  Stream* Make(const uint8_t* bytes, uint64_t size);
  // Makes the next n calls of Allocate return null.
  void FailNextAllocations(int n);

  uint64_t Outstanding() const;
  bool IsOutstanding(const Stream* stream) const;
  // Fails the run when any record is still out.
  void ExpectBalanced(const char* where) const;

 private:
  mutable std::mutex mutex;
  std::unordered_set<const void*> live;
  int failNext = 0;
};

}  // namespace Tamrel::Fuzz
