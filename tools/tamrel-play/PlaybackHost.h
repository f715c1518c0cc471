// PlaybackHost: what the hosts of tamrel-play share, whether they play one
// stream (Player) or several in one time order (MultiPlayer): the search
// client's creation and start, the observer callbacks that relay the
// client's streaming requests to the pushers, the hand-over of delivered
// frames to the sinks, and the control thread's loops of continuous and
// step-mode play with their stall limits.
//
// A host derives from it, opens its sources (setting `options`, the range
// `lower`..`upper`, `opened`) and says, through the hooks below, which
// streams and pushers it has, how it configures the client, how it shows
// its progress and what counts as a complete playback.
//
// Time line: records carry clip time plus Origin() milliseconds (clip time
// 0 is a source's first presentation time), because the client plays only
// times above 0: kTimeOrigin, and more when pictures are coded that long
// before the first one shown, so that every sample time is still above 0.
//
// Threads: Open, Play and the getters on one control thread; Interrupt from
// any thread (a signal watcher). The observer callbacks come from the
// client's threads: they count, hand frames to the sinks (serialised by
// `sinkMutex`) and never block on the control thread. `mutex` guards the
// delivery state below it; `changed` wakes the control thread. The members
// above the mutexes are the control thread's; the client's threads read
// them only while a playback runs, when the control thread leaves them be.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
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

class PlaybackHost : public SearchMediaClientObserver {
 public:
  static constexpr int64_t kTimeOrigin = 1000;
  // Longest wait for the client to answer a Step or to make progress.
  static constexpr std::chrono::seconds kStallLimit{60};
  static constexpr int64_t kAvSpanSeconds = 1;  // look-ahead of the stream played with its sound

  explicit PlaybackHost(StreamAllocator& allocator);
  // A derived host calls its Finish in its own destructor: the client must
  // be gone before the host's parts are.
  virtual ~PlaybackHost() = default;
  PlaybackHost(const PlaybackHost&) = delete;
  PlaybackHost& operator=(const PlaybackHost&) = delete;

  // Sinks get every delivered picture in the range, in delivery order; not
  // owned. Before Play.
  void AddSink(FrameSink* sink);
  // Drawn by the control thread while Play runs; may be null.
  void SetProgressBar(ProgressBar* bar) { progress = bar; }

  // Plays what Open opened, continuously or step by step as the options
  // say. 0 when playback ran to its end and the host's check of what was
  // shown passed (see CheckShown); 1 with Error() when it could not start,
  // broke off, a sink or a pusher failed, or the check failed. Warning()
  // holds what else went wrong on the way, also when the result is 0.
  int Play();
  // Ends the playback soon, from any thread; Play then returns 0 with what
  // was delivered.
  void Interrupt();

  const std::string& Error() const { return error; }
  const std::string& Warning() const { return warning; }
  // The record time of clip time 0; set by Open.
  int64_t Origin() const { return origin; }

  // SearchMediaClientObserver. OnVideo is the host's own.
  int OnAudio(SearchMediaClient* client, Stream* frame) override;
  void OnData(SearchMediaClient* client, Stream* sample) override;
  void OnPlaybackEnd(SearchMediaClient* client, const uint8_t& tag, uint32_t endValue) override;
  void OnStartStreaming(SearchMediaClient* client, const int64_t& from, const int64_t& to) override;
  void OnStopStreaming(SearchMediaClient* client) override;
  void OnResumeStreaming(SearchMediaClient* client) override;
  void OnPauseStreaming(SearchMediaClient* client) override;

 protected:
  static constexpr int64_t kFar = INT64_MAX / 4;  // a record time past any clip

  // A pusher of pictures and the stream it is named by in messages.
  struct Feed {
    StreamPusher* pusher;
    const std::string* label;
  };

  // "1.23 s".
  static std::string Seconds(int64_t ms);
  // Opens input, or the built-in clip when input is empty.
  static int OpenInput(MediaSource& source, const std::string& input, const Guid& guid);
  // The first video track of source the plug-in decodes; null with the
  // reason in `error` (no video track, or only ones of other codecs).
  static const TrackInfo* ChooseVideoTrack(const MediaSource& source, const std::string& label,
                                           std::string& error);
  // The record time of clip time 0 that keeps every sample time of track
  // (pictures coded before the first one shown too) above 0.
  static int64_t OriginFor(MediaSource& source, int track);

