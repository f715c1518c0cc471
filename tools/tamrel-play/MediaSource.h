// MediaSource: reads a media file or URL with libavformat and turns the
// packets of its tracks into Stream records, as a host feeds them to a
// client.
//
// Every track of a codec the codec plug-ins know (CodecTypes.h) becomes one
// stream: its StreamId is the source's Guid with the track's index as the
// number. Each packet becomes one encoded record:
//   video  type 1, VideoEncDesc with the codec type, the track's width and
//          height and frameType 2 for a key frame, 1 otherwise; an
//          extension block with the display time record (the packet's
//          presentation time, offset included; for the I and P pictures of
//          MPEG-4 with B-frames, which AVI leaves unstamped, the decoding
//          time of the next one, when each is shown; else the decoding
//          time), and the hidden-picture
//          record when the container says the picture is not shown (it
//          lies outside the file's edit, but later pictures may need it);
//   audio  type 2, AudioEncDesc with the codec type, no extension block;
//   both   direction 1 (forward), time in milliseconds plus the time offset
//          (SetTimeOffset, 0 by default): the packet's decoding time, which
//          rises strictly in the order samples are fed. A packet the
//          container gives no decoding time (the first packets of a
//          Matroska stream with reordered pictures, and those after a seek)
//          gets one derived from the next stamped packet and the durations
//          between them; one that is no later than the packet before it is
//          moved to just after it, so that no packet is ever refused for the
//          container's stamps. A packet with no time at all (raw elementary
//          streams) follows the one before it by that one's duration, the
//          first at 0.
// Payloads are brought into the form the codec types expect: H.264 and HEVC
// in Annex B with their parameter sets in band (bitstream filters undo the
// MP4/Matroska framing, and the latest parameter sets seen, the file's
// configuration first, are put in front of every key frame that lacks them,
// so that a decoder can start at any key frame, not only at IDR pictures),
// MPEG-4 video with its configuration headers in front of each key frame,
// AAC with an ADTS header per frame. G.711 carries no layout: a track at
// another rate or channel count than 8000 Hz mono is marked in its
// TrackInfo, since the records cannot say so.
//
// A source is a file or URL (Open) or a whole file held in memory
// (OpenMemory). SelectTrack limits reading to one track, SeekTo moves to a
// key frame shown at or before a time of a track, so that a host can stream
// from anywhere or a group of pictures at a time.
//
// Threads: one thread owns a source and makes every call; no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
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

// A host's own extension record on a video sample whose picture is decoded
// but not shown (no data bytes). The client carries it into the decoded
// picture's record, where the host finds it again.
constexpr uint16_t kExtensionHiddenPicture = 0x7001;
constexpr uint32_t kExtensionHiddenPictureLength = 6;

// The display time of a record: its display time record, or its time.
int64_t DisplayTimeOf(const Stream& record);
// Whether the record carries the hidden-picture record.
bool IsHiddenPicture(const Stream& record);

// Where the chroma samples of a 4:2:0 picture sit, as YUV4MPEG2 names them.
enum class ChromaSiting : uint8_t { kCentre, kLeft, kTopLeft };

