// tamrel-play: reads a media file or URL and prints the Stream records it
// makes of its tracks, one line per sample, as a host would feed them to a
// client.
//
//   tamrel-play [--max N] <file-or-URL>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "CodecTypes.h"
#include "HeapStreamAllocator.h"
#include "MediaSource.h"
#include "ResultCodes.h"

namespace {

const char* CodecLabel(const Tamrel::Guid& type) {
  using namespace Tamrel;
  if (type == kCodecTypeH264) return "H.264";
  if (type == kCodecTypeHevc) return "HEVC";
  if (type == kCodecTypeMjpeg) return "MJPEG";
  if (type == kCodecTypeMpeg4Video) return "MPEG-4";
  if (type == kCodecTypeG711MuLaw) return "G.711u";
  if (type == kCodecTypeG711ALaw) return "G.711a";
  if (type == kCodecTypeAac) return "AAC";
  return "-";
}

int Usage() {
  std::fprintf(stderr, "usage: tamrel-play [--max N] <file-or-URL>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long max = -1;
  const char* url = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--max") == 0 && i + 1 < argc) {
      char* end = nullptr;
      max = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || max < 0) return Usage();
    } else if (url == nullptr && argv[i][0] != '-') {
      url = argv[i];
    } else {
      return Usage();
    }
  }
  if (url == nullptr) return Usage();

  Tamrel::MediaSource source;
  const int opened = source.Open(url, Tamrel::MediaSource::SourceGuidFor(url));
  if (opened != Tamrel::kOk) {
    std::fprintf(stderr, "tamrel-play: cannot read %s (%d)\n", url, opened);
    return 1;
  }
  std::printf("source %s\n", url);
  for (const Tamrel::TrackInfo& t : source.Tracks()) {
    if (t.type == Tamrel::kStreamVideo)
      std::printf("  track %d: video %s %dx%d -> %s\n", t.index, t.codecName.c_str(), t.width, t.height,
                  CodecLabel(t.codecType));
    else if (t.type == Tamrel::kStreamAudio)
      std::printf("  track %d: audio %s %d Hz %d ch -> %s%s\n", t.index, t.codecName.c_str(), t.sampleRate,
                  t.channels, CodecLabel(t.codecType),
                  t.layoutNotSignalled ? " (decoded as 8000 Hz mono: the records cannot carry this layout)" : "");
    else
      std::printf("  track %d: %s, not read\n", t.index, t.codecName.c_str());
  }

  Tamrel::HeapStreamAllocator allocator;
  std::map<int, long> perTrack;
  long count = 0;
  int result = Tamrel::kOk;
  while (max < 0 || count < max) {
    Tamrel::Stream* record = nullptr;
    result = source.ReadNext(allocator, &record);
    if (result != Tamrel::kOk) break;
    const bool video = record->type == Tamrel::kStreamVideo;
    const Tamrel::Guid codec = video ? record->desc.videoEnc.codecType : record->desc.audioEnc.codecType;
    const bool key = video && record->desc.videoEnc.frameType == Tamrel::kKeyFrame;
    const int number = record->streamId.number;
    const long long time = record->time;
    const unsigned bytes = record->payloadLength;
    std::printf("  #%-3d %s %-6s t=%-8lld %s %u bytes\n", number, video ? "video" : "audio", CodecLabel(codec), time,
                key ? "key" : "   ", bytes);
    ++perTrack[number];
    ++count;
    allocator.Release(record);
  }
  std::printf("%ld records from %zu streams%s\n", count, perTrack.size(),
              result == Tamrel::kErrNothing ? ", end of source" : "");
  return result == Tamrel::kOk || result == Tamrel::kErrNothing ? 0 : 1;
}
