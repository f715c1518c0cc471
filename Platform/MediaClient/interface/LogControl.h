// Logging switches for hosts.
//
// The library writes a few log lines (level 2: refused duplicate samples;
// level 5: pause and resume notices) under the module name "Tamrel". Logging
// is off by default. A host switches levels on and chooses where lines go:
// standard error (the default destination) or a callback. Safe to call from
// any thread at any time; a sink may be called from any library thread and
// must be thread-safe.
#pragma once

#include "TamrelExport.h"

namespace Tamrel {

// One formatted line. module is "Tamrel"; function, file and line locate the
// writer; message is the formatted text (it may end in a newline).
using LogSink = void (*)(void* context, const char* module, int level, const char* function,
                         const char* file, int line, const wchar_t* message);

// Switches one level (0 to 31) on or off.
TAMREL_API void SetLogLevelEnabled(int level, bool enabled);
// Switches every level off.
TAMREL_API void DisableAllLogLevels();
// Lines go to the sink; a null sink sends them to standard error.
TAMREL_API void SetLogSink(LogSink sink, void* context);

}  // namespace Tamrel
