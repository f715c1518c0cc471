/*
 * Keeps a process-wide mask of enabled levels and one output sink, and formats log text with its
 * own printf-style engine. WriteLog drops a message whose level bit is clear; otherwise it expands
 * the text through FormatV and, under the sink lock, hands it to the installed sink or prints it
 * to stderr as UTF-8. FormatV reads flags, width, precision, length and conversion in that order,
 * builds each body on its own and leaves the padding to AppendPadded.
 */
#include "SysLog.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include "MutexLocker.h"

#include "LogControl.h"
#include "StringUtil.h"

namespace Tamrel {

namespace {

// Bit n stands for level n, so levels 0 to 31 fit.
std::atomic<uint32_t> enabledLevels{0};

struct SinkConfig {
  // Guards sink and context, and serialises output. The host's sink is
  // called inside it (so that its lines never interleave); a sink must not
  // log through the library itself.
  Mutex mutex;
  LogSink sink GUARDED_BY(mutex) = nullptr;  // null: standard error
  void* context GUARDED_BY(mutex) = nullptr;
};

SinkConfig& Sink() {
  // Built on first use, so a log call made during another file's static initialisation finds a
  // constructed mutex.
  static SinkConfig config;
  return config;
}

enum class Length { kDefault, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrDiff, k32 };

// The width is a minimum: a longer body is appended whole. Left alignment fills with spaces even
// when pad is a zero, since trailing zeros would change a number.
void AppendPadded(std::wstring& out, const std::wstring& body, int width, bool left, wchar_t pad) {
  if (width > 0 && static_cast<int>(body.size()) < width) {
    const size_t fill = static_cast<size_t>(width) - body.size();
    if (left) {
      out += body;
      out.append(fill, L' ');
    } else if (pad == L'0' && !body.empty() && (body[0] == L'-' || body[0] == L'+' || body[0] == L' ')) {
      // The sign stays ahead of the zeros: %05d with -42 has a fill of 2 and gives -0042.
      out += body[0];
      out.append(fill, L'0');
      out.append(body, 1, std::wstring::npos);
    } else if (pad == L'0' && body.size() >= 2 && body[0] == L'0' && (body[1] == L'x' || body[1] == L'X')) {
      // Zeros go between the radix prefix and the digits: %#06x gives 0x00ff.
      out.append(body, 0, 2);
      out.append(fill, L'0');
      out.append(body, 2, std::wstring::npos);
    } else {
      out.append(fill, pad);
      out += body;
    }
  } else {
    out += body;
  }
}

// Digits come out lowest first and are then reversed. A 64-bit value needs at most 22 digits in
// base 8, the smallest base used, so the buffer has room. Precision is a minimum digit count: 7
// with precision 3 gives 007, and a negative precision means none was given.
std::wstring Digits(uint64_t value, unsigned base, bool upper, int precision) {
  const wchar_t* set = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  wchar_t buffer[72];
  int n = 0;
  do {
    buffer[n++] = set[value % base];
    value /= base;
  } while (value != 0 && n < 70);
  std::wstring text;
  for (int i = n; i < precision; ++i) text += L'0';
  while (n > 0) text += buffer[--n];
  // As in printf, zero with an explicit precision of 0 prints no digits.
  if (precision == 0 && text == L"0") text.clear();
  return text;
}

}  // namespace

bool SysLog::IsEnabled(const char* module, int level) {
  (void)module;
  // Shifting a 32-bit mask by 32 or more is undefined, so levels outside it count as disabled.
  if (level < 0 || level > 31) return false;
  return (enabledLevels.load(std::memory_order_relaxed) >> level) & 1u;
}

// The arguments must match the conversions in type and order, because va_arg cannot check them.
std::wstring SysLog::FormatV(const wchar_t* format, va_list args) {
  std::wstring out;
  if (format == nullptr) return out;
  for (const wchar_t* p = format; *p != L'\0'; ++p) {
    if (*p != L'%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == L'%') {
      out += L'%';
      continue;
    }
    bool left = false, plus = false, space = false, alternate = false;
    wchar_t pad = L' ';
    for (;; ++p) {
      if (*p == L'-') left = true;
      else if (*p == L'0') pad = L'0';
      else if (*p == L'+') plus = true;
      else if (*p == L' ') space = true;
      else if (*p == L'#') alternate = true;
      else break;
    }
    int width = 0;
    if (*p == L'*') {
      width = va_arg(args, int);
      // A negative width argument means left alignment: -6 acts like the - flag with width 6.
      if (width < 0) { left = true; width = -width; }
      ++p;
    } else {
      while (*p >= L'0' && *p <= L'9') width = width * 10 + (*p++ - L'0');
    }
    int precision = -1;
    if (*p == L'.') {
      ++p;
      precision = 0;
      if (*p == L'*') {
        precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= L'0' && *p <= L'9') precision = precision * 10 + (*p++ - L'0');
      }
    }
    // An explicit precision switches zero padding off: %05.3d with 7 gives two spaces and then
    // 007.
    if (left || precision >= 0) pad = L' ';
    Length length = Length::kDefault;
    // Longer prefixes are tested before their own beginnings, hh before h and ll before l;
    // otherwise the second letter would be taken for the conversion.
    if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') { length = Length::kLongLong; p += 3; }
    else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') { length = Length::k32; p += 3; }
    else if (p[0] == L'h' && p[1] == L'h') { length = Length::kChar; p += 2; }
    else if (p[0] == L'h') { length = Length::kShort; ++p; }
    else if (p[0] == L'l' && p[1] == L'l') { length = Length::kLongLong; p += 2; }
    else if (p[0] == L'l') { length = Length::kLong; ++p; }
    else if (p[0] == L'z') { length = Length::kSize; ++p; }
    else if (p[0] == L'j') { length = Length::kMax; ++p; }
    else if (p[0] == L't') { length = Length::kPtrDiff; ++p; }
    const wchar_t conversion = *p;
    // The format ended inside a specification. Leaving the loop here drops the unfinished part and
    // keeps the loop's ++p from stepping past the terminator.
    if (conversion == L'\0') break;

    std::wstring body;
    switch (conversion) {
      case L'd':
      case L'i': {
        int64_t v;
        switch (length) {
          case Length::kLong: v = va_arg(args, long); break;
          case Length::kLongLong: v = va_arg(args, long long); break;
          case Length::kSize: v = static_cast<int64_t>(va_arg(args, size_t)); break;
          case Length::kMax: v = va_arg(args, intmax_t); break;
          case Length::kPtrDiff: v = va_arg(args, ptrdiff_t); break;
          // Variadic calls promote char and short to int, so the value is read as int and then
          // narrowed: %hhd with 300 gives 44.
          case Length::kChar: v = static_cast<signed char>(va_arg(args, int)); break;
          case Length::kShort: v = static_cast<short>(va_arg(args, int)); break;
          default: v = va_arg(args, int); break;
        }
        // Negating in unsigned arithmetic also works for the lowest int64_t, whose positive
        // counterpart does not fit in int64_t.
        const uint64_t magnitude = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        body = Digits(magnitude, 10, false, precision);
        if (v < 0) body.insert(body.begin(), L'-');
        else if (plus) body.insert(body.begin(), L'+');
        else if (space) body.insert(body.begin(), L' ');
        break;
      }
      case L'u':
      case L'x':
      case L'X':
      case L'o': {
        uint64_t v;
        switch (length) {
          case Length::kLong: v = va_arg(args, unsigned long); break;
          case Length::kLongLong: v = va_arg(args, unsigned long long); break;
          case Length::kSize: v = va_arg(args, size_t); break;
          case Length::kMax: v = va_arg(args, uintmax_t); break;
          case Length::kPtrDiff: v = static_cast<uint64_t>(va_arg(args, ptrdiff_t)); break;
          case Length::kChar: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
          case Length::kShort: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
          default: v = va_arg(args, unsigned); break;
        }
        const unsigned base = conversion == L'u' ? 10 : conversion == L'o' ? 8 : 16;
        body = Digits(v, base, conversion == L'X', precision);
        if (alternate && v != 0 && base == 16) body.insert(0, conversion == L'X' ? L"0X" : L"0x");
        // Octal gets a leading zero only if it has none: %#o with 8 gives 010, and %#.4o stays
        // 0010.
        if (alternate && base == 8 && (body.empty() || body[0] != L'0')) body.insert(body.begin(), L'0');
        break;
      }
      case L'c':
        body = static_cast<wchar_t>(va_arg(args, int));
        break;
      case L'p': {
        const void* v = va_arg(args, void*);
        // The prefix is added even for null, which gives 0x0, whereas %#x leaves it off for zero.
        body = L"0x" + Digits(reinterpret_cast<uintptr_t>(v), 16, false, -1);
        break;
      }
      case L's': {
        const wchar_t* v = va_arg(args, const wchar_t*);
        body = v != nullptr ? v : L"(null)";
        // The string is copied up to its terminator before the cut, so it must be null-terminated
        // even when a precision is given.
        if (precision >= 0 && body.size() > static_cast<size_t>(precision)) body.resize(precision);
        pad = L' ';
        break;
      }
      case L'S': {
        const char* v = va_arg(args, const char*);
        if (v == nullptr) v = "(null)";
        // Each byte becomes one wide character. The cast to unsigned char keeps bytes from 0x80 up
        // from being sign-extended where char is signed: 0xE9 becomes U+00E9.
        for (const char* c = v; *c != '\0'; ++c) body += static_cast<wchar_t>(static_cast<unsigned char>(*c));
        if (precision >= 0 && body.size() > static_cast<size_t>(precision)) body.resize(precision);
        pad = L' ';
        break;
      }
      default:
        // An unknown conversion is copied as written; no argument is taken.
        body = L'%';
        // Floating-point conversions end up here too. Flags and length are not copied, but the
        // width still applies: %5q gives three spaces and %q.
        body += conversion;
        break;
    }
    AppendPadded(out, body, width, left, pad);
  }
  return out;
}

