#include "MediaSource.h"

#include <cstring>

#include "CodecTypes.h"
#include "ResultCodes.h"

namespace Tamrel {

namespace {

// Extradata in MP4/Matroska form (avcC, hvcC) starts with version 1; Annex B
// extradata starts with a start code.
bool IsLengthPrefixedConfig(const AVCodecParameters* parameters) {
  return parameters->extradata != nullptr && parameters->extradata_size > 0 && parameters->extradata[0] == 1;
}

}  // namespace

MediaSource::MediaSource() = default;

MediaSource::~MediaSource() { Close(); }

void MediaSource::Close() {
  for (TrackState& state : states) av_bsf_free(&state.filter);
  states.clear();
  tracks.clear();
  av_packet_free(&packet);
  av_packet_free(&filtered);
  avformat_close_input(&format);
  if (networkInitialised) avformat_network_deinit();
  networkInitialised = false;
  pendingTrack = -1;
}

Guid MediaSource::SourceGuidFor(const std::string& url) {
  // Two 64-bit FNV-1a hashes of the text with different offsets.
  uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  for (unsigned char c : url) {
    a = (a ^ c) * 0x100000001b3ull;
    b = (b ^ c) * 0x100000001b3ull;
  }
  Guid g;
  for (int i = 0; i < 8; ++i) {
    g.bytes[i] = uint8_t(a >> (8 * i));
    g.bytes[8 + i] = uint8_t(b >> (8 * i));
  }
  g.bytes[0] |= 1;  // never the null Guid
  return g;
}

StreamId MediaSource::StreamIdOf(const TrackInfo& track) const { return StreamId(source, uint8_t(track.index)); }

int MediaSource::SetUpTrack(const AVStream* stream, TrackInfo* info, TrackState* state) {
  const AVCodecParameters* parameters = stream->codecpar;
  info->index = stream->index;
  info->codecName = avcodec_get_name(parameters->codec_id);
  info->width = parameters->width;
  info->height = parameters->height;
  info->sampleRate = parameters->sample_rate;
  info->channels = parameters->ch_layout.nb_channels;
  const char* filterName = nullptr;
  switch (parameters->codec_id) {
    case AV_CODEC_ID_H264:
      info->codecType = kCodecTypeH264;
      if (IsLengthPrefixedConfig(parameters)) filterName = "h264_mp4toannexb";
      break;
    case AV_CODEC_ID_HEVC:
      info->codecType = kCodecTypeHevc;
      if (IsLengthPrefixedConfig(parameters)) filterName = "hevc_mp4toannexb";
      break;
    case AV_CODEC_ID_MPEG4:
      info->codecType = kCodecTypeMpeg4Video;
      if (parameters->extradata_size > 0) filterName = "dump_extra";
      break;
    case AV_CODEC_ID_MJPEG:
      info->codecType = kCodecTypeMjpeg;
      break;
    case AV_CODEC_ID_PCM_MULAW:
      info->codecType = kCodecTypeG711MuLaw;
      break;
    case AV_CODEC_ID_PCM_ALAW:
      info->codecType = kCodecTypeG711ALaw;
      break;
    case AV_CODEC_ID_AAC:
      info->codecType = kCodecTypeAac;
      if (parameters->extradata_size > 0) {
        state->adts = AdtsFramer(parameters->extradata, size_t(parameters->extradata_size));
        state->needsAdts = true;
        if (!state->adts.Valid()) info->codecType = Guid();
      }
      break;
    default:
      break;
  }
  if (info->codecType.IsNull() || stream->index > 255) return kOk;
  if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) info->type = kStreamVideo;
  else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) info->type = kStreamAudio;
  if (info->codecType == kCodecTypeG711MuLaw || info->codecType == kCodecTypeG711ALaw)
    info->layoutNotSignalled = info->sampleRate != 8000 || info->channels != 1;

  if (filterName != nullptr) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name(filterName);
    if (filter == nullptr || av_bsf_alloc(filter, &state->filter) < 0) return kErrMissing;
    if (avcodec_parameters_copy(state->filter->par_in, parameters) < 0) return kErrNoMemory;
    state->filter->time_base_in = stream->time_base;
    if (av_bsf_init(state->filter) < 0) {
      av_bsf_free(&state->filter);
      info->type = 0;  // cannot be brought into the expected form
    }
  }
  return kOk;
}

