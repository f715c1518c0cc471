// SysLog: the library's log writer.
//
// Off by default; hosts switch levels on and pick the destination through
// LogControl.h. Callers ask IsEnabled first and build a message only when its
// level is on. WriteLog formats the wide format string itself, so the same
// format text means the same thing on every platform:
//   flags - 0 + space #, width, .precision, length hh h l ll I64 I32 z j t,
//   conversions d i u x X o c p %, s (a wide string), S (a narrow string).
// Thread-safe: lines from several threads never interleave.
#pragma once

#include <cstdarg>
#include <string>

namespace Tamrel {

struct LogLocation {
  const char* function;  // fully qualified function name
  const char* file;      // tail of the source path (SourceFileTail)
  int line;
};

class SysLog {
 public:
  static bool IsEnabled(const char* module, int level);
  static void WriteLog(const char* module, int level, const LogLocation& location, const wchar_t* format, ...);
  // The formatting of WriteLog, for tests and for callers that build text.
  static std::wstring FormatV(const wchar_t* format, va_list args);
  static std::wstring Format(const wchar_t* format, ...);
};

// The module name of every line this library writes.
constexpr const char* kLogModule = "Tamrel";

// The source path behind its third separator from the end ("a/b/c/d.cpp"
// gives "b/c/d.cpp"); the whole path when it has fewer separators.
const char* SourceFileTail(const char* path);

}  // namespace Tamrel

#define TAMREL_LOG_LOCATION(function) \
  ::Tamrel::LogLocation { (function), ::Tamrel::SourceFileTail(__FILE__), __LINE__ }
