// MultiPlayer: the host of tamrel-play for several streams at once: the
// video track of each file (or of one file played as several streams,
// each shifted by a fraction of a picture's duration) streamed as its own
// stream into one search client, whose pictures of all streams come in
// one time order; each delivered picture goes to the sinks (the mosaic).
//
//   MultiPlayer player(allocator);
//   if (player.Open(options) != 0) ... player.Error()
//   Mosaic mosaic(player.Cells()); player.AddSink(&mosaic);
//   player.Play();
//
// Time line: as for the one-stream player, records carry clip time plus a
// common origin (plus the stream's shift); all streams share it, so that
// their pictures interleave by the time they are shown at.
//
// How it plays: one StreamPusher per stream, all pushing through one
// PushOrder, so that the client receives the samples of all streams in
// one time order and never takes one stream's sample before another's
// earlier one has arrived. Every stream's end-of-stream record carries a
// time beyond every sample (forward) or before every sample (backward):
// the client then ends playback only after the last picture of the last
// stream, and a stream that ends earlier stays on its last picture.
// Continuous play forward, key frames backward, and step mode forward or
// backward (the player steps, the client asks every pusher to stream)
// work over all streams at once.
//
// Threads: as PlaybackHost says; Post and GetStatus from any thread too.
// The host's `mutex` also guards this player's own delivery state (marked
// below).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FrameSink.h"
#include "GopIndex.h"
#include "MediaSource.h"
#include "Mosaic.h"
#include "PlaybackHost.h"
#include "PlayOptions.h"
#include "PushOrder.h"
#include "StreamAllocator.h"
#include "StreamPusher.h"

namespace Tamrel {

class MultiPlayer : public PlaybackHost {
 public:
  struct LaneReport {
    std::string label;
    uint64_t delivered = 0;
    uint64_t candidates = 0;
    uint64_t refused = 0;
    int64_t shift = 0;  // ms added to the stream's times
  };
  struct Report {
    uint64_t delivered = 0;    // over all streams
    uint64_t candidates = 0;
    uint64_t dropped = 0;
    uint64_t outOfOrder = 0;   // pictures delivered before an earlier-shown one of another stream (forward)
    uint64_t audioFrames = 0;  // sound frames delivered
    double wallSeconds = 0;
    bool ended = false;
    std::vector<LaneReport> lanes;
  };

  // What a viewer asks for while it plays (the window's keys).
  enum class Command {
    kPause,         // pause or resume; in step mode: play on continuously
    kStepForward,   // step mode: one picture forward
    kStepBackward,  // step mode: one picture backward
    kFaster,        // speed x2, through the slow speeds up to 64
    kSlower,        // speed /2, down to 64 times slower
    kReverse,       // the other direction, from the picture on screen
    kKeyFrames,     // key frames only, or every picture again
    kHome,          // to the first picture
    kEnd,           // to the last picture
    kQuit,
  };
  struct Status {
    int64_t time = -1;  // clip time of the picture on screen; -1: none yet
    int32_t speed = 1;
    uint8_t direction = 1;
    bool paused = false;
    bool stepping = false;  // step mode by the viewer's keys
    bool keyFramesOnly = false;
    bool ended = false;     // the playback reached its end and stays on its last pictures
    uint64_t delivered = 0;
  };

  explicit MultiPlayer(StreamAllocator& allocator);
  ~MultiPlayer() override;

  // Sinks of the sound (with PlayOptions::audio), given each decoded audio
  // frame; serialised with the pictures' sinks, in delivery order.
  void AddAudioSink(FrameSink* sink);

  // Opens every source of options (options.input and options.moreInputs,
  // or options.input options.streams times), 0 or 1 with Error().
  int Open(const PlayOptions& options);
  // Play (PlaybackHost) returns 1 also when a picture a stream shows in
  // the range was lost.