int MediaSource::Open(const std::string& url, const Guid& sourceGuid) {
  if (sourceGuid.IsNull() || format != nullptr) return kErrInvalidArg;
  source = sourceGuid;
  avformat_network_init();
  networkInitialised = true;
  packet = av_packet_alloc();
  filtered = av_packet_alloc();
  if (packet == nullptr || filtered == nullptr || avformat_open_input(&format, url.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(format, nullptr) < 0) {
    Close();
    return kErrMissing;
  }
  tracks.resize(format->nb_streams);
  states.resize(format->nb_streams);
  bool any = false;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const int result = SetUpTrack(format->streams[i], &tracks[i], &states[i]);
    if (result != kOk) {
      Close();
      return result;
    }
    if (tracks[i].type != 0) any = true;
  }
  if (!any) {
    Close();
    return kErrMissing;
  }
  return kOk;
}

int MediaSource::MakeRecord(const TrackInfo& info, TrackState& state, const AVPacket* p, StreamAllocator& allocator,
                            Stream** out) {
  uint8_t adtsHeader[AdtsFramer::kHeaderLength];
  size_t prefix = 0;
  if (state.needsAdts && !AdtsFramer::HasHeader(p->data, size_t(p->size))) {
    if (!state.adts.WriteHeader(size_t(p->size), adtsHeader)) return kErrInvalidArg;
    prefix = sizeof(adtsHeader);
  }
  const uint64_t payloadLength = uint64_t(p->size) + prefix;
  Stream* s = allocator.Allocate(kStreamHeaderLength + payloadLength);
  if (s == nullptr) return kErrNoMemory;
  std::memset(s, 0, kStreamHeaderLength);
  s->headerLength = kStreamHeaderLength;
  s->type = info.type;
  s->direction = kForward;
  s->encoded = 1;
  if (info.type == kStreamVideo) {
    s->desc.videoEnc.video.width = info.width;
    s->desc.videoEnc.video.height = info.height;
    s->desc.videoEnc.codecType = info.codecType;
    s->desc.videoEnc.frameType = (p->flags & AV_PKT_FLAG_KEY) != 0 ? kKeyFrame : 1;
  } else {
    s->desc.audioEnc.codecType = info.codecType;
  }
  s->streamId = StreamIdOf(info);
  const int64_t stamp = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
  if (stamp != AV_NOPTS_VALUE)
    state.lastTime = av_rescale_q(stamp, format->streams[info.index]->time_base, AVRational{1, 1000});
  s->time = state.lastTime;
  s->payloadLength = uint32_t(payloadLength);
  s->extensionLength = 0;
  std::memcpy(s->Payload(), adtsHeader, prefix);
  std::memcpy(s->Payload() + prefix, p->data, size_t(p->size));
  *out = s;
  return kOk;
}

int MediaSource::ReadNext(StreamAllocator& allocator, Stream** out) {
  if (out == nullptr || format == nullptr) return kErrInvalidArg;
  *out = nullptr;
  for (;;) {
    // A filter may give more than one packet for one it was handed.
    if (pendingTrack >= 0) {
      const int track = pendingTrack;
      if (av_bsf_receive_packet(states[size_t(track)].filter, filtered) == 0) {
        const int result = MakeRecord(tracks[size_t(track)], states[size_t(track)], filtered, allocator, out);
        av_packet_unref(filtered);
        if (result == kErrInvalidArg) continue;  // a frame that cannot be framed is dropped
        return result;
      }
      pendingTrack = -1;
    }
    const int read = av_read_frame(format, packet);
    if (read == AVERROR_EOF) return kErrNothing;
    if (read < 0) return kErrMissing;
    const int index = packet->stream_index;
    if (index < 0 || size_t(index) >= tracks.size() || tracks[size_t(index)].type == 0 || packet->size <= 0) {
      av_packet_unref(packet);
      continue;
    }
    TrackState& state = states[size_t(index)];
    if (state.filter != nullptr) {
      // The filter takes the packet's reference; its output is read above.
      if (av_bsf_send_packet(state.filter, packet) < 0) av_packet_unref(packet);
      else pendingTrack = index;
      continue;
    }
    const int result = MakeRecord(tracks[size_t(index)], state, packet, allocator, out);
    av_packet_unref(packet);
    if (result == kErrInvalidArg) continue;
    return result;
  }
}

}  // namespace Tamrel
