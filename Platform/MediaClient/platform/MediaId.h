// Media ids: one unsigned 64-bit id per client, taken at construction.
#pragma once

#include <cstdint>

namespace Tamrel {

// A new id, never 0 and never handed out twice in a process. Thread-safe.
uint64_t CreateMediaId();
// Gives the id back and sets it to 0.
void DestroyMediaId(uint64_t& id);

}  // namespace Tamrel
