// MosaicProgram: what tamrel-play does with several streams: plays them
// through a MultiPlayer into a Mosaic, writes the mosaic's contact sheet
// and y4m stream, and prints the summary, one line per stream.
//
// Called on the main thread; `signalled` is polled by a watcher thread of
// its own to interrupt playback.
#pragma once

#include <atomic>

#include "PlayOptions.h"
#include "StreamAllocator.h"

namespace Tamrel {

class MosaicProgram {
 public:
  // The exit status: 0 played, every picture of every stream shown; 1
  // with one message on standard error otherwise.
  static int Run(const PlayOptions& options, StreamAllocator& allocator, const std::atomic<int>& signalled);
};

}  // namespace Tamrel
