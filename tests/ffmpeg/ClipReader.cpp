/*
 * Loads a whole test clip into memory, so that tests can feed its packets to a decoder in file
 * order. Open takes the stream's parameters, then copies each packet of stream 0 before
 * libavformat's own packet is released. The accessors return what the latest Open stored.
 */
#include "ClipReader.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace Tamrel::Test {

std::string ClipReader::PathOf(const std::string& name) { return std::string(TAMREL_CLIP_DIR) + "/" + name; }

bool ClipReader::Open(const std::string& name) {
  packets.clear();
  const std::string path = PathOf(name);
  AVFormatContext* format = nullptr;
  // On failure avformat_open_input frees the context itself, so the early return has nothing to
  // close.
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
    error = "cannot open " + path;
    return false;
  }
  bool ok = avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams > 0;
  if (ok) {
    const AVCodecParameters* parameters = format->streams[0]->codecpar;
    codecId = parameters->codec_id;
    width = parameters->width;
    height = parameters->height;
    sampleRate = parameters->sample_rate;
    channels = parameters->ch_layout.nb_channels;
    AVPacket* packet = av_packet_alloc();
    while (packet != nullptr && av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == 0) {
        ClipPacket p;
        p.bytes.assign(packet->data, packet->data + packet->size);
        p.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        const AVRational base = format->streams[0]->time_base;
        const AVRational ms = {1, 1000};
        // Converts stream ticks to milliseconds, rounding to nearest: with a 1/90000 time base,
        // 3003 ticks become 33.
        if (packet->dts != AV_NOPTS_VALUE) p.dts = av_rescale_q(packet->dts, base, ms);
        if (packet->pts != AV_NOPTS_VALUE) p.pts = av_rescale_q(packet->pts, base, ms);
        packets.push_back(std::move(p));
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    ok = !packets.empty();
  }
  if (!ok) error = "no packets in " + path;
  avformat_close_input(&format);
  return ok;
}

}  // namespace Tamrel::Test
