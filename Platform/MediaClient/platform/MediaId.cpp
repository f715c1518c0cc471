/*
 * Draws ids from one process-wide counter.
 */
#include "MediaId.h"

#include <atomic>

namespace Tamrel {

namespace {
std::atomic<uint64_t> nextMediaId{1};
}

// Relaxed order suffices: only uniqueness matters.
uint64_t CreateMediaId() { return nextMediaId.fetch_add(1, std::memory_order_relaxed); }

// The number is never reused.
void DestroyMediaId(uint64_t& id) { id = 0; }

}  // namespace Tamrel
