// StreamId: the key of one stream, a source Guid and a stream number.
//
// The same 17 bytes sit in every Stream header. Ordered by Guid::Compare of
// the guid, then by number as an unsigned byte; all zero is the null StreamId,
// which stands for no stream. A plain value type.
#pragma once

#include <cstdint>

#include "Guid.h"

namespace Tamrel {

#pragma pack(push, 1)
struct StreamId {
  Guid guid;
  uint8_t number = 0;

  StreamId() = default;
  StreamId(const Guid& g, uint8_t n) : guid(g), number(n) {}

  bool IsNull() const { return number == 0 && guid.IsNull(); }

  bool operator<(const StreamId& other) const {
    const int c = guid.Compare(other.guid);
    if (c != 0) return c < 0;
    return number < other.number;
  }
  bool operator==(const StreamId& other) const {
    return guid.Compare(other.guid) == 0 && number == other.number;
  }
  bool operator!=(const StreamId& other) const { return !(*this == other); }
};
#pragma pack(pop)

static_assert(sizeof(StreamId) == 17, "StreamId is 17 packed bytes");

}  // namespace Tamrel
