// The extension-block helpers (FindExtension, GetExtensionDataLength,
// GetEndValue, GetDisplayTime) on records of exactly the size their lengths
// state, so that any read past the block is a read past the allocation,
// checked against a walk of the block written here from the block's layout
// alone.
//
// Input: one byte of header choices (headerLength 109 or not, and how many
// payload bytes come before the block), then the payload, then the rest as
// the extension block. A few record types are looked up: those the library
// reads (watermark, end value, display time), the types of the first records
// of the block, and one taken from the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "FuzzLedger.h"
#include "Stream.h"

namespace {

using namespace Tamrel;
using Tamrel::Fuzz::Fail;

uint16_t Read16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Read32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The offset inside the block of the first record of type wanted, or -1:
// the block's record count, then records of a 6-byte head (type, length of
// the whole record) each; the walk gives up at a head that does not fit, or
// at a record of another type whose length is below its head or runs past
// the block.
int64_t WalkFor(const std::vector<uint8_t>& block, bool readable, uint16_t wanted) {
  if (!readable || block.size() < 6) return -1;
  const unsigned count = Read16(block.data());
  size_t at = 6;
  for (unsigned i = 0; i < count; ++i) {
    if (block.size() - at < 6) return -1;
    if (Read16(&block[at]) == wanted) return int64_t(at);
    const uint32_t length = Read32(&block[at + 2]);
    if (length < 6 || length > block.size() - at) return -1;
    at += length;
  }
  return -1;
}

// Data bytes of the record at offset that lie in both the record and the block.
uint32_t DataBytes(const std::vector<uint8_t>& block, size_t offset) {
  const uint64_t stated = Read32(&block[offset + 2]);
  const uint64_t room = block.size() - offset;
  const uint64_t length = stated < room ? stated : room;
  return length < 6 ? 0 : uint32_t(length - 6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tamrel::Fuzz::FuzzInput in(data, size);
  const uint8_t choice = in.Byte();
  const bool wellFormedHeader = (choice & 0x80) == 0;
  const uint8_t headerLength = wellFormedHeader ? kStreamHeaderLength : uint8_t(choice & 0x7F);
  const bool readable = headerLength == kStreamHeaderLength;
  const std::vector<uint8_t> payload = in.Bytes(choice & 0x0F);
  const uint16_t extraType = in.U16();
  const std::vector<uint8_t> block = in.Rest();

  // Exactly the bytes the lengths state: nothing behind the block.
  const size_t total = kStreamHeaderLength + payload.size() + block.size();
  std::vector<uint8_t> bytes(total);
  Stream header;
  std::memset(&header, 0, sizeof(header));
  header.headerLength = headerLength;
  header.payloadLength = uint32_t(payload.size());
  header.extensionLength = uint32_t(block.size());
  std::memcpy(bytes.data(), &header, sizeof(header));
  if (!payload.empty()) std::memcpy(bytes.data() + kStreamHeaderLength, payload.data(), payload.size());
  if (!block.empty()) std::memcpy(bytes.data() + kStreamHeaderLength + payload.size(), block.data(), block.size());
  // Heap memory of exactly that size, so that the address sanitizer sees any
  // read past the block.
  auto* exact = new uint8_t[total];
  std::memcpy(exact, bytes.data(), total);
  const auto* stream = reinterpret_cast<const Stream*>(exact);
  const uint8_t* blockStart = exact + kStreamHeaderLength + payload.size();

  std::vector<uint16_t> types = {kExtensionWatermark, kExtensionEndValue, kExtensionDisplayTime, 0, extraType};
  for (size_t at = 6, i = 0; i < 4 && at + 6 <= block.size(); ++i) {
    types.push_back(Read16(&block[at]));
    const uint32_t length = Read32(&block[at + 2]);
    if (length < 6) break;
    at += length;
  }

  for (uint16_t type : types) {
    const ExtensionRecord* found = FindExtension(stream, type);
    const int64_t expected = WalkFor(block, readable, type);
    if (expected < 0) {
      if (found != nullptr) Fail("FindExtension found a record the walk of the block does not");
      if (GetExtensionDataLength(stream, found) != 0) Fail("GetExtensionDataLength of no record is not 0");
      continue;
    }
    if (found == nullptr) Fail("FindExtension missed a record the walk of the block finds");
    if (reinterpret_cast<const uint8_t*>(found) != blockStart + expected)
      Fail("FindExtension returned another record than the first of its type");
    if (found->recordType != type) Fail("FindExtension returned a record of another type");
    if (GetExtensionDataLength(stream, found) != DataBytes(block, size_t(expected)))
      Fail("GetExtensionDataLength disagrees with the block");
  }

  // The two readers of record data.
  const int64_t endAt = WalkFor(block, readable, kExtensionEndValue);
  uint32_t endValue = 0;
  if (endAt >= 0 && DataBytes(block, size_t(endAt)) >= 4) endValue = Read32(&block[size_t(endAt) + 6]);
  if (GetEndValue(stream) != endValue) Fail("GetEndValue disagrees with the block");

  const int64_t displayAt = WalkFor(block, readable, kExtensionDisplayTime);
  const bool hasDisplay = displayAt >= 0 && DataBytes(block, size_t(displayAt)) >= 8;
  int64_t displayTime = 0x5EED;
  const bool got = GetDisplayTime(stream, displayTime);
  if (got != hasDisplay) Fail("GetDisplayTime disagrees with the block about having a display time");
  if (hasDisplay) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | block[size_t(displayAt) + 6 + size_t(i)];
    if (displayTime != int64_t(v)) Fail("GetDisplayTime read another time than the block holds");
  } else if (displayTime != 0x5EED) {
    Fail("GetDisplayTime changed its output without a display time");
  }

  // A record pointer in front of the block (here: the header) has no data
  // bytes in it.
  if (GetExtensionDataLength(stream, reinterpret_cast<const ExtensionRecord*>(exact)) != 0)
    Fail("GetExtensionDataLength counted data of a record in front of the block");
  delete[] exact;
  return 0;
}