  // Open's common start: refuses a second Open, takes the options and
  // finds the plug-in directory. 0, or 1 with `error`.
  int BeginOpen(const PlayOptions& given);
  // Reads the groups of pictures of input's track (at offset) into index,
  // from a reader of its own, for backward play; narrows lower..upper to
  // the pictures shown. A read error part-way is a warning: what comes
  // before it is played. 0, or 1 with `error`.
  int BuildIndex(const std::string& input, const Guid& guid, const std::string& label, int track, int64_t offset,
                 GopIndex& index, int64_t& lower, int64_t& upper);

  // Creates the client and gives it the allocator, this observer, the
  // plug-in directory and the picture format. 0, or 1 with `error`.
  int CreateClient();
  // Sets the created client up to play StreamIds() as the options say,
  // from sessionFrom (0: the range's start) in the direction of play, with
  // avSync (may be null) as the stream played with its sound, and starts
  // it. 0, or 1 with `error`.
  int StartClient(const StreamId* avSync);

  // Hands frame to sinks in order, serialised with every other delivery;
  // false (the reason kept for Play) when one of them refused it.
  bool PutToSinks(const std::vector<FrameSink*>& to, const Stream& frame);
  // An OnVideo's answer: hands the picture to the sinks when deliver, then,
  // under `mutex`, counts it, calls note(shown) for the host's own state
  // and wakes the control thread.
  template <typename Note>
  void Answer(const Stream& frame, bool deliver, Note note) {
    const bool shown = deliver && PutToSinks(sinks, frame);
    std::lock_guard<std::mutex> hold(mutex);
    ++answers;
    lastAnswerTime = frame.time;
    if (deliver && !shown) sinkFailed = true;
    if (shown) ++delivered;
    note(shown);
    changed.notify_all();
  }

  // Waits until pred holds, Interrupt is called or the deadline passes;
  // true when pred holds. pred runs under `mutex`.
  template <typename Pred>
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, Pred pred) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_until(hold, deadline, [&] { return pred() || interrupted.load(); }) && pred();
  }

  // The host's parts, called on the control thread (BeginStreaming and
  // Pushers from the client's threads too, while a playback runs).
  // Creates and starts the client and the pushers for one playback.
  virtual int Configure() = 0;
  // Stops the pushers and the client and gives everything back; touches
  // neither the sinks nor the progress bar. Also from the destructor.
  virtual void Finish() = 0;
  // The video streams played.
  virtual std::set<StreamId> StreamIds() const = 0;
  // The pushers of pictures, one a stream; empty once Finish ran.
  virtual std::vector<Feed> Pictures() const = 0;
  // Every pusher: the pictures' and any other (the sound's).
  virtual std::vector<StreamPusher*> Pushers() const;
  // Hands every pusher a job of mode from `from` to `to` (0: the end of
  // its stream's range in that direction).
  virtual void BeginStreaming(StreamPusher::Mode mode, int64_t from, int64_t to) = 0;
  // What the progress bar says of the picture at record time `time` (0:
  // none yet) with `count` delivered; fraction: of the way done, -1 unknown.
  virtual std::string ProgressText(int64_t time, uint64_t count, double& fraction) const = 0;
  // After a playback that ran to its end: 0 when what was shown is what
  // should have been, else 1 with `error` saying what is missing and why.
  virtual int CheckShown() = 0;

  void ShowProgress(bool force);
  int PlayContinuous();
  int PlayStepped();

  StreamAllocator& allocator;
  std::vector<FrameSink*> sinks;
  ProgressBar* progress = nullptr;
  PlayOptions options;
  std::string pluginDir;
  bool opened = false;
  bool stepMode = false;
  uint8_t stepDirection = kForward;  // of the steps, and of the streaming the client asks for in step mode
  int64_t origin = kTimeOrigin;
  int64_t lower = 0, upper = 0;  // record times of the range, over all streams
  int64_t sessionFrom = 0;       // where this playback starts (record time); 0: the range's start
  SearchMediaClient* client = nullptr;
  std::string error;
  std::string warning;
  std::chrono::steady_clock::time_point started;
  double wallSeconds = 0;

  std::mutex sinkMutex;
  std::string sinkError;  // guarded by sinkMutex

  mutable std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex:
  uint64_t answers = 0;        // every OnVideo, in range or not
  uint64_t delivered = 0;      // pictures handed to the sinks
  int64_t lastAnswerTime = 0;  // record time of the last OnVideo
  bool ended = false;          // the client reported the end of playback
  bool outOfRange = false;     // step mode went past the range
  bool sinkFailed = false;
  std::atomic<bool> interrupted{false};
};

}  // namespace Tamrel
