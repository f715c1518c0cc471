// PresentationEntry: one waiting stream (and sample type) in the presentation
// order, keyed by the time of its waiting sample.
//
// A plain value record; PresentationMgr keeps entries by value and owns them
// until they are popped or removed.
#pragma once

#include <cstdint>

#include "StreamId.h"

namespace Tamrel {

struct PresentationEntry {
  StreamId stream;
  // The waiting sample's type: 1 video, 2 audio, 3 data.
  uint8_t kind = 0;
  // The waiting sample's time in milliseconds; the end of a stream is queued
  // with INT64_MAX in forward play and INT64_MIN in backward play.
  int64_t time = 0;
};

}  // namespace Tamrel
