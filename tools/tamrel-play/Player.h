// Player: the host of tamrel-play. Opens a source, drives a search client
// over it as PlayOptions say and hands every delivered frame to its sinks.
//
//   Player player(allocator);
//   player.AddSink(&sheet);
//   if (player.Open(options) != 0 || player.Play() != 0) ... player.Error()
//
// Time line: records carry the clip's time plus Origin() milliseconds (clip
// time 0 is the source's first presentation time), because the client
// plays only times above 0: kTimeOrigin, and more when pictures are coded
// that long before the first one shown (an edit that leaves out most of a
// group), so that every sample time is still above 0. The range of PlayOptions (begin, end) is in clip
// time; Report times are clip times.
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
// Threads: Open, Play and the getters on one control thread; Interrupt from
// any thread (a signal watcher). The observer callbacks come from the
// client's threads: they count, hand frames to the sinks (serialised by
// `sinkMutex`) and never block on the control thread. `mutex` guards the
// delivery state below it; `changed` wakes the control thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FrameSink.h"
#include "GopIndex.h"
#include "MediaSource.h"
#include "PlayOptions.h"
#include "ProgressBar.h"
#include "SearchMediaClient.h"
#include "StreamAllocator.h"
#include "StreamPusher.h"

namespace Tamrel {

class Player : public SearchMediaClientObserver {
 public:
  static constexpr int64_t kTimeOrigin = 1000;
  // Longest wait for the client to answer a Step or to make progress.
  static constexpr std::chrono::seconds kStallLimit{60};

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
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Sinks get every delivered frame in the range, in delivery order; not
  // owned. Before Play.
  void AddSink(FrameSink* sink);
  // Drawn by the control thread while Play runs; may be null.
  void SetProgressBar(ProgressBar* bar) { progress = bar; }

  // Opens the source (options.input, or the embedded clip when empty),
  // chooses its first video track, checks the plug-in directory and, for
  // backward play, reads the index of its pictures. 0, or 1 with Error().
  int Open(const PlayOptions& options);
  // Plays it. 0 when playback ran to its end and showed every picture the
  // file shows in the range; 1 with Error() when it could not start, broke
  // off or lost a picture (the error says how many and, as far as known,
  // why). Warning() holds what else went wrong on the way (a read error of
  // the index), also when the result is 0.
  int Play();

  const std::string& Error() const { return error; }
  const std::string& Warning() const { return warning; }
  Report GetReport() const;
  // One line saying what is played: source, codec, size, rate, length.
  std::string Describe() const;
  const TrackInfo& Track() const { return track; }
  const std::string& PluginDir() const { return pluginDir; }
  const GopIndex& Index() const { return index; }
  // The record time of clip time 0; set by Open.
  int64_t Origin() const { return origin; }

  // Ends the playback soon, from any thread; Play then returns 0 with what
  // was delivered.
  void Interrupt();

  // SearchMediaClientObserver
  int OnVideo(SearchMediaClient* client, Stream* frame) override;
  int OnAudio(SearchMediaClient* client, Stream* frame) override;
  void OnData(SearchMediaClient* client, Stream* sample) override;
  void OnPlaybackEnd(SearchMediaClient* client, const uint8_t& tag, uint32_t endValue) override;
  void OnStartStreaming(SearchMediaClient* client, const int64_t& from, const int64_t& to) override;
  void OnStopStreaming(SearchMediaClient* client) override;
  void OnResumeStreaming(SearchMediaClient* client) override;
  void OnPauseStreaming(SearchMediaClient* client) override;

 private:
  int OpenSource(MediaSource& source, const std::string& what);
  int Configure();       // creates and sets up the client
  int PlayContinuous();
  int PlayStepped();
  // Stops the pusher and the client, gives everything back; touches
  // neither the sinks nor the progress bar (the destructor calls it too).
  void Finish();
  double Fraction(int64_t time) const;
  void ShowProgress(bool force);
  // Wait until pred holds, Interrupt is called or the deadline passes;
  // true when pred holds.
  template <typename Pred>
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, Pred pred);

  StreamAllocator& allocator;
  std::vector<FrameSink*> sinks;
  ProgressBar* progress = nullptr;
  PlayOptions options;
  MediaSource source;
  GopIndex index;
  TrackInfo track;
  StreamId streamId;
  std::string label;     // the source as shown to the user
  std::string pluginDir;
  bool opened = false;
  bool stepMode = false;
  int64_t origin = kTimeOrigin;
  int64_t lower = 0, upper = 0;     // record times of the range
  int64_t spanStart = 0, spanEnd = 0;  // of the progress bar, in the direction of play; equal: unknown
  SearchMediaClient* client = nullptr;
  std::unique_ptr<StreamPusher> pusher;
  StreamPusher::Counts lastCounts;  // the pusher's counts once it is gone
  std::string error;
  std::string warning;
  std::chrono::steady_clock::time_point started;
  double wallSeconds = 0;

  std::mutex sinkMutex;
  std::string sinkError;  // guarded by sinkMutex

  mutable std::mutex mutex;
  std::condition_variable changed;
  uint64_t answers = 0;         // every OnVideo, in range or not
  uint64_t delivered = 0;
  int64_t firstTime = -1, lastTime = -1;  // record times
  int64_t lastAnswerTime = 0;   // record time of the last OnVideo
  bool ended = false;
  bool outOfRange = false;      // step mode went past the range
  bool sinkFailed = false;
  std::atomic<bool> interrupted{false};
};

}  // namespace Tamrel
