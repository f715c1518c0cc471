#include "AdtsFramer.h"

namespace Tamrel {

namespace {

// Reads bits most significant first; reading past the end gives zeros and
// marks the reader as overrun.
class BitReader {
 public:
  BitReader(const uint8_t* bytes, size_t length) : data(bytes), size(length) {}
  uint32_t Read(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i) {
      const size_t byte = position >> 3;
      uint32_t bit = 0;
      if (byte < size) bit = (data[byte] >> (7 - (position & 7))) & 1;
      else overrun = true;
      v = v << 1 | bit;
      ++position;
    }
    return v;
  }
  bool Overrun() const { return overrun; }

 private:
  const uint8_t* data;
  size_t size;
  size_t position = 0;
  bool overrun = false;
};

}  // namespace

AdtsFramer::AdtsFramer(const uint8_t* config, size_t length) {
  if (config == nullptr || length < 2) return;
  BitReader bits(config, length);
  uint32_t objectType = bits.Read(5);
  if (objectType == 31) objectType = 32 + bits.Read(6);
  const uint32_t index = bits.Read(4);
  if (index == 15) return;  // explicit rate: not expressible in ADTS
  const uint32_t channels = bits.Read(4);
  if (objectType == 5 || objectType == 29) {
    // HE-AAC: the extension rate, then the core object type.
    if (bits.Read(4) == 15) bits.Read(24);
    objectType = bits.Read(5);
  }
  if (bits.Overrun() || objectType < 1 || objectType > 4 || index > 12 || channels == 0 || channels > 7) return;
  profile = uint8_t(objectType - 1);
  frequencyIndex = uint8_t(index);
  channelConfig = uint8_t(channels);
  valid = true;
}

bool AdtsFramer::WriteHeader(size_t payloadLength, uint8_t header[kHeaderLength]) const {
  const size_t frameLength = payloadLength + kHeaderLength;
  if (!valid || frameLength > kMaxFrameLength) return false;
  header[0] = 0xFF;
  header[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  header[2] = uint8_t(profile << 6 | frequencyIndex << 2 | channelConfig >> 2);
  header[3] = uint8_t((channelConfig & 3) << 6 | frameLength >> 11);
  header[4] = uint8_t(frameLength >> 3);
  header[5] = uint8_t((frameLength & 7) << 5 | 0x1F);  // buffer fullness 0x7FF: variable rate
  header[6] = 0xFC;                                    // one raw data block
  return true;
}

bool AdtsFramer::HasHeader(const uint8_t* data, size_t length) {
  return data != nullptr && length >= kHeaderLength && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0;
}

}  // namespace Tamrel
