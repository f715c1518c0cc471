// Records of every kind a host hands the search client, filled as the host
// guide (docs/host-guide.md) describes them field by field.
#pragma once

#include <Platform/MediaClient/interface/TamrelMediaClient.h>

#include <cstdint>

namespace guide {

// The one stream id the guide's examples use for each medium.
Tamrel::StreamId VideoStream();
Tamrel::StreamId AudioStream();
Tamrel::StreamId DataStream();

// Each returns a record from allocator, or null when it has none to give.
Tamrel::Stream* MakeRawPicture(Tamrel::StreamAllocator& allocator, int64_t time);
Tamrel::Stream* MakeEncodedPicture(Tamrel::StreamAllocator& allocator, const Tamrel::Guid& codecType,
                                   bool keyFrame, int64_t time, const uint8_t* bytes, uint32_t length);
Tamrel::Stream* MakeReorderedPicture(Tamrel::StreamAllocator& allocator, const Tamrel::Guid& codecType,
                                     bool keyFrame, int64_t decodeTime, int64_t displayTime,
                                     const uint8_t* bytes, uint32_t length);
Tamrel::Stream* MakeRawSound(Tamrel::StreamAllocator& allocator, int64_t time);
Tamrel::Stream* MakeEncodedSound(Tamrel::StreamAllocator& allocator, const Tamrel::Guid& codecType, int64_t time,
                                 const uint8_t* bytes, uint32_t length);
Tamrel::Stream* MakeData(Tamrel::StreamAllocator& allocator, int64_t time, const char* text);
Tamrel::Stream* MakeEndOfStream(Tamrel::StreamAllocator& allocator, uint8_t direction, uint8_t tag,
                                uint32_t endValue);

}  // namespace guide
