#include "InputPacket.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Tamrel {

namespace {
// Growth step of the padded buffer: a new buffer is made only when a sample
// is larger than every earlier one by more than this.
constexpr size_t kGrowthStep = 64 * 1024;
}  // namespace

InputPacket::InputPacket() : packet(av_packet_alloc()) {}

InputPacket::~InputPacket() {
  av_packet_free(&packet);
  av_buffer_unref(&buffer);
}

AVPacket* InputPacket::Fill(const uint8_t* data, uint32_t length) {
  if (packet == nullptr || length > kMaxLength) return nullptr;
  av_packet_unref(packet);
  const size_t needed = size_t(length) + AV_INPUT_BUFFER_PADDING_SIZE;
  if (buffer == nullptr || buffer->size < needed || !av_buffer_is_writable(buffer)) {
    av_buffer_unref(&buffer);
    buffer = av_buffer_alloc((needed + kGrowthStep - 1) / kGrowthStep * kGrowthStep);
    if (buffer == nullptr) return nullptr;
  }
  std::memcpy(buffer->data, data, length);
  std::memset(buffer->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet->buf = av_buffer_ref(buffer);
  if (packet->buf == nullptr) return nullptr;
  packet->data = buffer->data;
  packet->size = int(length);
  return packet;
}

void InputPacket::Clear() {
  if (packet != nullptr) av_packet_unref(packet);
}

}  // namespace Tamrel
