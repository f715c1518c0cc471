// Symbol visibility of the media-client library.
//
// Only what a host or a codec plug-in programs against carries TAMREL_API.
//
// Linux: the library is built with hidden symbols by default, and TAMREL_API
// makes a symbol visible.
//
// Windows: the library is the DLL Tamrel-Platform-SearchMediaClient.dll.
// While the DLL is built (TAMREL_BUILDING_LIBRARY) TAMREL_API exports a
// symbol from it; in a host it imports the symbol through the DLL's import
// library. TAMREL_STATIC is the third mode, for code that links the
// library's objects directly from a static archive (the test suite): nothing
// is exported or imported.
//
// TAMREL_PLUGIN_EXPORT marks the entry point of a plug-in module, exported
// from the plug-in on every system.
#pragma once

#if defined(TAMREL_STATIC)
#  define TAMREL_API
#elif defined(_WIN32)
#  if defined(TAMREL_BUILDING_LIBRARY)
#    define TAMREL_API __declspec(dllexport)
#  else
#    define TAMREL_API __declspec(dllimport)
#  endif
#else
#  define TAMREL_API __attribute__((visibility("default")))
#endif

#if defined(_WIN32)
#  define TAMREL_PLUGIN_EXPORT __declspec(dllexport)
#else
#  define TAMREL_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif
