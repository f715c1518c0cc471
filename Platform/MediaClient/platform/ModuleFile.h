// ModuleFile: the system's side of loading plug-in modules, for PluginLoader.
//
// A module file is a shared library directly in the plug-in directory:
//   Linux    a regular file whose name ends in ".so", opened with dlopen;
//   Windows  a regular file whose name ends in ".dll" (in any letter case,
//            as the file system ignores it), opened with LoadLibraryExW.
// Symbolic links (on Windows every reparse point: symbolic links and
// junctions), directories and devices are never module files, whatever
// their name. Paths stay in the system's own encoding end to end: UTF-8
// bytes on Linux, UTF-16 on Windows, where the configured directory's wide
// string is used as it is.
#pragma once

#include <string>
#include <vector>

namespace Tamrel {

#if defined(_WIN32)
using NativePath = std::wstring;  // UTF-16, as the wide system calls take it
#else
using NativePath = std::string;   // UTF-8
#endif

// The module files of dir, in name order (the order of the names' Unicode
// code points, on both systems). False when dir is empty, missing, not a
// directory or cannot be read.
bool ListModuleFiles(const std::wstring& dir, std::vector<NativePath>& files);

// Opens a module file by its path (never through a search path); null when
// it cannot be loaded. The handle stays valid until CloseModule.
void* OpenModule(const NativePath& file);
// The address of an exported symbol of an open module, or null.
void* FindModuleSymbol(void* module, const char* name);
void CloseModule(void* module);

}  // namespace Tamrel