std::wstring SysLog::Format(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = FormatV(format, args);
  va_end(args);
  return text;
}

void SysLog::WriteLog(const char* module, int level, const LogLocation& location, const wchar_t* format, ...) {
  if (!IsEnabled(module, level)) return;
  va_list args;
  va_start(args, format);
  // Formatting happens before the lock is taken, so a long message does not hold up other threads'
  // output.
  const std::wstring message = FormatV(format, args);
  va_end(args);

  SinkConfig& config = Sink();
  MutexLocker hold(config.mutex);
  if (config.sink != nullptr) {
    // The text pointer is valid only during this call; a sink that keeps the text must copy it.
    config.sink(config.context, module, level, location.function, location.file, location.line, message.c_str());
    return;
  }
  std::string text = WideToUtf8(message);
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fprintf(stderr, "[%s:%d] %s (%s:%d): %s", module != nullptr ? module : "", level,
               location.function != nullptr ? location.function : "", location.file != nullptr ? location.file : "",
               location.line, text.c_str());
}

// The result points into path and lives only as long as it does. A null path comes back as null.
const char* SourceFileTail(const char* path) {
  const char* separator = strrnthchr(path, '\\', 3);
  return separator != nullptr ? separator + 1 : path;
}

void SetLogLevelEnabled(int level, bool enabled) {
  if (level < 0 || level > 31) return;
  const uint32_t bit = 1u << level;
  // Atomic read-modify-write, so threads switching different levels at once do not lose each
  // other's bits.
  if (enabled) enabledLevels.fetch_or(bit);
  else enabledLevels.fetch_and(~bit);
}

void DisableAllLogLevels() { enabledLevels.store(0); }

// Both fields change under one lock, so WriteLog never pairs a new sink with an old context. The
// lock also waits for a running sink call, so the old context is no longer used once this returns.
// A null sink restores stderr.
void SetLogSink(LogSink sink, void* context) {
  SinkConfig& config = Sink();
  MutexLocker hold(config.mutex);
  config.sink = sink;
  config.context = context;
}

}  // namespace Tamrel
