// Small string helpers of the base runtime.
#pragma once

#include <cstdint>
#include <string>

namespace Tamrel {

// The n-th occurrence of ch counted from the end of s, or null when s has
// fewer. Path separators are one class: given '\\' or '/', both match, so
// source paths of either platform work.
const char* strrnthchr(const char* s, char ch, int n);

// The decimal text of a time, for log messages.
std::wstring ToSimpleString(int64_t time);

// UTF-8 text of a wide string (for paths and log lines). A wide string is
// UTF-32 on Linux and UTF-16 on Windows (a 2-byte wchar_t); a surrogate pair
// is read as the one character it encodes on both, so the same characters
// give the same bytes everywhere. Units that are no character (a surrogate
// without its partner, a value above U+10FFFF) become U+FFFD.
std::string WideToUtf8(const std::wstring& text);

}  // namespace Tamrel
