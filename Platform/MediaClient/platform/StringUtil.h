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

// UTF-8 text of a wide string (for paths and log destinations).
std::string WideToUtf8(const std::wstring& text);

}  // namespace Tamrel
