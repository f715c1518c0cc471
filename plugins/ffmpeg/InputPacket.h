// InputPacket: hands one sample's bytes to libavcodec.
//
// libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end of
// its input, and a host record may end right behind its payload, so the
// bytes are copied into a zero-padded buffer. The buffer is kept and reused
// across samples (it grows in steps, never shrinks) so that steady decoding
// does no heap work here; it is replaced only while the decoder still holds
// a reference to it (frame threading).
//
// Owned by one decoder instance and called on that instance's thread only.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
}

namespace Tamrel {

class InputPacket {
 public:
  InputPacket();
  ~InputPacket();
  InputPacket(const InputPacket&) = delete;
  InputPacket& operator=(const InputPacket&) = delete;

  // Longest sample accepted: libavcodec counts packet bytes in an int.
  static constexpr uint32_t kMaxLength = 0x40000000;

  // A packet holding a padded copy of data, valid until the next Fill or
  // Clear; null when length is above kMaxLength or memory ran out.
  AVPacket* Fill(const uint8_t* data, uint32_t length);
  // Drops the packet's reference to the buffer (call once the decoder has
  // taken the packet), so the buffer can be reused by the next Fill.
  void Clear();

 private:
  AVPacket* packet = nullptr;
  AVBufferRef* buffer = nullptr;  // our own reference to the padded storage
};

}  // namespace Tamrel
