// Guid: a 16-byte identifier of streams, codec types and plug-in classes.
//
// In memory the first group of the registry text form is a little-endian
// 32-bit value, the second and third groups little-endian 16-bit values and the
// last eight bytes follow in the order written, so
// {E4069A28-BB6E-4776-AF24-163DC7802B7F} is 28 9A 06 E4 6E BB 76 47 AF 24 ...
//
// A plain value type, header-only so that codec plug-ins can use it without
// linking the library. All operations are safe on any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

namespace Tamrel {

#pragma pack(push, 1)
struct Guid {
  uint8_t bytes[16] = {};

  // Three-way compare over the bytes in memory order: negative, zero or
  // positive. It orders every StreamId key.
  int Compare(const Guid& other) const { return std::memcmp(bytes, other.bytes, sizeof(bytes)); }

  bool operator<(const Guid& other) const { return Compare(other) < 0; }
  bool operator==(const Guid& other) const { return Compare(other) == 0; }
  bool operator!=(const Guid& other) const { return Compare(other) != 0; }

  bool IsNull() const {
    for (uint8_t b : bytes)
      if (b != 0) return false;
    return true;
  }

  // Registry text form. flags 0: upper case with braces.
  std::wstring ToString(int flags = 0) const {
    (void)flags;
    wchar_t text[40];
    const uint32_t d1 = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                        uint32_t(bytes[3]) << 24;
    const unsigned d2 = unsigned(bytes[4]) | unsigned(bytes[5]) << 8;
    const unsigned d3 = unsigned(bytes[6]) | unsigned(bytes[7]) << 8;
    std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(d1), d2, d3,
                  bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
  }

  // Parses the registry text form, with both braces or none. Returns false
  // and leaves *out untouched on malformed text.
  static bool FromString(const char* text, Guid* out) {
    if (text == nullptr || out == nullptr) return false;
    const bool braced = *text == '{';
    if (braced) ++text;
    static const int groupLengths[5] = {8, 4, 4, 4, 12};
    uint8_t digits[32];
    int n = 0;
    for (int g = 0; g < 5; ++g) {
      for (int i = 0; i < groupLengths[g]; ++i, ++text) {
        const char c = *text;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return false;
        digits[n++] = uint8_t(v);
      }
      if (g < 4) {
        if (*text != '-') return false;
        ++text;
      }
    }
    if (braced) {
      if (*text != '}') return false;
      ++text;
    }
    if (*text != '\0') return false;
    auto byteAt = [&](int i) { return uint8_t(digits[2 * i] << 4 | digits[2 * i + 1]); };
    Guid g;
    g.bytes[0] = byteAt(3); g.bytes[1] = byteAt(2); g.bytes[2] = byteAt(1); g.bytes[3] = byteAt(0);
    g.bytes[4] = byteAt(5); g.bytes[5] = byteAt(4);
    g.bytes[6] = byteAt(7); g.bytes[7] = byteAt(6);
    for (int i = 8; i < 16; ++i) g.bytes[i] = byteAt(i);
    *out = g;
    return true;
  }

  // For constants written in text form; a malformed literal gives the null Guid.
  static Guid Parse(const char* text) {
    Guid g;
    FromString(text, &g);
    return g;
  }
};
#pragma pack(pop)

static_assert(sizeof(Guid) == 16, "Guid is 16 bytes");

}  // namespace Tamrel
