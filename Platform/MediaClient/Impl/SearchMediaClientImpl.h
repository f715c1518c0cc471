// SearchMediaClientImpl: the recorded-media playback client behind
// CreateSearchMediaClient.
//
// Threads
//  - Host threads call every interface operation; PushStream may come from
//    several at once, and every operation may also come from inside an
//    observer callback.
//  - 1 to 20 media threads (MediaThread) each own a MultipleStreamMgr that
//    queues, decodes and orders the streams given to that thread. They call
//    OnAudio, OnData, OnResumeStreaming, OnPlaybackEnd, and OnVideo while
//    there is one media thread.
//  - While there are two or more media threads, presentationThread merges
//    their video frames in one time order, paces them and calls OnVideo and
//    OnPlaybackEnd.
//
// Locks (all Cs, recursive)
//  - lock: every member from observer to threadCount. keyWaitLock may be taken
//    inside it (ClearAvSyncStream), nothing else.
//  - presentationLock: pending, presentationMgr, presentationSpeed.
//  - syncLock: syncStreamMgr, avSyncMgr, syncStream; held across the whole A/V
//    feed (observer calls included), so one thread at a time feeds it.
//  - keyWaitLock: keyWaitStreams.
//  - notifyLock: serialises the pause/resume decision, its observer call and
//    the flag update, so the host never sees two pauses or a lost resume. No
//    other lock is taken while it is held except `lock` for short reads.
// A client lock may be held while a stream manager takes its own locks,
// never the reverse. No lock but notifyLock and syncLock is held across an
// observer call; none while waiting for a thread to end.
//
// Ownership
//  - A sample given to PushStream is the client's when the result is 0 and
//    the host's otherwise. Every sample or frame the client is done with goes
//    back through the allocator's Release exactly once.
//  - A MediaThread record owns its stream manager: the manager lives as long
//    as the last reference to the record, so a host thread that looked a
//    record up can always finish its call on the manager.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Cs.h"
#include "CsLocker.h"
#include "Event.h"
#include "SearchMediaClient.h"
#include "Thread.h"
#include "ThreadAnnotations.h"
#include "ThreadHandler.h"

namespace Tamrel {

class AvSyncMgr;
class MultipleStreamMgr;
class PresentationMgr;
class SpeedController;

class SearchMediaClientImpl : public SearchMediaClient, public ThreadHandler {
 public:
  static constexpr uint64_t kMaxThreads = 20;
  static constexpr uint64_t kBufferLimit = 500;
  static constexpr uint64_t kStepBufferLimit = 30;

  SearchMediaClientImpl();
  ~SearchMediaClientImpl() override;

  // MediaClient
  uint8_t GetClientType() override;
  void SetStreamAllocator(StreamAllocator* allocator) override;
  void SetPluginDir(const std::wstring& dir) override;
  void SetDecoderPreferences(const DecoderPreferences& preferences) override;
  void SetOutputFormats(const OutputFormats& formats) override;
  int Initialize(uint64_t threadCount) override;
  int Open() override;
  int IsOpen() override;
  void Close() override;
  int Start() override;
  int IsStarted() override;
  void Stop() override;
  void GetStreamingControl(StreamingControl& control) override;
  int PushStream(Stream* stream) override;
  int ApplyStreamingControl(const StreamingControl& control) override;

  // SearchMediaClient
  void SetObserver(SearchMediaClientObserver* observer) override;
  void Flush() override;
  int SetPlayMode(uint32_t mode) override;
  uint32_t GetPlayMode() override;
  int SetAvSyncStream(const StreamId& id, const int64_t& spanSeconds) override;
  int ClearAvSyncStream() override;
  int GetSpeed(int32_t& speed) override;
  int SetSpeed(const int32_t& speed) override;
  int ResetSpeed() override;
  void GetKeyFramesOnly(int32_t& keyFramesOnly) override;
  void SetKeyFramesOnly(int32_t keyFramesOnly) override;
  int SetStepRange(const int64_t& start, const int64_t& position, const int64_t& end) override;
  int Step(const std::set<StreamId>& streams, const uint8_t& direction) override;
  int64_t GetLastPresentedTime() override;

