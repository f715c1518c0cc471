#include "CodecLoader.h"

#include <memory>
#include <new>

#include "PluginModule.h"

namespace Tamrel {

PluginLoader* CreateCodecLoader(const std::wstring& dir) {
  try {
    std::unique_ptr<PluginLoader> loader(new (std::nothrow) PluginLoader);
    if (loader == nullptr) return nullptr;
    loader->SetDir(dir, std::wstring());
    if (loader->LoadFromTypeId(kCodecPluginTypeId) != 0) return nullptr;
    // The count matters only to the codec managers' searches.
    (void)loader->GetPluginCount();
    return loader.release();
  } catch (const std::bad_alloc&) {
    // Loading lists the directory and the classes in containers; a failed
    // allocation there leaves no loader, as a failed load does.
    return nullptr;
  }
}

}  // namespace Tamrel
