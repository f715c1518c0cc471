// ModuleFile on Windows: FindFirstFileExW, LoadLibraryExW, GetProcAddress
// and FreeLibrary, on UTF-16 paths only.
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "ModuleFile.h"

namespace Tamrel {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool HasModuleSuffix(const std::wstring& name) {
  static const wchar_t kSuffix[] = L".dll";
  const size_t n = sizeof(kSuffix) / sizeof(kSuffix[0]) - 1;
  if (name.size() <= n) return false;
  for (size_t i = 0; i < n; ++i) {
    wchar_t c = name[name.size() - n + i];
    if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

// UTF-16 code units, remapped so that comparing them compares code points:
// surrogates (D800-DFFF, which make up U+10000 and above) move above every
// other unit, and E000-FFFF moves down into the room they leave.
unsigned CodePointRank(wchar_t unit) {
  const unsigned u = static_cast<unsigned>(unit);
  if (u >= 0xD800 && u <= 0xDFFF) return u + 0x2000;
  if (u >= 0xE000) return u - 0x800;
  return u;
}

bool CodePointLess(const std::wstring& a, const std::wstring& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
    return CodePointRank(x) < CodePointRank(y);
  });
}

// Absolute, so that the load never falls back on the DLL search path, which
// a relative path would reach.
bool FullPath(const std::wstring& path, std::wstring& full) {
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  std::wstring buffer(size, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), size, buffer.data(), nullptr);
  if (written == 0 || written >= size) return false;
  buffer.resize(written);
  full = std::move(buffer);
  return true;
}

}  // namespace

bool ListModuleFiles(const std::wstring& dir, std::vector<NativePath>& files) {
  files.clear();
  if (dir.empty()) return false;
  std::wstring root;
  if (!FullPath(dir, root)) return false;
  const DWORD attributes = GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  if (!IsSeparator(root.back())) root += L'\\';

  WIN32_FIND_DATAW entry;
  // Every name, matched here rather than by a "*.dll" pattern, which would
  // also match through 8.3 short names ("x.dllx" has the short name X.DLL).
  HANDLE listing = FindFirstFileExW((root + L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                    nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  std::vector<std::wstring> names;
  do {
    constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    const std::wstring name = entry.cFileName;
    if ((entry.dwFileAttributes & kNotAFile) == 0 && HasModuleSuffix(name)) names.push_back(name);
  } while (FindNextFileW(listing, &entry));
  FindClose(listing);
  std::sort(names.begin(), names.end(), CodePointLess);
  for (const std::wstring& name : names) files.push_back(root + name);
  return true;
}

void* OpenModule(const NativePath& file) {
  // No message box for a file that is no module or lacks a DLL it needs:
  // the loader just skips it. The module's own dependencies are looked for
  // in its directory first.
  DWORD previousMode = 0;
  const BOOL modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (modeSet) SetThreadErrorMode(previousMode, nullptr);
  return reinterpret_cast<void*>(module);
}

void* FindModuleSymbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void CloseModule(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }

}  // namespace Tamrel

#endif
