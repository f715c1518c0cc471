#include "PluginLoader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "StringUtil.h"

namespace Tamrel {

namespace {

bool HasModuleSuffix(const std::string& name) {
  static const char kSuffix[] = ".so";
  const size_t n = sizeof(kSuffix) - 1;
  return name.size() > n && name.compare(name.size() - n, n, kSuffix) == 0;
}

}  // namespace

PluginLoader::~PluginLoader() {
  classes.clear();
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) dlclose(*it);
}

int PluginLoader::SetDir(const std::wstring& directory, const std::wstring& reserved) {
  (void)reserved;
  dir = directory;
  return 0;
}

int PluginLoader::LoadFromTypeId(const Guid& typeId) {
  if (dir.empty()) return 1;
  const std::string path = WideToUtf8(dir);
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return 1;
  DIR* listing = opendir(path.c_str());
  if (listing == nullptr) return 1;
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (HasModuleSuffix(name)) names.push_back(name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const std::string file = path + "/" + name;
    struct stat fileInfo;
    if (lstat(file.c_str(), &fileInfo) != 0 || !S_ISREG(fileInfo.st_mode)) continue;
    void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) continue;
    auto entry = reinterpret_cast<PluginModuleEntry>(dlsym(module, kPluginModuleEntryName));
    const PluginModuleInfo* moduleInfo = entry != nullptr ? entry() : nullptr;
    size_t registered = 0;
    if (moduleInfo != nullptr && moduleInfo->abiVersion == kPluginAbiVersion && moduleInfo->classes != nullptr) {
      for (uint32_t i = 0; i < moduleInfo->classCount; ++i) {
        const PluginClassInfo& c = moduleInfo->classes[i];
        if (c.typeId == typeId && c.create != nullptr) {
          classes.push_back(c);
          ++registered;
        }
      }
    }
    if (registered == 0) dlclose(module);
    else modules.push_back(module);
  }
  return classes.empty() ? 1 : 0;
}

size_t PluginLoader::GetPluginCount() const { return classes.size(); }

Plugin* PluginLoader::NewPlugin(const Guid& classId) const {
  for (const PluginClassInfo& c : classes)
    if (c.classId == classId) return c.create();
  return nullptr;
}

Plugin* PluginLoader::NewPlugin(size_t index) const {
  if (index >= classes.size()) return nullptr;
  return classes[index].create();
}

}  // namespace Tamrel
