// Media descriptors carried in the 48-byte description area of a Stream
// header. Which one a record holds follows from its type and encoded fields:
//
//   type 1, encoded      VideoEncDesc (48 bytes)
//   type 1, not encoded  VideoRawDesc (34 bytes)
//   type 2, encoded      AudioEncDesc (16 bytes)
//   type 2, not encoded  AudioRawDesc (8 bytes)
//   type 3               nothing the library reads
//
// All records are packed, little-endian, with no alignment; a descriptor made
// without values is all zero. Plain values, copied field by field.
#pragma once

#include <cstdint>

#include "Guid.h"

namespace Tamrel {

#pragma pack(push, 1)

// The common beginning of both video descriptors.
struct VideoDesc {
  uint8_t reserved0[3] = {};
  int32_t width = 0;   // picture width in pixels
  int32_t height = 0;  // picture height in pixels
  // Byte lengths of four sections that open an encoded video payload, in
  // payload order. Decoding skips all four and hands the decoder the rest.
  int32_t prefixLengths[4] = {};
  uint8_t reserved1 = 0;
};

// Unencoded (decoded) video.
struct VideoRawDesc {
  VideoDesc video;
  uint32_t pixelFormat = 0;  // PixelFormat code of the picture in the payload
  uint16_t frameType = 0;    // frameType of the encoded sample it came from
};

// Encoded video.
struct VideoEncDesc {
  VideoDesc video;
  Guid codecType;          // selects the decoder plug-in
  uint16_t frameType = 0;  // 2 key frame; 0 not allowed; other: dependent picture
  uint8_t reserved[2] = {};
};

// Audio has no common descriptor fields.
struct AudioDesc {};

// Unencoded (PCM) audio.
struct AudioRawDesc {
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
};

// Encoded audio.
struct AudioEncDesc {
  Guid codecType;  // selects the decoder plug-in
};

#pragma pack(pop)

static_assert(sizeof(VideoDesc) == 28, "VideoDesc layout");
static_assert(sizeof(VideoRawDesc) == 34, "VideoRawDesc layout");
static_assert(sizeof(VideoEncDesc) == 48, "VideoEncDesc layout");
static_assert(sizeof(AudioRawDesc) == 8, "AudioRawDesc layout");
static_assert(sizeof(AudioEncDesc) == 16, "AudioEncDesc layout");

}  // namespace Tamrel
