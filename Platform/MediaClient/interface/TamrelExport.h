// Symbol visibility of the media-client library.
//
// The library is built with hidden symbols by default; only what a host or a
// codec plug-in programs against carries TAMREL_API.
#pragma once

#if defined(_WIN32)
#  if defined(TAMREL_BUILDING_LIBRARY)
#    define TAMREL_API __declspec(dllexport)
#  else
#    define TAMREL_API __declspec(dllimport)
#  endif
#  define TAMREL_PLUGIN_EXPORT __declspec(dllexport)
#else
#  define TAMREL_API __attribute__((visibility("default")))
#  define TAMREL_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif
