// Small helpers both FFmpeg decoder classes use.
#pragma once

#include <cstdlib>

extern "C" {
#include <libavutil/error.h>
}

#include "ResultCodes.h"

namespace Tamrel {

// A libavcodec error as one of our result codes.
inline int MapAvError(int averror) {
  if (averror == AVERROR(EAGAIN)) return kErrNoOutput;
  if (averror == AVERROR(ENOMEM)) return kErrNoMemory;
  return kErrInvalidArg;
}

// A whole decimal number within [low, high]; false for anything else.
inline bool ParseBoundedInt(const char* text, long low, long high, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *out = int(v);
  return true;
}

}  // namespace Tamrel