struct TrackInfo {
  int index = 0;            // libavformat's stream index, the StreamId number
  uint8_t type = 0;         // kStreamVideo, kStreamAudio, or 0 for a track that is not read
  Guid codecType;           // null when no plug-in codec type matches
  std::string codecName;    // libavcodec's name of the codec
  int32_t width = 0, height = 0;
  int sampleRate = 0, channels = 0;
  bool layoutNotSignalled = false;  // G.711 other than 8000 Hz mono
  int frameRateNum = 0, frameRateDen = 1;  // video: the stream's own picture rate; 0 when unknown
  ChromaSiting chromaSiting = ChromaSiting::kCentre;  // video: as signalled, else the codec's default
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
  // The decoding time of the first sample of the track of that index, in
  // milliseconds without the offset, read ahead from where the source
  // stands without using anything up; INT64_MIN when it has none. Earlier
  // than StartTime when the first pictures are coded before the first
  // shown one (reordered pictures, or those an edit leaves out).
  int64_t FirstDecodingTime(int index);
  // False when the pictures of the video track of that index are reordered
  // (B-frames) but the source gives them no presentation times (H.264 in
  // AVI, raw elementary streams): their records then carry their decoding
  // times as display times, so which pictures lie in a time range is not
  // known before they are decoded. Read ahead as FirstDecodingTime does.
  bool DisplayTimesKnown(int index);
  // The source's first presentation time and its length, in milliseconds
  // (without the offset); 0 when the source does not tell.
  int64_t StartTime() const;
  int64_t Duration() const;
  // Moves the reading position of the track of that index to a key frame
  // whose display time (record time, offset included) is at or before time,
  // or to the track's first key frame when none is; the next record read is
  // that key frame. Demuxers land where their index lets them (in MPEG-TS
  // often after the key frame before the target), so the landing is
  // checked and the seek stepped back until it holds. 127 when the source
  // cannot seek, 1 a read error while checking, 104 for a track that is not
  // read.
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
    // Decoding times, in the track's time base: the last one given, and the
    // packets still waiting for theirs (no stamp yet, none before them).
    bool stamped = false;
    int64_t lastDts = 0;
    int64_t lastDuration = 0;
    std::vector<AVPacket*> unstamped;
    int64_t frameDuration = 0;  // one picture's duration, for packets that state none
    int64_t lastRecordTime = INT64_MIN;  // of the last record made, to keep times rising
    // H.264 and HEVC: the latest parameter set of each kind and id, Annex B
    // with its start code, in the order they are put in front of a slice.
    bool annexB = false;
    bool hevc = false;
    std::map<std::pair<int, int>, std::vector<uint8_t>> parameterSets;
    // Video whose pictures are reordered (the codec's delay, as found when
    // the source was opened).
    bool reorders = false;
    // MPEG-4 video with B-frames: demuxers without presentation times
    // (AVI) stamp the B-frames, which are shown when they are decoded, but
    // not the I and P pictures, each of which is shown when the next one is
    // decoded. From one such picture on, the packets wait here for the
    // next one, whose decoding time is its presentation time.
    bool anchorsShownLate = false;
    std::vector<AVPacket*> awaitingShown;
  };
  int SetUpTrack(const AVStream* stream, TrackInfo* info, TrackState* state);
  // Builds the record of one converted packet; 104 for an AAC frame too
  // long for an ADTS header (dropped).
  int MakeRecord(const TrackInfo& info, TrackState& state, const AVPacket* packet, StreamAllocator& allocator,
                 Stream** out);
  // The next packet of a read track, after its filter, with its decoding
  // time in dts; owned by the caller. 0, 105 the end, 1 a read error.
  int NextPacket(AVPacket** out);
  // The next packet from the demuxer or a filter, before stamping.
  int NextRawPacket(AVPacket* into);
  // The first packet of the track of that index from where the source
  // stands, read ahead and left queued (null when there is none).
  const AVPacket* PeekFirst(int index);
  // Gives the packet a decoding time, or holds it until one is known; the
  // stamped packets go to `ready`.
  void Stamp(int track, AVPacket* p);
  // Stamps whatever is held when nothing more comes (end, seek).
  void StampHeld(TrackState& state);
  // A packet with its decoding time goes to `ready`, or waits for its
  // presentation time (anchorsShownLate).
  void Ready(TrackState& state, AVPacket* p);
  // At the end: the last picture waiting is shown after the last one decoded.
  void ShowAwaited(TrackState& state);
  void DropQueued();
  // Notes the parameter sets of an Annex B payload; true when it holds the
  // kinds a decoder needs to start.
  bool NoteParameterSets(TrackState& state, const uint8_t* data, size_t size);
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
  Guid source;
  std::vector<TrackInfo> tracks;
  std::vector<TrackState> states;
  int pendingTrack = -1;  // track whose filter may hold more output
  std::deque<AVPacket*> ready;  // stamped packets, in reading order
  int selected = -1;      // the one track read, or -1 for all
  bool networkInitialised = false;
};

}  // namespace Tamrel
