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
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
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
