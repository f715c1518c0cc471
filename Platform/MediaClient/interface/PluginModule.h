// The entry point of a plug-in module.
//
// A plug-in module is a shared library placed in the plug-in directory a host
// configures with SetPluginDir: on Linux a shared object whose file name ends
// in ".so", on Windows a DLL whose file name ends in ".dll" (the letter case
// of the suffix does not matter there). The loader opens every regular file
// directly in that directory with the system's suffix, in name order (never
// symbolic links, subdirectories or anything on a search path), looks up the
// one C symbol
//
//   extern "C" const Tamrel::PluginModuleInfo* TamrelGetPluginModule(void);
//
// and registers the classes it lists whose typeId is the type asked for. A
// file without that symbol, with another abiVersion, or that fails to load is
// skipped. Codec plug-ins use kCodecPluginTypeId. A module sees only the
// interface headers and need not link the library. On Windows it must be
// built with the same mingw-w64 toolchain as the library: the classes pass
// standard-library types and follow the GCC C++ ABI.
//
//   static Tamrel::Plugin* CreateMyDecoder() { return new MyDecoder; }
//   static const Tamrel::PluginClassInfo kClasses[] = {
//       {Tamrel::kCodecPluginTypeId, kMyDecoderClassId, "my decoder", &CreateMyDecoder}};
//   extern "C" TAMREL_PLUGIN_EXPORT const Tamrel::PluginModuleInfo* TamrelGetPluginModule() {
//     static const Tamrel::PluginModuleInfo info = {Tamrel::kPluginAbiVersion, 1, kClasses};
//     return &info;
//   }
#pragma once

#include <cstdint>

#include "Guid.h"
#include "Plugin.h"
#include "TamrelExport.h"

namespace Tamrel {

constexpr uint32_t kPluginAbiVersion = 1;

// {E4069A28-BB6E-4776-AF24-163DC7802B7F}: 28 9A 06 E4 6E BB 76 47 AF 24 16 3D C7 80 2B 7F
inline const Guid kCodecPluginTypeId = {
    {0x28, 0x9A, 0x06, 0xE4, 0x6E, 0xBB, 0x76, 0x47, 0xAF, 0x24, 0x16, 0x3D, 0xC7, 0x80, 0x2B, 0x7F}};

struct PluginClassInfo {
  Guid typeId;           // kind of plug-in, kCodecPluginTypeId for codecs
  Guid classId;          // the class, as named in decoder preferences
  const char* name;      // for diagnostics
  Plugin* (*create)();   // a new instance, or null; the caller owns it
};

struct PluginModuleInfo {
  uint32_t abiVersion;   // kPluginAbiVersion
  uint32_t classCount;
  const PluginClassInfo* classes;
};

using PluginModuleEntry = const PluginModuleInfo* (*)();
constexpr const char* kPluginModuleEntryName = "TamrelGetPluginModule";

}  // namespace Tamrel
