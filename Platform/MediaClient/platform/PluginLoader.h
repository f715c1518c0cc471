// PluginLoader: loads plug-in modules from one directory and creates
// instances of the classes they register under a plug-in type.
//
// Only module files directly in the configured directory are opened, in
// name order, so the class order is the same on every run: regular files
// whose names end in ".so" on Linux and in ".dll" on Windows (ModuleFile.h),
// never through a search path, never symbolic links or subdirectories. The
// directory is a wide string: UTF-8 on Linux, used as UTF-16 as it is on
// Windows. Each module is asked through its TamrelGetPluginModule entry
// point (PluginModule.h) for the classes it offers.
//
// Threads: SetDir and LoadFromTypeId are called once by the owner before the
// loader is shared; afterwards GetPluginCount and NewPlugin only read and may
// be called from any thread. Every instance must be destroyed before the
// loader, which unloads the modules.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Guid.h"
#include "Plugin.h"
#include "PluginModule.h"

namespace Tamrel {

class PluginLoader {
 public:
  PluginLoader() = default;
  virtual ~PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  // The directory to load from; the second string is reserved and empty.
  // Returns 0.
  int SetDir(const std::wstring& dir, const std::wstring& reserved);
  // Loads every module of the directory and registers its classes of that
  // type. 0 when at least one class was registered; 1 when the directory
  // does not exist or holds no such plug-in.
  int LoadFromTypeId(const Guid& typeId);
  size_t GetPluginCount() const;
  // A new instance of the class, or null. The caller owns it.
  Plugin* NewPlugin(const Guid& classId) const;
  // A new instance of the index-th registered class, or null.
  Plugin* NewPlugin(size_t index) const;

 private:
  std::wstring dir;
  std::vector<void*> modules;          // open modules (ModuleFile.h), closed by the destructor
  std::vector<PluginClassInfo> classes;
};

}  // namespace Tamrel
