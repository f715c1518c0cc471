#include "StringUtil.h"

#include <cstring>

namespace Tamrel {

const char* strrnthchr(const char* s, char ch, int n) {
  if (s == nullptr || n <= 0) return nullptr;
  const bool separator = (ch == '\\' || ch == '/');
  int seen = 0;
  for (const char* p = s + std::strlen(s); p != s;) {
    --p;
    const bool match = separator ? (*p == '\\' || *p == '/') : (*p == ch);
    if (match && ++seen == n) return p;
  }
  return nullptr;
}

std::wstring ToSimpleString(int64_t time) { return std::to_wstring(time); }

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (sizeof(wchar_t) == 2) c &= 0xFFFF;  // a 16-bit wchar_t may be signed
    // A high surrogate followed by a low one is one character above U+FFFF:
    // how UTF-16 (a Windows wide string) writes it. A surrogate on its own,
    // or a value above U+10FFFF, is no character and becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      uint32_t low = static_cast<uint32_t>(text[i + 1]);
      if (sizeof(wchar_t) == 2) low &= 0xFFFF;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace Tamrel
