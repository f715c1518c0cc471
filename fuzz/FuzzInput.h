// FuzzInput: reads the values a fuzz target needs from its input bytes.
//
// Every read succeeds: past the end of the input a value reads as zero, so a
// target never has to check and every input, however short, is a complete
// run. Multi-byte values are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Tamrel::Fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data(data), size(size) {}

  bool Empty() const { return position >= size; }
  size_t Remaining() const { return position < size ? size - position : 0; }

  uint8_t Byte() { return position < size ? data[position++] : 0; }
  bool Bit() { return (Byte() & 1) != 0; }
  uint16_t U16() { return uint16_t(Byte() | Byte() << 8); }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(Byte()) << (8 * i);
    return v;
  }
  uint64_t U64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(Byte()) << (8 * i);
    return v;
  }
  // A value in [0, n); n must be above 0.
  uint32_t Below(uint32_t n) { return n <= 256 ? Byte() % n : U32() % n; }
  // Up to max bytes: a length byte (or two when max is above 255), then the
  // bytes, as many as the input still has.
  std::vector<uint8_t> Bytes(size_t max) {
    size_t n = max > 255 ? U16() : Byte();
    if (max > 0) n %= max + 1; else n = 0;
    if (n > Remaining()) n = Remaining();
    std::vector<uint8_t> out(data + position, data + position + n);
    position += n;
    return out;
  }
  // Everything that is left.
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> out(data + (position < size ? position : size), data + size);
    position = size;
    return out;
  }
  void Fill(void* out, size_t n) {
    auto* bytes = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) bytes[i] = Byte();
  }

 private:
  const uint8_t* data;
  size_t size;
  size_t position = 0;
};

}  // namespace Tamrel::Fuzz
