// MediaSource: reads a media file or URL with libavformat and turns the
// packets of its tracks into Stream records, as a host feeds them to a
// client.
//
// Every track of a codec the codec plug-ins know (CodecTypes.h) becomes one
// stream: its StreamId is the source's Guid with the track's index as the
// number. Each packet becomes one encoded record:
//   video  type 1, VideoEncDesc with the codec type, the track's width and
//          height and frameType 2 for a key frame, 1 otherwise;
//   audio  type 2, AudioEncDesc with the codec type;
//   both   direction 1 (forward), time in milliseconds (the packet's decode
//          time, which rises in the order samples are fed; its presentation
//          time when it has no decode time; when it has neither, the time of
//          the packet before it plus that one's duration, the first at 0)
//          plus the time offset (SetTimeOffset, 0 by default), no extension
//          block.
// Payloads are brought into the form the codec types expect: H.264 and HEVC
// in Annex B with their parameter sets in band (bitstream filters undo the
// MP4/Matroska framing), MPEG-4 video with its configuration headers in
// front of each key frame, AAC with an ADTS header per frame. G.711 carries
// no layout: a track at another rate or channel count than 8000 Hz mono is
// marked in its TrackInfo, since the records cannot say so.
//
// A source is a file or URL (Open) or a whole file held in memory
// (OpenMemory). SelectTrack limits reading to one track, SeekTo moves to a
// point at or before a time of a track, so that a host can stream from
// anywhere or a group of pictures at a time.
//
// Threads: one thread owns a source and makes every call; no locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "AdtsFramer.h"
#include "Guid.h"
#include "Stream.h"
#include "StreamAllocator.h"

namespace Tamrel {

struct TrackInfo {
  int index = 0;            // libavformat's stream index, the StreamId number
  uint8_t type = 0;         // kStreamVideo, kStreamAudio, or 0 for a track that is not read
  Guid codecType;           // null when no plug-in codec type matches
  std::string codecName;    // libavcodec's name of the codec
  int32_t width = 0, height = 0;
  int sampleRate = 0, channels = 0;
  bool layoutNotSignalled = false;  // G.711 other than 8000 Hz mono
  int frameRateNum = 0, frameRateDen = 1;  // video: pictures per second; 0 when unknown
  bool isVideo = false;     // a video track, whether it is read or not
  int64_t frameCount = 0;   // samples the container says the track has; 0 when it does not say
};

class MediaSource {
 public:
  MediaSource();
  ~MediaSource();
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  // Opens url (a path or any URL libavformat reads). sourceGuid names the
  // source in every StreamId and must not be null. Results: 0; 104 null
  // guid or already open; 1 the source cannot be opened or read, or has no
  // track the plug-ins know.
  int Open(const std::string& url, const Guid& sourceGuid);
  // As Open, from the bytes of a whole file, which must outlive the source.
  int OpenMemory(const uint8_t* data, size_t size, const Guid& sourceGuid);
  // Why the last Open, OpenMemory, ReadNext or SeekTo failed, in words.
  const std::string& Error() const { return error; }
  // Every track of the source, read or not.
  const std::vector<TrackInfo>& Tracks() const { return tracks; }
  StreamId StreamIdOf(const TrackInfo& track) const;

  // The next sample as a new record from allocator, owned by the caller.
  // Results: 0 with *out set; 105 the end of the source (*out null); 102 the
  // allocator gave nothing; 1 a read error. Packets of tracks that are not
  // read, and packets a bitstream filter holds back, are skipped.
  int ReadNext(StreamAllocator& allocator, Stream** out);

  // Only the track of that index is read from now on (the demuxer skips the
  // others); -1 reads every track again. 104 for a track that is not read.
  int SelectTrack(int index);
  // Added to the time of every record made afterwards.
  void SetTimeOffset(int64_t offset) { timeOffset = offset; }
  int64_t TimeOffset() const { return timeOffset; }
  // The source's first presentation time and its length, in milliseconds
  // (without the offset); 0 when the source does not tell.
  int64_t StartTime() const;
  int64_t Duration() const;
  // Moves the reading position of the track of that index to a point at or
  // before the record time (offset included), where possible to the key
  // frame at or before it; the records that follow may start earlier than
  // asked, never later, unless the source cannot seek: then 127. 104 for a
  // track that is not read.
  int SeekTo(int index, int64_t time);

  // A Guid made from the text of url, the same on every run.
  static Guid SourceGuidFor(const std::string& url);

 private:
  struct TrackState {
    AVBSFContext* filter = nullptr;  // null: packets pass as they are
    AdtsFramer adts;
    bool needsAdts = false;   // AAC without its own ADTS headers, unless a frame has one
    // A packet without any time stamp (raw elementary streams) follows the
    // one before it by that one's duration; in the track's time base.
    int64_t nextStamp = 0;
  };
  int SetUpTrack(const AVStream* stream, TrackInfo* info, TrackState* state);
  // Builds the record of one converted packet; 104 for an AAC frame too
  // long for an ADTS header (dropped).
  int MakeRecord(const TrackInfo& info, TrackState& state, const AVPacket* packet, StreamAllocator& allocator,
                 Stream** out);
  // Finds the tracks of an opened format context.
  int SetUpTracks();
  void Close();

  // The bytes behind OpenMemory and how far they have been read.
  struct MemoryInput {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t position = 0;
  };
  static int ReadMemory(void* opaque, uint8_t* buffer, int length);
  static int64_t SeekMemory(void* opaque, int64_t offset, int whence);

  AVFormatContext* format = nullptr;
  AVIOContext* memoryIo = nullptr;  // OpenMemory only; owned
  MemoryInput memory;
  std::string error;
  int64_t timeOffset = 0;
  AVPacket* packet = nullptr;
  AVPacket* filtered = nullptr;
  Guid source;
  std::vector<TrackInfo> tracks;
  std::vector<TrackState> states;
  int pendingTrack = -1;  // track whose filter may hold more output
  int selected = -1;      // the one track read, or -1 for all
  bool networkInitialised = false;
};

}  // namespace Tamrel
