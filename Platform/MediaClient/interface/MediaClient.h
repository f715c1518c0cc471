// MediaClient: the interface shared by the search and the preview client.
//
// The order of the virtual operations is fixed: hosts call through it. Every
// operation may be called from any host thread; a client serialises them
// itself. Operations report failure through ResultCode values and never throw.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <string>

#include "Guid.h"
#include "Stream.h"
#include "StreamAllocator.h"
#include "StreamId.h"
#include "TamrelExport.h"

namespace Tamrel {

class TAMREL_API MediaClient {
 public:
  // What the host wants played. A plain value, copied whole.
  struct StreamingControl {
    uint8_t direction = kForward;     // 1 forward, 2 backward
    int32_t allVideo = 0;             // non-zero: every video and data stream is wanted
    int32_t allAudio = 0;             // non-zero: every audio stream is wanted
    std::set<StreamId> videoStreams;  // wanted video (type 1) and data (type 3) streams
    std::set<StreamId> audioStreams;  // wanted audio (type 2) streams
    int64_t beginTime = 0;            // first sample time to deliver, in the direction of play
    int64_t endTime = 0;              // sample time beyond which playback ends
  };

  using DecoderPreferences = std::map<Guid, std::list<Guid>>;
  using OutputFormats = std::deque<uint32_t>;

  virtual ~MediaClient();

  // 2 for the search client, 4 for the preview client.
  virtual uint8_t GetClientType() = 0;
  virtual void SetStreamAllocator(StreamAllocator* allocator) = 0;
  // Directory of codec plug-in modules; only regular files there are loaded.
  virtual void SetPluginDir(const std::wstring& dir) = 0;
  // Codec type -> plug-in classes to try first, in order.
  virtual void SetDecoderPreferences(const DecoderPreferences& preferences) = 0;
  // Decoded picture formats (PixelFormat codes) in order of preference.
  virtual void SetOutputFormats(const OutputFormats& formats) = 0;
  virtual int Initialize(uint64_t threadCount) = 0;
  virtual int Open() = 0;
  virtual int IsOpen() = 0;
  virtual void Close() = 0;
  virtual int Start() = 0;
  virtual int IsStarted() = 0;
  virtual void Stop() = 0;
  virtual void GetStreamingControl(StreamingControl& control) = 0;
  // A result of 0 makes the sample the client's; any other leaves it the host's.
  virtual int PushStream(Stream* stream) = 0;
  virtual int ApplyStreamingControl(const StreamingControl& control) = 0;

  uint64_t GetMediaId() const { return mediaId; }
  int SetStreamingControl(const StreamingControl& control) { return ApplyStreamingControl(control); }

 protected:
  MediaClient();
  MediaClient(const MediaClient&) = default;
  MediaClient& operator=(const MediaClient&) = default;

  // The streams of current that are not in next. output may be current.
  static void GetStopStreams(const std::set<StreamId>& current, const std::set<StreamId>& next,
                             std::set<StreamId>& output);
  // The streams of next that are not in current. output may be next.
  static void GetStartStreams(const std::set<StreamId>& current, const std::set<StreamId>& next,
                              std::set<StreamId>& output);

 private:
  uint64_t mediaId;
};

}  // namespace Tamrel
