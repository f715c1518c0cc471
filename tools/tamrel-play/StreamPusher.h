// StreamPusher: the thread of a host that streams the video track of a
// MediaSource into a search client, the way the client asks for it.
//
// A job says what to stream:
//   kForward            continuous forward play: from the key frame shown at
//                       or before `from` on, every sample decoded up to
//                       `to` (which codes every picture shown up to it),
//                       then an end-of-stream record.
//   kBackwardKeyFrames  continuous backward play: the key frames shown from
//                       `from` down to `to`, newest first (hidden ones left
//                       out), then an end-of-stream record.
//   kStepForward        step mode: as kForward.
//   kStepBackward       step mode: the groups of pictures from the newest
//                       one coding a picture shown at or before `from` down
//                       to the one whose key frame is shown at or before
//                       `to` (one more when leading pictures of that group
//                       lie in the range: they need the group before), each
//                       whole, newest first and its key frame last; an
//                       end-of-stream record follows.
// `from` and `to` are display times; sample times are decoding times.
// The backward jobs need the track's GopIndex and a source that can seek.
// A job that fails (a read error, a seek the source cannot make) ends with
// the end-of-stream record all the same, so that the client ends the
// playback with what it has; Failure() tells what went wrong.
//
// Buffering: Pause and Resume (the client's OnPauseStreaming and
// OnResumeStreaming) hold and release the thread between two samples;
// neither blocks. A sample the client refuses with 1713 is pushed again
// after the resume; any other refusal gives it back to the allocator.
//
// Threads: the pusher's own thread reads the source and pushes. Begin,
// Halt, Pause, Resume and the getters may be called from any thread, from
// inside client callbacks too; Stop and the destructor from any thread but
// the pusher's (they wait for it). `mutex` guards every member below it;
// the source is touched by the pusher's thread only while the thread runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GopIndex.h"
#include "MediaSource.h"
#include "SearchMediaClient.h"
#include "StreamAllocator.h"

namespace Tamrel {

class StreamPusher {
 public:
  enum class Mode : uint8_t { kForward, kBackwardKeyFrames, kStepForward, kStepBackward };
  struct Job {
    Mode mode = Mode::kForward;
    int64_t from = 0;  // record times; see above
    int64_t to = 0;
    // Time of the end-of-stream record; 0: the time of the last sample
    // pushed. Hosts of several streams put every end after all samples.
    int64_t endTime = 0;
  };
  // Orders the pushes of several pushers (one per stream of one client):
  // Enter is called on the pusher's thread before each record is pushed
  // and may block; false drops the record as if the job had gone. Leave
  // follows every Enter that gave true, once the push is over.
  class Gate {
   public:
    virtual ~Gate() = default;
    virtual bool Enter(int lane, int64_t time, bool end) = 0;
    virtual void Leave(int lane, bool end) = 0;
  };
  struct Counts {
    uint64_t pushed = 0;      // samples the client took
    uint64_t refused = 0;     // samples it refused for good
    uint64_t candidates = 0;  // pictures of the counting range handed to the client
    uint64_t read = 0;        // records read from the source by forward jobs
    uint64_t pauses = 0;      // times the client asked to pause
    bool ended = false;       // the last job told the client where it ends
    bool idle = true;         // no job is being streamed
  };

  // The source must have its track selected and stay open while the pusher
  // lives; index may be null when no backward job is given.
  StreamPusher(SearchMediaClient& client, MediaSource& source, int track, const GopIndex* index,
               StreamAllocator& allocator);
  ~StreamPusher();
  StreamPusher(const StreamPusher&) = delete;
  StreamPusher& operator=(const StreamPusher&) = delete;

  // Pictures shown (not hidden) with display times in [lower, upper] (key
  // frames only when keysOnly) are counted as candidates when pushed. Call
  // before the first job.
  void SetCountRange(int64_t lower, int64_t upper, bool keysOnly);
  // Every push passes gate as the given lane; not owned. Before Start.
  void SetGate(Gate* gate, int lane);
  // The source has been read by an earlier pusher: the first job seeks
  // too. Before Start.
  void SetSourceMoved() { sourceMoved = true; }
  // Every record pushed (the end-of-stream record too) carries id instead
  // of its track's: the sound of a stream played with its pictures in
  // sync shares their StreamId. Before Start.
  void SetStreamId(const StreamId& id) {
    streamIdOverride = id;
    overridesId = true;
  }
  // Starts the thread, idle until a job comes.
  void Start();
  // Replaces what is being streamed by job (a paused pusher is unpaused:
  // a new streaming starts with an empty client).
  void Begin(const Job& job);
  // Stops what is being streamed; the thread stays, idle.
  void Halt();
  void Pause();
  void Resume();
  // Ends the thread; every record it held is given back.
  void Stop();

  Counts GetCounts() const;
  // 0 while nothing failed; else the code of the last failure (1 a read
  // error, 127 the source cannot seek, 104 no index for a backward job) with
  // its words in what.
  int Failure(std::string& what) const;

 private:
  void Run();
  // Each gives false when the job was replaced or the pusher stopped.
  bool RunForward(const Job& job, uint64_t generation);
  bool RunBackwardKeyFrames(const Job& job, uint64_t generation);
  bool RunStepBackward(const Job& job, uint64_t generation);
  // Reads the records of group g (at most limit of them) into out, in
  // decoding order. False on a failure (recorded; out holds nothing).
  bool ReadGroup(int g, size_t limit, std::vector<Stream*>& out);
  enum class Pushed { kTaken, kRefused, kJobGone };
  // Pushes one record, waiting while paused. Refused and gone records are
  // given back.
  Pushed Push(Stream* record, uint64_t generation);
  Pushed PushInOrder(Stream* record, uint64_t generation);  // Push past the gate
  // The end-of-stream record in the job's direction; false when the job went.
  bool PushEnd(uint8_t direction, uint64_t generation);
  void Count(const Stream& record);
  void Fail(int code, const std::string& what);
  bool Live(uint64_t generation);
  void ReleaseAll(std::vector<Stream*>& records);

  SearchMediaClient& client;
  MediaSource& source;
  const int track;
  const GopIndex* const index;
  StreamAllocator& allocator;
  std::thread thread;

  // Pusher thread only.
  bool sourceMoved = false;  // the source has been read or moved since it was opened
  int64_t lastPushedTime = 0;
  int64_t endTime = 0;       // of the job being streamed
  Gate* gate = nullptr;      // set before the thread starts
  StreamId streamIdOverride; // set before the thread starts
  bool overridesId = false;
  int lane = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;
  uint64_t generation = 0;  // rises with every Begin, Halt and Stop
  bool hasJob = false;
  Job job;
  bool paused = false;
  bool stopping = false;
  int64_t countLower = INT64_MIN, countUpper = INT64_MAX;
  bool countKeysOnly = false;
  Counts counts;
  int failure = 0;
  std::string failureText;
};

}  // namespace Tamrel
