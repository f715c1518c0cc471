/*
 * Turns a directory of module files into a flat list of classes that can be created.
 * LoadFromTypeId opens each listed file, asks its entry point for a class table and copies the
 * matching entries; NewPlugin later calls their create pointers. Those pointers lead into module
 * code, so a module that supplied one stays open until the destructor.
 */
#include "PluginLoader.h"

#include "ModuleFile.h"

namespace Tamrel {

PluginLoader::~PluginLoader() {
  // The entries point into module code, so they go before the modules are unloaded, last opened
  // first.
  classes.clear();
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) CloseModule(*it);
}

int PluginLoader::SetDir(const std::wstring& directory, const std::wstring& reserved) {
  (void)reserved;
  dir = directory;
  return 0;
}

int PluginLoader::LoadFromTypeId(const Guid& typeId) {
  std::vector<NativePath> files;
  if (!ListModuleFiles(dir, files)) return 1;
  for (const NativePath& file : files) {
    void* module = OpenModule(file);
    if (module == nullptr) continue;
    auto entry = reinterpret_cast<PluginModuleEntry>(FindModuleSymbol(module, kPluginModuleEntryName));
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
    // No entry points into a module that registered nothing, so it can be closed at once.
    if (registered == 0) CloseModule(module);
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