  // ThreadHandler: the presentation loop on presentationThread, the
  // media-thread loop on every other thread.
  int OnThreadHandlerRun(Thread& thread) override;

  // Diagnostics and tests: the number of media threads, the samples buffered
  // over all of them, and whether the host is asked to pause.
  uint64_t GetThreadCount();
  uint64_t GetBufferedCount();
  int IsStreamingPaused();
  // Frames parked for the presentation thread.
  uint64_t GetPendingCount();

 private:
  struct MediaThread {
    ~MediaThread();
    Thread thread;
    MultipleStreamMgr* streamMgr = nullptr;  // owned; set at creation, destroyed with the record
    Event wakeEvent;                         // manual reset: set when there is work
  };
  using MediaThreadPtr = std::shared_ptr<MediaThread>;

  // A frame parked for the presentation thread. An end marker ends the
  // playback there instead of being shown.
  struct PendingFrame {
    Stream* frame = nullptr;
    bool endMarker = false;
    uint32_t endValue = 0;
  };

  // What one media-thread pass read of the client state.
  struct PassState {
    uint32_t playMode;
    uint64_t threadCount;
    uint8_t direction;
    int64_t beginTime;
    int64_t endTime;
    int64_t stepTarget;
    uint64_t stepEpoch;
    SearchMediaClientObserver* observer;
    StreamAllocator* allocator;
  };

  int SetThreadCount(uint64_t count);
  MultipleStreamMgr* NewStreamMgr() REQUIRES(lock);
  // Moves the streams of leaving media threads to the remaining ones.
  void HandStreamsOn(const std::list<MediaThreadPtr>& removed) REQUIRES(lock);
  // Stops the listed media threads (never the calling one, which is only
  // signalled) and drops the references.
  void StopMediaThreads(std::list<MediaThreadPtr>& list);
  void StartPresentation();
  // Stops the presentation thread and destroys its objects. showRemaining:
  // frames still pending are shown (the client plays on with fewer media
  // threads); otherwise they are given back.
  void StopPresentation(bool showRemaining);
  // Wakes media threads waiting for a pending slot.
  void NotePendingTaken();
  // Waits (bounded) until the presentation thread has shown what is pending.
  void DrainPresentation();
  // Gives every pending frame back and empties pending.
  void ReleasePending() REQUIRES(presentationLock);
  void Release(Stream* stream);
  StreamAllocator* GetAllocator();
  SearchMediaClientObserver* GetObserver();

  bool IsStreamWanted(uint8_t type, const StreamId& id) REQUIRES(lock);
  // A frame may still be handed to the host: its stream is wanted and it was
  // made for the current direction (the host may have changed both while the
  // frame was being decoded).
  bool IsDeliverable(const Stream* frame);

  void RunMediaThread(Thread& thread);
  // One pass of the media-thread loop; false when the loop must end.
  bool MediaPass(Thread& thread, const MediaThreadPtr& self, StreamId& lastSyncStream);
  // Ends the playback for this media thread with the given end sample.
  void EndPlayback(const MediaThreadPtr& self, Stream* sample, const PassState& state, bool several);
  // Hands a video frame on: parks it for the presentation thread or, with one
  // media thread, paces and delivers it. Takes the frame over.
  // Shows a decoded picture when its time lies inside the range (or at the
  // step target); otherwise gives it back.
  void PresentPicture(Thread& thread, const MediaThreadPtr& self, Stream* frame, const PassState& state,
                      bool several);
  void DeliverVideo(Thread& thread, const MediaThreadPtr& self, Stream* frame, const PassState& state,
                    bool several);
  // Parks a frame in pending; false (frame not taken) when the thread was
  // asked to stop while waiting for the stream's previous frame to go.
  bool ParkPending(Thread& thread, Stream* frame, bool endMarker, uint32_t endValue);
  // Feeds a frame or sample of the A/V stream; non-zero when not taken.
  int FeedAvSync(Thread& thread, Stream* frame);
  void DeliverAvSyncBatch(Thread& thread, class AvSyncObject* batch) REQUIRES(syncLock);
  // Waits up to ms milliseconds, cut short when the thread is asked to stop.
  static void PacingWait(Thread& thread, int32_t ms);

