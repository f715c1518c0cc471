// CreateCodecLoader: makes the plug-in loader that the owners of codec
// managers (the multiple stream manager, the preview client) create once and
// share among all their codec managers.
//
// Called by those owners under their own serialisation (the multiple stream
// manager's plug-in lock, the preview client's Open); it touches no shared
// state of the library.
#pragma once

#include <string>

#include "PluginLoader.h"

namespace Tamrel {

// A loader holding every codec plug-in class found in dir, or null when the
// directory holds none (missing, empty, only unusable files) or the loader
// cannot be allocated. The caller owns the loader; every plug-in instance
// made from it must be destroyed before it.
PluginLoader* CreateCodecLoader(const std::wstring& dir);

}  // namespace Tamrel
