// AdtsFramer: puts the 7-byte ADTS header in front of raw AAC frames.
//
// Containers such as MP4 carry AAC frames bare, with the stream's layout in
// an AudioSpecificConfig beside them; the AAC codec type expects each sample
// to carry its own ADTS header. The framer reads the configuration once and
// writes the header for each frame. Object types 1 to 4 are written as they
// are; HE-AAC (5) and HE-AAC v2 (29) as their core object type at the core
// rate, which decoders extend on their own. Other configurations (an
// explicit rate, more than 7 channels' worth of configuration) cannot be
// expressed in ADTS and leave the framer invalid.
//
// A plain value; used by the one thread that reads the source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tamrel {

class AdtsFramer {
 public:
  static constexpr size_t kHeaderLength = 7;
  // Longest frame an ADTS header can describe, header included.
  static constexpr size_t kMaxFrameLength = 0x1FFF;

  AdtsFramer() = default;
  // From the AudioSpecificConfig bytes.
  AdtsFramer(const uint8_t* config, size_t length);

  bool Valid() const { return valid; }
  // Writes the header of a frame of payloadLength bytes; false when the
  // framer is invalid or the frame too long.
  bool WriteHeader(size_t payloadLength, uint8_t header[kHeaderLength]) const;

  // True when data already starts with an ADTS header.
  static bool HasHeader(const uint8_t* data, size_t length);

 private:
  bool valid = false;
  uint8_t profile = 0;          // object type - 1
  uint8_t frequencyIndex = 0;
  uint8_t channelConfig = 0;
};

}  // namespace Tamrel