  // Plays as the viewer's commands say until kQuit or Interrupt; a
  // playback that reaches its end stays on its last pictures. Every
  // source is read from the start again for each change that restarts
  // the client (direction, key frames, a jump, step mode). 0, or 1 with
  // Error().
  int PlayInteractive();
  // From any thread.
  void Post(Command command);
  Status GetStatus() const;
  // Called on the control thread after a command has taken effect; what
  // says which ("paused", "speed", ...). Before PlayInteractive.
  void SetStatusListener(std::function<void(const Status&, const std::string& what)> listener) {
    statusListener = std::move(listener);
  }

  Report GetReport() const;
  std::string Describe() const;
  size_t LaneCount() const { return lanes.size(); }
  // The mosaic's cells, one per stream, in lane order.
  std::vector<Mosaic::Cell> Cells() const;
  // Pictures per second of the first stream.
  void FrameRate(int& num, int& den) const;
  int64_t ShiftOf(size_t lane) const;

  // SearchMediaClientObserver
  int OnVideo(SearchMediaClient* client, Stream* frame) override;
  int OnAudio(SearchMediaClient* client, Stream* frame) override;
  void OnStopStreaming(SearchMediaClient* client) override;

 private:
  struct Lane {
    std::string input;  // empty: the built-in clip
    std::string label;
    MediaSource source;
    bool sourceRead = false;  // an earlier playback has read it
    GopIndex index;
    TrackInfo track;
    StreamId id;
    int64_t shift = 0;
    int64_t lower = 0, upper = 0;  // record times of the range
    std::unique_ptr<StreamPusher> pusher;
    StreamPusher::Counts lastCounts;
    uint64_t delivered = 0;  // guarded by the player's mutex
  };
  int OpenLane(Lane& lane, size_t number);
  enum class Ran { kQuit, kRestart, kFailed };
  // One playback of the interactive loop; next is the command that ends it.
  Ran RunSession(bool manual, Command& next);
  bool TakeCommand(Command& command);
  void Tell(const std::string& what);
  // Copies what the control thread set (speed, direction, key frames) to
  // `published`, for the other threads. Control thread.
  void Publish();
  int64_t Position() const;  // record time of the picture on screen, or the session's start
  int Configure() override;
  void Finish() override;
  std::set<StreamId> StreamIds() const override;
  std::vector<Feed> Pictures() const override;
  std::vector<StreamPusher*> Pushers() const override;
  // Every end-of-stream record lies beyond every sample in the direction
  // of play, so none ends playback before another stream's last picture.
  void BeginStreaming(StreamPusher::Mode mode, int64_t from, int64_t to) override;
  std::string ProgressText(int64_t time, uint64_t count, double& fraction) const override;
  int CheckShown() override;

  std::vector<std::unique_ptr<Lane>> lanes;
  // The first file's sound (PlayOptions::audio): its own source and
  // pusher, its records carrying the first stream's StreamId.
  struct Sound {
    MediaSource source;
    TrackInfo track;
    std::unique_ptr<StreamPusher> pusher;
    bool sourceRead = false;
  };
  std::unique_ptr<Sound> sound;
  bool soundActive = false;  // this playback has the sound
  std::vector<FrameSink*> audioSinks;
  std::map<StreamId, size_t> laneOf;
  std::unique_ptr<PushOrder> order;
  bool interactive = false;
  std::function<void(const Status&, const std::string&)> statusListener;

  // Guarded by the host's mutex:
  uint64_t audioFrames = 0;
  uint64_t outOfOrder = 0;
  int64_t lastShown = 0;       // display time of the last picture delivered
  int64_t orderMark = 0;       // the latest (backward: earliest) display time delivered
  bool paused = false;      // OnVideo holds the client's delivering thread
  bool manualStepping = false;
  Status published;         // speed, direction and key frames, as the control thread last set them
  int inFlight = 0;         // OnVideo calls between their pause check and their end
  bool releasing = false;   // the playback is being stopped: nothing is held
  std::deque<Command> commands;
};

}  // namespace Tamrel
