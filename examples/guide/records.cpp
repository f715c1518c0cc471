// Records of every kind a host hands the search client; the host guide
// quotes each function.
#include "records.h"

#include <cstring>

namespace guide {

namespace {

// Every record starts from a clear header: the bytes the library does not
// read are best zero, and an allocator need not clear what it gives.
Tamrel::Stream* NewRecord(Tamrel::StreamAllocator& allocator, uint32_t payloadLength, uint32_t extensionLength) {
  const uint64_t size = uint64_t(Tamrel::kStreamHeaderLength) + payloadLength + extensionLength;
  Tamrel::Stream* s = allocator.Allocate(size);
  if (s == nullptr) return nullptr;
  std::memset(static_cast<void*>(s), 0, Tamrel::kStreamHeaderLength);
  s->headerLength = Tamrel::kStreamHeaderLength;
  s->direction = Tamrel::kForward;
  s->payloadLength = payloadLength;
  s->extensionLength = extensionLength;
  return s;
}

Tamrel::StreamId Id(uint8_t number) {
  Tamrel::StreamId id;
  id.guid = Tamrel::Guid::Parse("{5B7A4C31-0D2E-4F6A-9B18-C3E5A7D90F12}");
  id.number = number;
  return id;
}

// One extension record of the given type and data behind the payload: the
// block's head (a record count and four unused bytes), then the record's
// head (its type and whole length) and its data.
void WriteExtension(Tamrel::Stream* s, uint16_t type, const void* data, uint32_t dataLength) {
  uint8_t* block = s->Extensions();
  const uint16_t count = 1;
  const uint32_t length = Tamrel::kExtensionRecordHead + dataLength;
  std::memset(block, 0, Tamrel::kExtensionBlockHead);
  std::memcpy(block, &count, 2);
  uint8_t* record = block + Tamrel::kExtensionBlockHead;
  std::memcpy(record, &type, 2);
  std::memcpy(record + 2, &length, 4);
  std::memcpy(record + Tamrel::kExtensionRecordHead, data, dataLength);
}

}  // namespace

Tamrel::StreamId VideoStream() { return Id(1); }
Tamrel::StreamId AudioStream() { return Id(2); }
Tamrel::StreamId DataStream() { return Id(3); }

// A raw 16 x 8 grey picture: shown as it is, never decoded.
Tamrel::Stream* MakeRawPicture(Tamrel::StreamAllocator& allocator, int64_t time) {
  const int32_t width = 16, height = 8;
  const uint32_t bytes = uint32_t(Tamrel::GetPictureSize(Tamrel::kPixelFormatGray8, width, height));
  Tamrel::Stream* s = NewRecord(allocator, bytes, 0);
  if (s == nullptr) return nullptr;
  s->type = Tamrel::kStreamVideo;
  s->encoded = 0;
  s->desc.videoRaw.video.width = width;
  s->desc.videoRaw.video.height = height;
  s->desc.videoRaw.pixelFormat = Tamrel::kPixelFormatGray8;
  s->streamId = VideoStream();
  s->time = time;
  std::memset(s->Payload(), 0x80, bytes);
  return s;
}

// One encoded picture (for H.264: one access unit, start codes included).
Tamrel::Stream* MakeEncodedPicture(Tamrel::StreamAllocator& allocator, const Tamrel::Guid& codecType,
                                   bool keyFrame, int64_t time, const uint8_t* bytes, uint32_t length) {
  Tamrel::Stream* s = NewRecord(allocator, length, 0);
  if (s == nullptr) return nullptr;
  s->type = Tamrel::kStreamVideo;
  s->encoded = 1;
  s->desc.videoEnc.video.width = 16;  // the coded size: a change must come with a key frame
  s->desc.videoEnc.video.height = 8;
  s->desc.videoEnc.codecType = codecType;
  s->desc.videoEnc.frameType = keyFrame ? Tamrel::kKeyFrame : 1;  // never 0
  s->streamId = VideoStream();
  s->time = time;
  std::memcpy(s->Payload(), bytes, length);
  return s;
}

// A picture of a stream whose display order differs from its decoding
// order: the header's time is the decoding time, the display time record
// (type 6) says when the picture is shown.
Tamrel::Stream* MakeReorderedPicture(Tamrel::StreamAllocator& allocator, const Tamrel::Guid& codecType,
                                     bool keyFrame, int64_t decodeTime, int64_t displayTime,
                                     const uint8_t* bytes, uint32_t length) {
  const uint32_t extension = Tamrel::kExtensionBlockHead + Tamrel::kExtensionDisplayTimeLength;
  Tamrel::Stream* s = NewRecord(allocator, length, extension);
  if (s == nullptr) return nullptr;
  s->type = Tamrel::kStreamVideo;
  s->encoded = 1;
  s->desc.videoEnc.video.width = 16;
  s->desc.videoEnc.video.height = 8;
  s->desc.videoEnc.codecType = codecType;
  s->desc.videoEnc.frameType = keyFrame ? Tamrel::kKeyFrame : 1;
  s->streamId = VideoStream();
  s->time = decodeTime;
  std::memcpy(s->Payload(), bytes, length);
  WriteExtension(s, Tamrel::kExtensionDisplayTime, &displayTime, sizeof displayTime);
  return s;
}

// 20 ms of 16-bit mono PCM at 8000 samples a second, silent.
Tamrel::Stream* MakeRawSound(Tamrel::StreamAllocator& allocator, int64_t time) {
  const uint32_t bytes = 160 * 2;
  Tamrel::Stream* s = NewRecord(allocator, bytes, 0);
  if (s == nullptr) return nullptr;
  s->type = Tamrel::kStreamAudio;
  s->encoded = 0;
  s->desc.audioRaw.channels = 1;
  s->desc.audioRaw.sampleRate = 8000;
  s->desc.audioRaw.bitsPerSample = 16;
  s->streamId = AudioStream();
  s->time = time;
  std::memset(s->Payload(), 0, bytes);
  return s;
}

// Encoded sound (for AAC: whole ADTS frames; for G.711: one byte a sample).
Tamrel::Stream* MakeEncodedSound(Tamrel::StreamAllocator& allocator, const Tamrel::Guid& codecType, int64_t time,
                                 const uint8_t* bytes, uint32_t length) {
  Tamrel::Stream* s = NewRecord(allocator, length, 0);
  if (s == nullptr) return nullptr;
  s->type = Tamrel::kStreamAudio;
  s->encoded = 1;
  s->desc.audioEnc.codecType = codecType;
  s->streamId = AudioStream();
  s->time = time;
  std::memcpy(s->Payload(), bytes, length);
  return s;
}

// A data sample: any bytes, handed to OnData in time order with the video.
Tamrel::Stream* MakeData(Tamrel::StreamAllocator& allocator, int64_t time, const char* text) {
  const uint32_t bytes = uint32_t(std::strlen(text));
  Tamrel::Stream* s = NewRecord(allocator, bytes, 0);
  if (s == nullptr) return nullptr;
  s->type = Tamrel::kStreamData;
  s->streamId = DataStream();
  s->time = time;
  std::memcpy(s->Payload(), text, bytes);
  return s;
}

// The end of what the host streams: OnPlaybackEnd reports tag and endValue
// once every sample pushed before it has been played.
Tamrel::Stream* MakeEndOfStream(Tamrel::StreamAllocator& allocator, uint8_t direction, uint8_t tag,
                                uint32_t endValue) {
  const uint32_t extension = Tamrel::kExtensionBlockHead + Tamrel::kExtensionRecordHead + sizeof endValue;
  Tamrel::Stream* s = NewRecord(allocator, 0, extension);
  if (s == nullptr) return nullptr;
  s->type = Tamrel::kStreamVideo;
  s->direction = direction;
  s->state = Tamrel::kStateEndOfStream;
  s->tag = tag;
  s->streamId = VideoStream();
  s->time = 1;  // not read
  WriteExtension(s, Tamrel::kExtensionEndValue, &endValue, sizeof endValue);
  return s;
}

}  // namespace guide