  void RunPresentation(Thread& thread);

  void OnPauseBuffering();
  void OnResumeBuffering(int forced);
  bool AllEnded();

  SearchMediaClientObserver* observer GUARDED_BY(lock) = nullptr;
  StreamAllocator* allocator GUARDED_BY(lock) = nullptr;
  int32_t opened GUARDED_BY(lock) = 0;
  int32_t started GUARDED_BY(lock) = 0;
  int32_t streamingPaused GUARDED_BY(lock) = 0;
  uint32_t playMode GUARDED_BY(lock) = kContinuous;
  uint64_t savedThreadCount GUARDED_BY(lock) = 0;
  StreamingControl control GUARDED_BY(lock);
  uint64_t bufferLimit GUARDED_BY(lock) = kBufferLimit;
  int32_t speed GUARDED_BY(lock) = 1;
  int32_t keyFramesOnly GUARDED_BY(lock) = 0;
  int32_t stepReset GUARDED_BY(lock) = 1;
  int64_t stepTarget GUARDED_BY(lock) = 0;
  int64_t rangeStart GUARDED_BY(lock) = 0;
  int64_t rangeEnd GUARDED_BY(lock) = 0;
  uint64_t stepCount GUARDED_BY(lock) = 0;
  // Counts step restarts (SetStepRange, a Step that restarts streaming), so
  // that a frame taken before one does not use up a step owed after it.
  uint64_t stepEpoch GUARDED_BY(lock) = 0;
  int64_t lastPushedTime GUARDED_BY(lock) = 0;
  int64_t lastPresentedTime GUARDED_BY(lock) = 0;
  std::wstring pluginDir GUARDED_BY(lock);
  DecoderPreferences decoderPreferences GUARDED_BY(lock);
  OutputFormats outputFormats GUARDED_BY(lock);
  std::list<MediaThreadPtr> threads GUARDED_BY(lock);
  // Media threads that ended the playback and left `threads`: they still
  // give back what their queues hold on their way out, so Stop (and the
  // destructor) waits for them. One that has ended is dropped when the
  // next one retires.
  std::list<MediaThreadPtr> retiredThreads GUARDED_BY(lock);
  std::map<StreamId, MediaThreadPtr> streamThreads GUARDED_BY(lock);
  uint64_t threadCount GUARDED_BY(lock) = 0;
  Cs lock ACQUIRED_BEFORE(keyWaitLock);

  Thread presentationThread;
  Event presentationEvent;  // created at construction, lives as long as the client
  std::map<StreamId, PendingFrame> pending GUARDED_BY(presentationLock);
  PresentationMgr* presentationMgr GUARDED_BY(presentationLock) = nullptr;
  SpeedController* presentationSpeed GUARDED_BY(presentationLock) = nullptr;
  Event pacingEvent;  // set by Stop and Flush to cut a pacing wait short
  Cs presentationLock;
  // Counts frames taken out of pending; media threads waiting for their
  // stream's slot sleep on slotFreed until it moves.
  std::atomic<uint64_t> pendingTaken{0};
  std::mutex slotMutex;
  std::condition_variable slotFreed;
  // Serialises starting and stopping the presentation thread.
  Cs presentationControlLock;

  MultipleStreamMgr* syncStreamMgr GUARDED_BY(syncLock) = nullptr;
  AvSyncMgr* avSyncMgr GUARDED_BY(syncLock) = nullptr;
  StreamId syncStream GUARDED_BY(syncLock);
  Cs syncLock;

  Cs keyWaitLock;
  std::set<StreamId> keyWaitStreams GUARDED_BY(keyWaitLock);

  Cs notifyLock;
};

}  // namespace Tamrel
