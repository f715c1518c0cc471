#include "MediaSource.h"

#include <algorithm>
#include <cstdio>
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

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

constexpr int kMemoryBufferSize = 64 * 1024;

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
  if (memoryIo != nullptr) {
    av_freep(&memoryIo->buffer);
    avio_context_free(&memoryIo);
  }
  memory = MemoryInput();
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
  info->isVideo = parameters->codec_type == AVMEDIA_TYPE_VIDEO;
  info->frameCount = stream->nb_frames > 0 ? stream->nb_frames : 0;
  if (info->isVideo) {
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
      info->frameRateNum = rate.num;
      info->frameRateDen = rate.den;
    }
  }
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
  if (sourceGuid.IsNull() || format != nullptr) {
    error = "already open, or no source id";
    return kErrInvalidArg;
  }
  source = sourceGuid;
  avformat_network_init();
  networkInitialised = true;
  const int opened = avformat_open_input(&format, url.c_str(), nullptr, nullptr);
  if (opened < 0) {
    Close();
    error = AvError(opened);
    return kErrMissing;
  }
  return SetUpTracks();
}

int MediaSource::OpenMemory(const uint8_t* data, size_t size, const Guid& sourceGuid) {
  if (sourceGuid.IsNull() || format != nullptr || data == nullptr || size == 0) {
    error = "already open, no source id or no data";
    return kErrInvalidArg;
  }
  source = sourceGuid;
  memory.data = data;
  memory.size = size;
  memory.position = 0;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kMemoryBufferSize));
  if (buffer != nullptr)
    memoryIo = avio_alloc_context(buffer, kMemoryBufferSize, 0, &memory, &MediaSource::ReadMemory, nullptr,
                                  &MediaSource::SeekMemory);
  if (memoryIo == nullptr) av_free(buffer);
  format = memoryIo != nullptr ? avformat_alloc_context() : nullptr;
  if (format == nullptr) {
    Close();
    error = "out of memory";
    return kErrNoMemory;
  }
  format->pb = memoryIo;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  const int opened = avformat_open_input(&format, nullptr, nullptr, nullptr);
  if (opened < 0) {
    Close();  // avformat_open_input freed the context, not the custom I/O
    error = AvError(opened);
    return kErrMissing;
  }
  return SetUpTracks();
}

int MediaSource::SetUpTracks() {
  packet = av_packet_alloc();
  filtered = av_packet_alloc();
  if (packet == nullptr || filtered == nullptr) {
    Close();
    error = "out of memory";
    return kErrNoMemory;
  }
  const int found = avformat_find_stream_info(format, nullptr);
  if (found < 0) {
    Close();
    error = "no stream information: " + AvError(found);
    return kErrMissing;
  }
  tracks.resize(format->nb_streams);
  states.resize(format->nb_streams);
  bool any = false;
  std::string seen;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const int result = SetUpTrack(format->streams[i], &tracks[i], &states[i]);
    if (result != kOk) {
      Close();
      error = "cannot set up track " + std::to_string(i);
      return result;
    }
    if (tracks[i].type != 0) any = true;
    const char* kind = av_get_media_type_string(format->streams[i]->codecpar->codec_type);
    seen += (seen.empty() ? "" : ", ") + std::string(kind != nullptr ? kind : "other") + " " + tracks[i].codecName;
  }
  if (!any) {
    Close();
    error = seen.empty() ? "no tracks" : "no track of a codec the plug-ins decode (" + seen + ")";
    return kErrMissing;
  }
  error.clear();
  return kOk;
}

int MediaSource::ReadMemory(void* opaque, uint8_t* buffer, int length) {
  MemoryInput& in = *static_cast<MemoryInput*>(opaque);
  if (length <= 0) return 0;
  if (in.position >= in.size) return AVERROR_EOF;
  const size_t n = std::min(size_t(length), in.size - in.position);
  std::memcpy(buffer, in.data + in.position, n);
  in.position += n;
  return int(n);
}

int64_t MediaSource::SeekMemory(void* opaque, int64_t offset, int whence) {
  MemoryInput& in = *static_cast<MemoryInput*>(opaque);
  whence &= ~AVSEEK_FORCE;
  int64_t base;
  switch (whence) {
    case AVSEEK_SIZE: return int64_t(in.size);
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = int64_t(in.position); break;
    case SEEK_END: base = int64_t(in.size); break;
    default: return AVERROR(EINVAL);
  }
  if (offset < -base || offset > int64_t(in.size) - base) return AVERROR(EINVAL);
  in.position = size_t(base + offset);
  return int64_t(in.position);
}

int MediaSource::SelectTrack(int index) {
  if (format == nullptr) return kErrInvalidArg;
  if (index >= 0 && (size_t(index) >= tracks.size() || tracks[size_t(index)].type == 0)) return kErrInvalidArg;
  selected = index;
  for (unsigned i = 0; i < format->nb_streams; ++i)
    format->streams[i]->discard = index < 0 || int(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  return kOk;
}

int64_t MediaSource::StartTime() const {
  if (format == nullptr || format->start_time == AV_NOPTS_VALUE) return 0;
  return av_rescale_q(format->start_time, AVRational{1, AV_TIME_BASE}, AVRational{1, 1000});
}

int64_t MediaSource::Duration() const {
  if (format == nullptr || format->duration == AV_NOPTS_VALUE || format->duration < 0) return 0;
  return av_rescale_q(format->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, 1000});
}

int MediaSource::SeekTo(int index, int64_t time) {
  if (format == nullptr || index < 0 || size_t(index) >= tracks.size() || tracks[size_t(index)].type == 0)
    return kErrInvalidArg;
  const AVStream* stream = format->streams[index];
  const int64_t stamp = av_rescale_q(time - timeOffset, AVRational{1, 1000}, stream->time_base);
  int sought = av_seek_frame(format, index, stamp, AVSEEK_FLAG_BACKWARD);
  if (sought < 0) {
    // Sources without an index of their own can still go back to their
    // start, where packets without time stamps count from 0 again.
    sought = av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE);
    if (sought >= 0)
      for (TrackState& state : states) state.nextStamp = 0;
  }
  if (sought < 0) {
    error = "cannot seek: " + AvError(sought);
    return kErrNotAllowed;
  }
  // What the filters still hold belongs to the old position.
  for (TrackState& state : states)
    if (state.filter != nullptr) av_bsf_flush(state.filter);
  av_packet_unref(filtered);
  pendingTrack = -1;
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
  std::memset(static_cast<void*>(s), 0, kStreamHeaderLength);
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
  int64_t stamp = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
  if (stamp == AV_NOPTS_VALUE) stamp = state.nextStamp;
  state.nextStamp = stamp + (p->duration > 0 ? p->duration : 0);
  s->time = av_rescale_q(stamp, format->streams[info.index]->time_base, AVRational{1, 1000}) + timeOffset;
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
    if (read < 0) {
      error = AvError(read);
      return kErrMissing;
    }
    const int index = packet->stream_index;
    if (index < 0 || size_t(index) >= tracks.size() || tracks[size_t(index)].type == 0 || packet->size <= 0 ||
        (selected >= 0 && index != selected)) {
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
