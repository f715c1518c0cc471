// EmbeddedClip: the short H.264 clip built into tamrel-play (clips/
// default.mp4), played when no file is given. The bytes are compiled in
// from the repository's clip, so the program needs no data file.
//
// Constant data; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tamrel {

class EmbeddedClip {
 public:
  static const uint8_t* Data();
  static size_t Size();
};

}  // namespace Tamrel
