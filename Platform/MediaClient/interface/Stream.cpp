/*
 * Reads the extension block of a record. FindExtension walks the records by their stated lengths;
 * the two value readers then have GetExtensionDataLength confirm enough data before they assemble
 * it byte by byte, which suits unaligned little-endian fields.
 */
#include "Stream.h"

namespace Tamrel {

const ExtensionRecord* FindExtension(const Stream* stream, uint16_t recordType) {
  if (stream == nullptr || stream->headerLength != kStreamHeaderLength ||
      stream->extensionLength < kExtensionBlockHead)
    return nullptr;
  const uint8_t* block = stream->Extensions();
  const uint64_t blockLength = stream->extensionLength;
  const uint16_t count = uint16_t(block[0] | block[1] << 8);
  uint64_t offset = kExtensionBlockHead;
  for (uint32_t i = 0; i < count; ++i) {
    if (offset + kExtensionRecordHead > blockLength) return nullptr;
    const auto* record = reinterpret_cast<const ExtensionRecord*>(block + offset);
    // The type is tested before the length, so a match guarantees only its 6-byte head inside the
    // block; GetExtensionDataLength bounds the data.
    if (record->recordType == recordType) return record;
    const uint32_t length = record->recordLength;
    // A length below 6 would stop the walk advancing past this head, with 0 rereading the same
    // record.
    if (length < kExtensionRecordHead || offset + length > blockLength) return nullptr;
    offset += length;
  }
  return nullptr;
}

uint32_t GetExtensionDataLength(const Stream* stream, const ExtensionRecord* record) {
  if (stream == nullptr || record == nullptr) return 0;
  const uint8_t* block = stream->Extensions();
  const auto* start = reinterpret_cast<const uint8_t*>(record);
  if (start < block) return 0;
  const uint64_t offset = uint64_t(start - block);
  if (offset + kExtensionRecordHead > stream->extensionLength) return 0;
  uint64_t length = record->recordLength;
  // For example, a record at offset 6 of a 20-byte block stating length 100 is cut to 14, giving 8
  // data bytes.
  if (length > stream->extensionLength - offset) length = stream->extensionLength - offset;
  return length < kExtensionRecordHead ? 0 : uint32_t(length - kExtensionRecordHead);
}

uint32_t GetEndValue(const Stream* stream) {
  const ExtensionRecord* record = FindExtension(stream, kExtensionEndValue);
  if (record == nullptr || GetExtensionDataLength(stream, record) < 4) return 0;
  const uint8_t* d = record->Data();
  return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
}

bool GetDisplayTime(const Stream* stream, int64_t& displayTime) {
  const ExtensionRecord* record = FindExtension(stream, kExtensionDisplayTime);
  if (record == nullptr || GetExtensionDataLength(stream, record) < 8) return false;
  const uint8_t* d = record->Data();
  uint64_t value = 0;
  // Starts at the most significant byte, d[7], so d[0] ends up lowest.
  for (int i = 7; i >= 0; --i) value = value << 8 | d[i];
  displayTime = int64_t(value);
  return true;
}

}  // namespace Tamrel
