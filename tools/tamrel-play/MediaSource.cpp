#include "MediaSource.h"

#include <algorithm>
#include <climits>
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

// Annex B NAL units of data, each given to visit with its start code.
template <typename Visit>
void ForEachNal(const uint8_t* data, size_t size, Visit visit) {
  auto startCodeAt = [&](size_t i) { return i + 3 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1; };
  size_t i = 0;
  while (i < size && !startCodeAt(i)) ++i;
  while (i < size) {
    size_t begin = i;  // the start code, with a leading zero byte when there is one
    if (begin > 0 && data[begin - 1] == 0) --begin;
    size_t next = i + 3;
    while (next < size && !startCodeAt(next)) ++next;
    size_t end = next;
    if (next < size && end > i + 3 && data[end - 1] == 0) --end;  // the next unit's leading zero
    if (i + 3 < size) visit(data + begin, end - begin, data + i + 3, end - (i + 3));
    i = next;
  }
}

// Reads unsigned Exp-Golomb codes and fixed fields from the start of a NAL
// unit's payload, skipping emulation prevention bytes.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size && bytes.size() < 32; ++i) {
      if (i >= 2 && data[i] == 3 && data[i - 1] == 0 && data[i - 2] == 0) continue;
      bytes.push_back(data[i]);
    }
  }
  int Bits(int n) {
    int v = 0;
    for (int k = 0; k < n; ++k) v = v << 1 | Bit();
    return v;
  }
  int Ue() {
    int zeros = 0;
    while (Bit() == 0 && zeros < 31 && !Over()) ++zeros;
    // 31 leading zeros code a value beyond any field's range (and beyond an
    // int): it saturates rather than overflows.
    const int64_t value = (int64_t(1) << zeros) - 1 + Bits(zeros);
    return value > INT_MAX ? INT_MAX : int(value);
  }
  bool Over() const { return position >= bytes.size() * 8; }

 private:
  int Bit() {
    if (Over()) return 0;
    const int b = bytes[position / 8] >> (7 - position % 8) & 1;
    ++position;
    return b;
  }
  std::vector<uint8_t> bytes;
  size_t position = 0;
};

// The kind and id of a parameter set NAL unit (payload after the start
// code), or kind -1 for any other unit. Kinds sort in the order the units
// go in front of a slice: video, sequence, picture parameter sets.
std::pair<int, int> ParameterSetOf(bool hevc, const uint8_t* nal, size_t size) {
  if (size < 2) return {-1, 0};
  if (hevc) {
    const int type = nal[0] >> 1 & 0x3F;
    BitReader r(nal + 2, size - 2);
    switch (type) {
      case 32: return {0, r.Bits(4)};
      case 33: return {1, 0};  // its id sits behind the profile; one sequence set is kept
      case 34: return {2, r.Ue()};
      default: return {-1, 0};
    }
  }
  const int type = nal[0] & 0x1F;
  if (type == 7 && size >= 5) {
    BitReader r(nal + 4, size - 4);
    return {1, r.Ue()};
  }
  if (type == 8) {
    BitReader r(nal + 1, size - 1);
    return {2, r.Ue()};
  }
  return {-1, 0};
}

bool IsAnnexB(const uint8_t* data, int size) {
  return data != nullptr && size >= 4 && data[0] == 0 && data[1] == 0 &&
         (data[2] == 1 || (data[2] == 0 && data[3] == 1));
}

}  // namespace

int64_t DisplayTimeOf(const Stream& record) {
  int64_t shown = record.time;
  GetDisplayTime(&record, shown);
  return shown;
}

bool IsHiddenPicture(const Stream& record) { return FindExtension(&record, kExtensionHiddenPicture) != nullptr; }

bool MediaSource::NoteParameterSets(TrackState& state, const uint8_t* data, size_t size) {
  bool kinds[3] = {!state.hevc, false, false};  // H.264 has no video parameter set
  ForEachNal(data, size, [&](const uint8_t* unit, size_t unitSize, const uint8_t* nal, size_t nalSize) {
    const std::pair<int, int> key = ParameterSetOf(state.hevc, nal, nalSize);
    if (key.first < 0) return;
    kinds[key.first] = true;
    state.parameterSets[key].assign(unit, unit + unitSize);
  });
  return kinds[0] && kinds[1] && kinds[2];
}

