// FfmpegCodecEntry: what one plug-in class of the FFmpeg module decodes.
//
// The module holds one constant entry per class (FfmpegModule.cpp); every
// decoder instance keeps a reference to its entry, which lives as long as
// the module stays loaded (the loader outlives every instance).
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "Guid.h"

namespace Tamrel {

struct FfmpegCodecEntry {
  Guid classId;        // plug-in class id (CodecTypes.h)
  Guid codecType;      // the one codec type the class accepts
  int32_t kind;        // kDecoderKindVideo or kDecoderKindAudio
  AVCodecID codecId;   // the libavcodec decoder used
  const char* name;    // for diagnostics
  // Video only: the libavcodec decoder skips damaged parts of a sample
  // without marking the picture (HEVC, MJPEG), so it is told to fail the
  // sample instead. The others (H.264, MPEG-4) conceal and mark the picture,
  // which the plug-in then refuses; failing them outright would also break
  // their recovery at the next key frame.
  bool failOnDamage;
  // Audio only: the stream carries no channel count or rate of its own
  // (G.711), so they come from SetOption, with 8000 Hz mono by default.
  bool layoutFromHost;
};

}  // namespace Tamrel
