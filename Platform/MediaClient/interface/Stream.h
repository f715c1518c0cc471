// Stream: the one record in which media crosses the library boundary.
//
// A record is one contiguous block: a packed 109-byte header, payloadLength
// bytes of payload, then extensionLength bytes of extension block. Every
// multi-byte integer is little-endian and unaligned. The memory of a record
// comes from the host's StreamAllocator and goes back through it; at any
// moment exactly one party owns a record.
//
// Extension block (read only when headerLength is 109 and extensionLength is
// at least 6): a 16-bit record count, 4 unused bytes, then the records, each a
// 16-bit recordType, a 32-bit recordLength (its 6-byte head included) and data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "StreamDesc.h"
#include "StreamId.h"
#include "TamrelExport.h"

namespace Tamrel {

enum StreamType : uint8_t { kStreamVideo = 1, kStreamAudio = 2, kStreamData = 3 };
enum Direction : uint8_t { kForward = 1, kBackward = 2 };

constexpr uint8_t kStreamHeaderLength = 109;
constexpr uint8_t kStateEndOfStream = 3;
constexpr uint16_t kKeyFrame = 2;

constexpr uint16_t kExtensionWatermark = 2;
constexpr uint16_t kExtensionEndValue = 5;
// Display time record: 8 data bytes, a signed 64-bit little-endian time in
// milliseconds at which the picture coded in this sample is shown. A host
// whose pictures are shown in another order than they are coded (B-frames,
// reordered pictures) pushes samples in decoding order, each with its
// decoding time in the header's time and its display time in this record;
// the decoded picture's record then carries the display time in its header,
// and pacing, presentation order, stepping and the end of a range use it.
// Without the record a picture carries the time of the sample it was coded
// in.
//   offset 0  uint16 recordType = 6
//   offset 2  uint32 recordLength = 14
//   offset 6  int64  displayTime
constexpr uint16_t kExtensionDisplayTime = 6;
constexpr uint32_t kExtensionDisplayTimeLength = 14;
constexpr uint32_t kExtensionBlockHead = 6;
constexpr uint32_t kExtensionRecordHead = 6;

#pragma pack(push, 1)

union StreamDescArea {
  StreamDescArea() : raw{} {}
  uint8_t raw[48];
  VideoDesc video;
  VideoRawDesc videoRaw;
  VideoEncDesc videoEnc;
  AudioRawDesc audioRaw;
  AudioEncDesc audioEnc;
};

struct Stream {
  uint8_t headerLength;     // 0: 109 in every well-formed record
  uint8_t type;             // 1: StreamType
  uint8_t direction;        // 2: Direction the host produced the sample for
  uint8_t state;            // 3: kStateEndOfStream marks an end-of-stream record
  uint8_t encoded;          // 4: non-zero: the payload must be decoded
  uint8_t reserved0[3];     // 5
  StreamDescArea desc;      // 8
  uint8_t tag;              // 56: carried along, reported with OnPlaybackEnd
  StreamId streamId;        // 57
  int64_t time;             // 74: milliseconds, signed
  uint32_t payloadLength;   // 82
  uint32_t extensionLength; // 86
  uint8_t reserved1[14];    // 90
  char label[5];            // 104: up to 4 characters and a NUL

  uint8_t* Payload() { return reinterpret_cast<uint8_t*>(this) + kStreamHeaderLength; }
  const uint8_t* Payload() const { return reinterpret_cast<const uint8_t*>(this) + kStreamHeaderLength; }
  // The extension block; meaningful only when extensionLength is non-zero.
  uint8_t* Extensions() { return Payload() + payloadLength; }
  const uint8_t* Extensions() const { return Payload() + payloadLength; }
  // Header, payload and extension block, as the record's lengths state it.
  uint64_t TotalSize() const { return uint64_t(kStreamHeaderLength) + payloadLength + extensionLength; }
};

struct ExtensionRecord {
  uint16_t recordType;
  uint32_t recordLength;  // whole record, 6-byte head included

  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this) + kExtensionRecordHead; }
};

#pragma pack(pop)

static_assert(sizeof(Stream) == 109, "Stream header is 109 packed bytes");
static_assert(sizeof(ExtensionRecord) == 6, "extension record head is 6 bytes");
static_assert(offsetof(Stream, headerLength) == 0 && offsetof(Stream, type) == 1 &&
                  offsetof(Stream, direction) == 2 && offsetof(Stream, state) == 3 &&
                  offsetof(Stream, encoded) == 4 && offsetof(Stream, desc) == 8 &&
                  offsetof(Stream, tag) == 56 && offsetof(Stream, streamId) == 57 &&
                  offsetof(Stream, time) == 74 && offsetof(Stream, payloadLength) == 82 &&
                  offsetof(Stream, extensionLength) == 86 && offsetof(Stream, label) == 104,
              "Stream header offsets");
static_assert(offsetof(Stream, desc) + offsetof(VideoDesc, width) == 11 &&
                  offsetof(Stream, desc) + offsetof(VideoDesc, height) == 15 &&
                  offsetof(Stream, desc) + offsetof(VideoDesc, prefixLengths) == 19 &&
                  offsetof(Stream, desc) + offsetof(VideoRawDesc, pixelFormat) == 36 &&
                  offsetof(Stream, desc) + offsetof(VideoRawDesc, frameType) == 40 &&
                  offsetof(Stream, desc) + offsetof(VideoEncDesc, codecType) == 36 &&
                  offsetof(Stream, desc) + offsetof(VideoEncDesc, frameType) == 52 &&
                  offsetof(Stream, desc) + offsetof(AudioRawDesc, channels) == 8 &&
                  offsetof(Stream, desc) + offsetof(AudioRawDesc, sampleRate) == 10 &&
                  offsetof(Stream, desc) + offsetof(AudioRawDesc, bitsPerSample) == 14 &&
                  offsetof(Stream, desc) + offsetof(AudioEncDesc, codecType) == 8,
              "descriptor offsets within the header");
static_assert(offsetof(StreamId, number) == 16, "StreamId number follows the guid");

// The first extension record of the given type, or null: when the record is
// null, its headerLength is not 109, its extensionLength is below 6, or no
// record of that type lies wholly inside the block. Never reads outside the
// block that extensionLength states.
TAMREL_API const ExtensionRecord* FindExtension(const Stream* stream, uint16_t recordType);

// The number of data bytes of record (found in stream by FindExtension) that
// lie inside both the record and the stream's extension block.
TAMREL_API uint32_t GetExtensionDataLength(const Stream* stream, const ExtensionRecord* record);

// The 32-bit value of the sample's end value record, or 0 when it has none or
// the record is too short to hold its four data bytes.
TAMREL_API uint32_t GetEndValue(const Stream* stream);

// The display time of the sample's display time record in displayTime, and
// true; false (displayTime untouched) when it has none or the record is too
// short to hold its eight data bytes.
TAMREL_API bool GetDisplayTime(const Stream* stream, int64_t& displayTime);

// A video sample whose decoding depends on earlier pictures: encoded video
// whose frameType is not a key frame. Every other sample is a start point.
inline bool IsDependentPicture(const Stream& s) {
  return s.type == kStreamVideo && s.encoded != 0 && s.desc.videoEnc.frameType != kKeyFrame;
}
inline bool IsKeyFrame(const Stream& s) {
  return s.type == kStreamVideo && s.encoded != 0 && s.desc.videoEnc.frameType == kKeyFrame;
}

}  // namespace Tamrel