MediaSource::MediaSource() = default;

MediaSource::~MediaSource() { Close(); }

void MediaSource::DropQueued() {
  for (AVPacket*& p : ready) av_packet_free(&p);
  ready.clear();
  for (TrackState& state : states) {
    for (AVPacket*& p : state.unstamped) av_packet_free(&p);
    state.unstamped.clear();
    state.stamped = false;
    for (AVPacket*& p : state.awaitingShown) av_packet_free(&p);
    state.awaitingShown.clear();
  }
}

void MediaSource::Close() {
  DropQueued();
  for (TrackState& state : states) av_bsf_free(&state.filter);
  states.clear();
  tracks.clear();
  av_packet_free(&packet);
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
    // The stream's own rate, as FFmpeg's tools take it, before an average
    // that an edit or a rounded duration bends (2500/147 for 25).
    AVRational rate = av_guess_frame_rate(format, const_cast<AVStream*>(stream), nullptr);
    if (rate.num <= 0 || rate.den <= 0) rate = stream->avg_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
      info->frameRateNum = rate.num;
      info->frameRateDen = rate.den;
      state->frameDuration = av_rescale_q(1, AVRational{rate.den, rate.num}, stream->time_base);
    }
    state->reorders = parameters->video_delay > 0;
    state->anchorsShownLate = state->reorders && parameters->codec_id == AV_CODEC_ID_MPEG4;
    // Read as the integer it is stored as: a malformed sequence header can
    // leave a value outside the enumeration there, which may not be loaded
    // as the enumeration.
    static_assert(sizeof(parameters->chroma_location) == sizeof(int));
    int location = 0;
    std::memcpy(&location, &parameters->chroma_location, sizeof(location));
    switch (location) {
      case int(AVCHROMA_LOC_LEFT): info->chromaSiting = ChromaSiting::kLeft; break;
      case int(AVCHROMA_LOC_TOPLEFT): info->chromaSiting = ChromaSiting::kTopLeft; break;
      case int(AVCHROMA_LOC_UNSPECIFIED):
        // H.264, HEVC and MPEG-4 site 4:2:0 chroma left unless told otherwise.
        if (parameters->codec_id == AV_CODEC_ID_H264 || parameters->codec_id == AV_CODEC_ID_HEVC ||
            parameters->codec_id == AV_CODEC_ID_MPEG4)
          info->chromaSiting = ChromaSiting::kLeft;
        break;
      default: break;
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
  if (info->codecType == kCodecTypeH264 || info->codecType == kCodecTypeHevc) {
    state->annexB = true;
    state->hevc = info->codecType == kCodecTypeHevc;
    // The configuration the filter turned into Annex B (or that the
    // container holds as such) is what a decoder needs before the first
    // in-band parameter set.
    const AVCodecParameters* config = state->filter != nullptr ? state->filter->par_out : parameters;
    if (IsAnnexB(config->extradata, config->extradata_size))
      NoteParameterSets(*state, config->extradata, size_t(config->extradata_size));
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
  if (packet == nullptr) {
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

const AVPacket* MediaSource::PeekFirst(int index) {
  std::vector<AVPacket*> read;
  const AVPacket* first = nullptr;
  for (;;) {
    AVPacket* p = nullptr;
    if (NextPacket(&p) != kOk) break;
    read.push_back(p);
    if (p->stream_index == index) {
      first = p;
      break;
    }
  }
  // Handed out again, in the same order, by the next reads.
  for (size_t i = read.size(); i-- > 0;) ready.push_front(read[i]);
  return first;
}

int64_t MediaSource::FirstDecodingTime(int index) {
  if (format == nullptr || index < 0 || size_t(index) >= tracks.size() || tracks[size_t(index)].type == 0)
    return INT64_MIN;
  const AVPacket* first = PeekFirst(index);
  return first != nullptr ? av_rescale_q(first->dts, format->streams[index]->time_base, AVRational{1, 1000})
                          : INT64_MIN;
}

bool MediaSource::DisplayTimesKnown(int index) {
  if (format == nullptr || index < 0 || size_t(index) >= tracks.size() || tracks[size_t(index)].type != kStreamVideo)
    return true;
  if (!states[size_t(index)].reorders) return true;
  const AVPacket* first = PeekFirst(index);
  return first == nullptr || first->pts != AV_NOPTS_VALUE;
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
  // Steps back from the target until the first key frame read is shown at
  // or before it; the last try is the start of the source.
  int64_t back = 0;
  for (int attempt = 0;; ++attempt) {
    const int64_t aim = time - back;
    const bool fromStart = aim <= timeOffset + StartTime() || attempt >= 12;
    int sought = -1;
    if (!fromStart) {
      const int64_t stamp = av_rescale_q(aim - timeOffset, AVRational{1, 1000}, stream->time_base);
      sought = av_seek_frame(format, index, stamp, AVSEEK_FLAG_BACKWARD);
    }
    if (fromStart || sought < 0) {
      // Streams searched by time stamp (MPEG-TS) may land past the first
      // key frame even for their start time; their first byte is exact.
      // Sources without an index of their own can still go back to their
      // start too, where packets without time stamps count from 0 again.
      const bool byBytes = (format->iformat->flags & AVFMT_TS_DISCONT) != 0;
      sought = byBytes ? av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) : -1;
      if (sought < 0) {
        const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        sought = av_seek_frame(format, index, start, AVSEEK_FLAG_BACKWARD);
      }
      if (sought < 0) sought = av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE);
      if (sought >= 0)
        for (TrackState& state : states) state.nextStamp = 0;
      if (sought < 0) {
        error = "cannot seek: " + AvError(sought);
        return kErrNotAllowed;
      }
      back = -1;  // wherever the first key frame is, there is nothing before it
    }
    // What the filters and the stamping still hold belongs to the old position.
    for (TrackState& state : states)
      if (state.filter != nullptr) av_bsf_flush(state.filter);
    pendingTrack = -1;
    DropQueued();
    for (TrackState& state : states) state.lastRecordTime = INT64_MIN;

    AVPacket* key = nullptr;
    for (;;) {
      AVPacket* p = nullptr;
      const int got = NextPacket(&p);
      if (got == kErrNothing) break;
      if (got != kOk) return got;
      if (p->stream_index == index && (p->flags & AV_PKT_FLAG_KEY) != 0) {
        key = p;
        break;
      }
      av_packet_free(&p);  // before the first key frame nothing decodes
    }
    if (key == nullptr && back < 0) {
      error = "no key frame after the start of the source";
      return kErrMissing;
    }
    auto shownTimeOf = [&](const AVPacket* p) {
      const int64_t shown = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
      return av_rescale_q(shown, stream->time_base, AVRational{1, 1000}) + timeOffset;
    };
    if (key != nullptr && (back < 0 || shownTimeOf(key) <= time)) {
      // The demuxer may have landed a group or more early (MPEG-TS): read
      // on while the next key frame is still shown at or before the target.
      std::vector<AVPacket*> group = {key};
      for (;;) {
        AVPacket* p = nullptr;
        const int got = NextPacket(&p);
        if (got == kErrNothing) break;
        if (got != kOk) {
          for (AVPacket*& held : group) av_packet_free(&held);
          return got;
        }
        if (p->stream_index == index && (p->flags & AV_PKT_FLAG_KEY) != 0 && shownTimeOf(p) <= time) {
          for (AVPacket*& held : group) av_packet_free(&held);
          group = {p};
          continue;
        }
        group.push_back(p);
        if (p->stream_index == index && (p->flags & AV_PKT_FLAG_KEY) != 0) break;
      }
      for (size_t i = group.size(); i-- > 0;) ready.push_front(group[i]);
      return kOk;
    }
    if (key != nullptr) av_packet_free(&key);
    back = back == 0 ? 1000 : back * 2;
  }
}

int MediaSource::MakeRecord(const TrackInfo& info, TrackState& state, const AVPacket* p, StreamAllocator& allocator,
                            Stream** out) {
  uint8_t adtsHeader[AdtsFramer::kHeaderLength];
  const uint8_t* prefixData = adtsHeader;
  size_t prefix = 0;
  std::vector<uint8_t> parameterSets;
  if (state.needsAdts && !AdtsFramer::HasHeader(p->data, size_t(p->size))) {
    if (!state.adts.WriteHeader(size_t(p->size), adtsHeader)) return kErrInvalidArg;
    prefix = sizeof(adtsHeader);
  }
  const bool key = (p->flags & AV_PKT_FLAG_KEY) != 0;
  if (state.annexB) {
    const bool complete = NoteParameterSets(state, p->data, size_t(p->size));
    if (key && !complete) {
      // A key frame that is not an IDR picture (an open group, a recovery
      // point) comes without parameter sets; a decoder that starts there
      // needs them in front.
      for (const auto& entry : state.parameterSets)
        parameterSets.insert(parameterSets.end(), entry.second.begin(), entry.second.end());
      prefixData = parameterSets.data();
      prefix = parameterSets.size();
    }
  }
  const bool video = info.type == kStreamVideo;
  const bool hidden = video && (p->flags & AV_PKT_FLAG_DISCARD) != 0;
  const uint32_t extensionLength =
      video ? kExtensionBlockHead + kExtensionDisplayTimeLength + (hidden ? kExtensionHiddenPictureLength : 0) : 0;
  const uint64_t payloadLength = uint64_t(p->size) + prefix;
  Stream* s = allocator.Allocate(kStreamHeaderLength + payloadLength + extensionLength);
  if (s == nullptr) return kErrNoMemory;
  std::memset(static_cast<void*>(s), 0, kStreamHeaderLength);
  s->headerLength = kStreamHeaderLength;
  s->type = info.type;
  s->direction = kForward;
  s->encoded = 1;
  if (video) {
    s->desc.videoEnc.video.width = info.width;
    s->desc.videoEnc.video.height = info.height;
    s->desc.videoEnc.codecType = info.codecType;
    s->desc.videoEnc.frameType = key ? kKeyFrame : 1;
  } else {
    s->desc.audioEnc.codecType = info.codecType;
  }
  s->streamId = StreamIdOf(info);
  const AVRational base = format->streams[info.index]->time_base;
  int64_t time = av_rescale_q(p->dts, base, AVRational{1, 1000}) + timeOffset;
  // Milliseconds can merge two stamps a tick apart; the order is kept.
  if (state.lastRecordTime != INT64_MIN && time <= state.lastRecordTime) time = state.lastRecordTime + 1;
  state.lastRecordTime = time;
  s->time = time;
  s->payloadLength = uint32_t(payloadLength);
  s->extensionLength = extensionLength;
  // No prefix (no parameter sets seen yet) or an empty packet has no bytes
  // behind its pointer, which may then be null.
  if (prefix != 0) std::memcpy(s->Payload(), prefixData, prefix);
  if (p->size != 0) std::memcpy(s->Payload() + prefix, p->data, size_t(p->size));
  if (video) {
    const int64_t shown =
        p->pts != AV_NOPTS_VALUE ? av_rescale_q(p->pts, base, AVRational{1, 1000}) + timeOffset : time;
    uint8_t* block = s->Extensions();
    const uint16_t count = hidden ? 2 : 1;
    std::memset(block, 0, kExtensionBlockHead);
    std::memcpy(block, &count, 2);
    uint8_t* record = block + kExtensionBlockHead;
    const uint16_t displayType = kExtensionDisplayTime;
    std::memcpy(record, &displayType, 2);
    std::memcpy(record + 2, &kExtensionDisplayTimeLength, 4);
    std::memcpy(record + kExtensionRecordHead, &shown, 8);
    if (hidden) {
      record += kExtensionDisplayTimeLength;
      const uint16_t hiddenType = kExtensionHiddenPicture;
      std::memcpy(record, &hiddenType, 2);
      std::memcpy(record + 2, &kExtensionHiddenPictureLength, 4);
    }
  }
  *out = s;
  return kOk;
}

int MediaSource::NextRawPacket(AVPacket* into) {
  for (;;) {
    // A filter may give more than one packet for one it was handed.
    if (pendingTrack >= 0) {
      const int track = pendingTrack;
      if (av_bsf_receive_packet(states[size_t(track)].filter, into) == 0) {
        into->stream_index = track;
        return kOk;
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
    av_packet_move_ref(into, packet);
    return kOk;
  }
}

void MediaSource::Stamp(int track, AVPacket* p) {
  TrackState& state = states[size_t(track)];
  const int64_t duration = p->duration > 0 ? p->duration : state.frameDuration;
  if (p->dts == AV_NOPTS_VALUE && p->pts == AV_NOPTS_VALUE) {
    // No stamp at all: the packets follow each other.
    p->dts = state.nextStamp;
    state.nextStamp = p->dts + duration;
    Ready(state, p);
    return;
  }
  state.nextStamp = (p->dts != AV_NOPTS_VALUE ? p->dts : p->pts) + duration;
  if (p->dts != AV_NOPTS_VALUE) {
    if (!state.stamped && !state.unstamped.empty()) {
      // The packets before the first stamped one precede it by their
      // durations.
      int64_t t = p->dts;
      for (size_t i = state.unstamped.size(); i-- > 0;) {
        AVPacket* held = state.unstamped[i];
        t -= held->duration > 0 ? held->duration : state.frameDuration;
        held->dts = t;
      }
      for (AVPacket* held : state.unstamped) Ready(state, held);
      state.unstamped.clear();
    }
    state.stamped = true;
    state.lastDts = p->dts;
    state.lastDuration = duration;
    Ready(state, p);
    return;
  }
  if (state.stamped) {
    p->dts = state.lastDts + state.lastDuration;
    state.lastDts = p->dts;
    state.lastDuration = duration;
    Ready(state, p);
    return;
  }
  state.unstamped.push_back(p);
}

void MediaSource::StampHeld(TrackState& state) {
  if (state.unstamped.empty()) return;
  // Nothing stamped followed: they count on from the earliest time shown.
  int64_t t = INT64_MAX;
  for (const AVPacket* held : state.unstamped) t = std::min(t, held->pts);
  for (AVPacket* held : state.unstamped) {
    held->dts = t;
    t += held->duration > 0 ? held->duration : state.frameDuration;
    Ready(state, held);
  }
  state.unstamped.clear();
}

void MediaSource::Ready(TrackState& state, AVPacket* p) {
  if (!state.anchorsShownLate) {
    ready.push_back(p);
    return;
  }
  if (p->pts == AV_NOPTS_VALUE) {
    // The picture waiting is shown as this one is decoded.
    if (!state.awaitingShown.empty()) {
      state.awaitingShown.front()->pts = p->dts;
      for (AVPacket* held : state.awaitingShown) ready.push_back(held);
      state.awaitingShown.clear();
    }
    state.awaitingShown.push_back(p);
    return;
  }
  if (state.awaitingShown.empty()) ready.push_back(p);
  else state.awaitingShown.push_back(p);
}

void MediaSource::ShowAwaited(TrackState& state) {
  if (state.awaitingShown.empty()) return;
  AVPacket* waiting = state.awaitingShown.front();
  const AVPacket* last = state.awaitingShown.back();
  waiting->pts = last->dts + (last->duration > 0 ? last->duration : state.frameDuration);
  for (AVPacket* held : state.awaitingShown) ready.push_back(held);
  state.awaitingShown.clear();
}

int MediaSource::NextPacket(AVPacket** out) {
  while (ready.empty()) {
    AVPacket* raw = av_packet_alloc();
    if (raw == nullptr) return kErrNoMemory;
    const int got = NextRawPacket(raw);
    if (got == kErrNothing) {
      av_packet_free(&raw);
      for (TrackState& state : states) {
        StampHeld(state);
        ShowAwaited(state);
      }
      if (ready.empty()) return kErrNothing;
      break;
    }
    if (got != kOk) {
      av_packet_free(&raw);
      return got;
    }
    Stamp(raw->stream_index, raw);
  }
  *out = ready.front();
  ready.pop_front();
  return kOk;
}

int MediaSource::ReadNext(StreamAllocator& allocator, Stream** out) {
  if (out == nullptr || format == nullptr) return kErrInvalidArg;
  *out = nullptr;
  for (;;) {
    AVPacket* p = nullptr;
    const int got = NextPacket(&p);
    if (got != kOk) return got;
    const int index = p->stream_index;
    const int result = MakeRecord(tracks[size_t(index)], states[size_t(index)], p, allocator, out);
    av_packet_free(&p);
    if (result == kErrInvalidArg) continue;  // a frame that cannot be framed is dropped
    return result;
  }
}

}  // namespace Tamrel
