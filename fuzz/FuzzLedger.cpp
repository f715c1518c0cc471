/*
 * Backs each record with a zeroed byte array whose address stays in one mutex-guarded set until
 * release. Allocate and Make insert, Release erases, and ExpectBalanced judges the run by what
 * remains. Faults abort through Fail instead of returning an error.
 */
#include "FuzzLedger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Tamrel::Fuzz {

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

FuzzLedger::~FuzzLedger() {
  std::lock_guard<std::mutex> hold(mutex);
  // Frees leftovers without reporting them.
  for (const void* p : live) delete[] static_cast<const uint8_t*>(p);
}

Stream* FuzzLedger::Allocate(const uint64_t& size) {
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (failNext > 0) {
      --failNext;
      return nullptr;
    }
  }
  // The library never asks for more than a picture or a sound block; a
  // request far beyond that is a fault of its own.
  if (size > (uint64_t(1) << 31)) Fail("an allocation of more than 2 GiB was asked for");
  // Rounded up so that the header fields always lie inside the block.
  const uint64_t n = size < sizeof(Stream) ? sizeof(Stream) : size;
  auto* bytes = new uint8_t[n]();
  std::lock_guard<std::mutex> hold(mutex);
  live.insert(bytes);
  return reinterpret_cast<Stream*>(bytes);
}

void FuzzLedger::Release(Stream* stream) {
  if (stream == nullptr) Fail("a null record was released");
  {
    std::lock_guard<std::mutex> hold(mutex);
    // Erased before the delete: once freed, the address could be reused by another thread's
    // Allocate, and a late erase would drop that new entry.
    if (live.erase(stream) == 0) Fail("a record was released twice, or one this allocator never made");
  }
  delete[] reinterpret_cast<uint8_t*>(stream);
}

Stream* FuzzLedger::Make(const uint8_t* bytes, uint64_t size) {
  const uint64_t n = size < sizeof(Stream) ? sizeof(Stream) : size;
  auto* block = new uint8_t[n]();
  // Reads only size bytes; the rest of a rounded-up block stays zero.
  std::memcpy(block, bytes, size_t(size));
  std::lock_guard<std::mutex> hold(mutex);
  live.insert(block);
  return reinterpret_cast<Stream*>(block);
}

void FuzzLedger::FailNextAllocations(int n) {
  std::lock_guard<std::mutex> hold(mutex);
  // Replaces a pending count, not adds to it; Make ignores it.
  failNext = n;
}

uint64_t FuzzLedger::Outstanding() const {
  std::lock_guard<std::mutex> hold(mutex);
  return live.size();
}

bool FuzzLedger::IsOutstanding(const Stream* stream) const {
  std::lock_guard<std::mutex> hold(mutex);
  return live.count(stream) != 0;
}

void FuzzLedger::ExpectBalanced(const char* where) const {
  // Outstanding takes the non-recursive mutex itself, so it must not be held here.
  const uint64_t out = Outstanding();
  if (out != 0) {
    std::fprintf(stderr, "fuzz target: %llu record(s) never released (%s)\n", static_cast<unsigned long long>(out),
                 where);
    Fail("the ledger does not balance");
  }
}

}  // namespace Tamrel::Fuzz
