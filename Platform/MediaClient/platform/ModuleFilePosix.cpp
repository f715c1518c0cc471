// ModuleFile on Linux (and other POSIX systems): dirent, lstat and dlopen.
#if !defined(_WIN32)

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>

#include "ModuleFile.h"
#include "StringUtil.h"

namespace Tamrel {

namespace {

bool HasModuleSuffix(const std::string& name) {
  static const char kSuffix[] = ".so";
  const size_t n = sizeof(kSuffix) - 1;
  return name.size() > n && name.compare(name.size() - n, n, kSuffix) == 0;
}

}  // namespace

bool ListModuleFiles(const std::wstring& dir, std::vector<NativePath>& files) {
  files.clear();
  if (dir.empty()) return false;
  const std::string path = WideToUtf8(dir);
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  DIR* listing = opendir(path.c_str());
  if (listing == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (HasModuleSuffix(name)) names.push_back(name);
  }
  closedir(listing);
  // Byte order of UTF-8 names is the order of their code points.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string file = path + "/" + name;
    struct stat fileInfo;
    // lstat: a symbolic link is not followed, and so not a regular file.
    if (lstat(file.c_str(), &fileInfo) == 0 && S_ISREG(fileInfo.st_mode)) files.push_back(std::move(file));
  }
  return true;
}

void* OpenModule(const NativePath& file) { return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* FindModuleSymbol(void* module, const char* name) { return dlsym(module, name); }

void CloseModule(void* module) { dlclose(module); }

}  // namespace Tamrel

#endif
