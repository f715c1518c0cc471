// Player: the host of tamrel-play for one stream. Opens a source, drives a
// search client over it as PlayOptions say and hands every delivered frame
// to its sinks.
//
//   Player player(allocator);
//   player.AddSink(&sheet);
//   if (player.Open(options) != 0 || player.Play() != 0) ... player.Error()
//
// Time line: records carry clip time plus Origin() (see PlaybackHost).
// The range of PlayOptions (begin, end) is in clip time; Report times are
// clip times.
//
// How it plays:
//   continuous forward    the client paces at the speed; a StreamPusher
//                         streams from the key frame at or before begin and
//                         the playback ends at the first sample past end or
//                         at the end of the source (OnPlaybackEnd);
//   continuous backward   (--key-frames-only) the key frames from end down
//                         to begin, newest first;
//   step mode             (--step, or backward play of every picture) the
//                         client delivers one frame per Step; the player
//                         calls Step once per frame, spacing them at the
//                         speed itself, and the client asks for the
//                         streaming (OnStartStreaming) that the pusher then
//                         does: forward from begin, or backward a group of
//                         pictures at a time, newest first, key frame last.
//
// Threads: as PlaybackHost says; firstTime and lastTime are guarded by its
// mutex, with the rest of the delivery state.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "GopIndex.h"
#include "MediaSource.h"
#include "PlaybackHost.h"
#include "PlayOptions.h"
#include "StreamAllocator.h"
#include "StreamPusher.h"

namespace Tamrel {

class Player : public PlaybackHost {
 public:
  struct Report {
    uint64_t delivered = 0;   // pictures of the range shown (handed to the sinks)
    uint64_t dropped = 0;     // pictures of the range pushed but never shown: missing
    uint64_t candidates = 0;  // pictures the file shows in the range, as pushed
    uint64_t refused = 0;     // samples the client refused
    uint64_t read = 0;        // pictures read from the source
    uint64_t pauses = 0;      // times the client asked the host to pause
    double wallSeconds = 0;
    int64_t firstTime = -1;   // clip times of the first and last frame delivered
    int64_t lastTime = -1;
    bool ended = false;       // the client reported the end of playback
  };

  explicit Player(StreamAllocator& allocator);
  ~Player() override;

  // Opens the source (options.input, or the embedded clip when empty),
  // chooses its first video track, checks the plug-in directory and, for
  // backward play, reads the index of its pictures. 0, or 1 with Error().
  int Open(const PlayOptions& options);
  // Play (PlaybackHost) returns 1 also when a picture the file shows in the
  // range was lost: the error says how many and, as far as known, why; and
  // when a container that counts its pictures had fewer to read.

  Report GetReport() const;
  // One line saying what is played: source, codec, size, rate, length.
  std::string Describe() const;
  const TrackInfo& Track() const { return track; }
  const std::string& PluginDir() const { return pluginDir; }
  const GopIndex& Index() const { return index; }

  int OnVideo(SearchMediaClient* client, Stream* frame) override;

 private:
  int Configure() override;
  void Finish() override;
  std::set<StreamId> StreamIds() const override { return {streamId}; }
  std::vector<Feed> Pictures() const override;
  void BeginStreaming(StreamPusher::Mode mode, int64_t from, int64_t to) override;
  std::string ProgressText(int64_t time, uint64_t count, double& fraction) const override;
  int CheckShown() override;

  MediaSource source;
  GopIndex index;
  TrackInfo track;
  StreamId streamId;
  std::string label;     // the source as shown to the user
  int64_t spanStart = 0, spanEnd = 0;  // of the progress bar, in the direction of play; equal: unknown
  std::unique_ptr<StreamPusher> pusher;
  StreamPusher::Counts lastCounts;  // the pusher's counts once it is gone
  // Guarded by the host's mutex:
  int64_t firstTime = -1, lastTime = -1;  // record times
};

}  // namespace Tamrel
