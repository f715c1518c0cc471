// Watermarker: tells whether a sample was altered after its producer marked it.
//
// The watermark is an extension record of type 2 whose data opens with the
// CRC-32 (IEEE 802.3: reflected polynomial 0xEDB88320, initial value and final
// xor 0xFFFFFFFF; the check value of "123456789" is 0xCBF43926) of the
// sample's payload, stored little-endian. A sample is damaged when its
// watermark record holds fewer than four data bytes or the stored value
// differs from the CRC of the payload as it is now. Only the payload is
// covered: the header is routinely rewritten by the record's handlers.
//
// No state; safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Stream.h"

namespace Tamrel {

class Watermarker {
 public:
  Watermarker() = default;
  virtual ~Watermarker() = default;

  // Non-zero when the sample's watermark shows that it was altered; 0 for a
  // sample without a watermark record.
  int IsDamaged(const Stream* stream) const;

  // The check value a producer stores in the watermark record's data.
  static uint32_t Checksum(const uint8_t* data, size_t length);
};

}  // namespace Tamrel
