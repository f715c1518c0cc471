/*
 * Recomputes a payload's CRC-32 byte by byte from a table built at compile time and compares it
 * with the value in the watermark record.
 */
#include "Watermarker.h"

#include <array>

namespace Tamrel {

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

uint32_t Watermarker::Checksum(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  // The mask keeps the index below 256; with length 0 the loop is skipped and the result is 0.
  for (size_t i = 0; i < length; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

int Watermarker::IsDamaged(const Stream* stream) const {
  const ExtensionRecord* record = FindExtension(stream, kExtensionWatermark);
  if (record == nullptr) return 0;
  // A mark that cannot be read cannot vouch for the sample.
  if (GetExtensionDataLength(stream, record) < 4) return 1;
  const uint8_t* data = record->Data();
  // Widened before shifting: as a promoted int, a top byte of 0x80 or more would reach the sign
  // bit.
  const uint32_t stored = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                          uint32_t(data[3]) << 24;
  return stored != Checksum(stream->Payload(), stream->payloadLength) ? 1 : 0;
}

}  // namespace Tamrel
