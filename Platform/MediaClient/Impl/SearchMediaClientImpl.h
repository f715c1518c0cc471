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
//  - While there are two or more media threads, a presentation thread merges
//    their video frames in one time order, paces them and calls OnVideo and
//    OnPlaybackEnd. When the count drops below two it shows what was parked
//    for it and then closes; the remaining media thread delivers from then on.
//  - A thread told to end from inside one of its own callbacks (Stop, or
//    Initialize lowering the count) cannot be waited for there: it is kept
//    as retired, and the next Stop and the destructor wait for it. No thread
//    the client started outlives it.
//
// Locks (Cs, recursive, except the slot mutexes), each held for short steps only
//  - lock: every member from observer to threadCount. A media thread reads
//    the part its passes need (PassState) under it, and then, for as long
//    as controlEpoch has not moved, starts its next passes from that
//    reading without it: every writer of that part moves the epoch in the
//    hold that makes the change (MovePassEpoch).
//  - presentationLock (held by the Presentation member): pending,
//    presentationMgr, presentationSpeed and the presentation thread's state.
//  - syncLock: syncStreamMgr, avSyncMgr, syncStream. The A/V feed takes what
//    a slice needs under it and delivers and paces outside it.
//  - keyWaitLock: keyWaitStreams.
//  - SlotWaiter::slotMutex, one a media thread (MediaThread::slot): its slot
//    wait while it parks a frame.
// Which lock is taken inside which (declared on the members, so the compiler
// rejects the reverse where it can see both):
//    presentationLock -> lock -> keyWaitLock
//    presentationLock -> a media thread's slotMutex
// presentationLock is taken first because the presentation thread reads the
// media threads' state (under lock, through the PresentationOwner calls)
// while it decides on a pending frame. `lock` names it through
// presentation.Lock(), so this class cannot take it inside `lock`; inside
// Presentation the owner's calls are virtual, and the nesting is stated on
// PresentationOwner.
// syncLock is taken alone. A client lock may be held while a stream manager
// (or an Event or Thread) takes its own locks, never the reverse. No client
// lock is held across an observer call, a pacing wait, the slot wait or a
// wait for a thread to end, so every client operation called from any
// callback returns promptly. The host's allocator is called with a client
// lock held where a record is given back on a short step (Release under
// presentationLock, a refused sample under keyWaitLock): Release must not
// call back into the client.
//
// Each private function says, in the last line of its comment, what it asks
// of its caller and does: `needs` the locks the caller holds (REQUIRES),
// `takes` the locks it takes itself (EXCLUDES for the client's own), `waits`
// what it may block on, and `host` which host code it calls (observer,
// allocator, codec plug-ins, the log sink).
//
// Pause and resume notices are made one at a time without a lock held: the
// thread that makes one marks it busy (noticeBusy), and a request that meets
// a busy notice is noted (pauseAsked, resumeAsked) and settled by that
// thread once its call returns, so a notice is never doubled, never made
// out of order, and a resume is never lost.
//
// Ownership
//  - A sample given to PushStream is the client's when the result is 0 and
//    the host's otherwise. Every sample or frame the client is done with goes
//    back through the allocator's Release exactly once.
//  - Inside a media-thread pass and the A/V feed, a record the client holds
//    is an OwnedStream, made where the record comes out of a manager: it
//    goes back when the handle goes, and release() marks the one place it
//    leaves (an observer that keeps it, the presentation taking a parked
//    frame, the A/V manager taking a sample). Handles live outside every
//    client lock scope, so the allocator is met where it always was.
//  - A MediaThread record owns its stream manager: the manager lives as long
//    as the last reference to the record, so a host thread that looked a
//    record up can always finish its call on the manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BusyLook.h"
#include "Cs.h"
#include "CsLocker.h"
#include "Event.h"
#include "OwnedStream.h"
#include "Presentation.h"
#include "PresentationOwner.h"
#include "SampleRouter.h"
#include "SearchMediaClient.h"
#include "SlotWaiter.h"
#include "Thread.h"
#include "ThreadAnnotations.h"
#include "ThreadHandler.h"

namespace Tamrel {

class AvSyncMgr;
class AvSyncObject;
class MultipleStreamMgr;

class SearchMediaClientImpl : public SearchMediaClient, public ThreadHandler, private PresentationOwner {
 public:
  static constexpr uint64_t kMaxThreads = 20;
  static constexpr uint64_t kBufferLimit = 500;
  static constexpr uint64_t kStepBufferLimit = 30;
  // Past this many times the buffer limit (or one buffer limit past what
  // was buffered when the host was asked to pause, when that is more),
  // PushStream refuses samples (1713) from a host that went on pushing
  // after it was asked to pause, so that memory stays bounded whatever the
  // host does. A host that pauses when asked never meets it.
  static constexpr uint64_t kHardCapFactor = 2;
  // A frame handed out at most this late (ms) keeps the pacing schedule: a
  // wake-up that came a little late, or the frames of several streams due at
  // the same time going out one after the other, must not shift every frame
  // behind them. A frame later than this (a stall, a jump) starts a new
  // schedule. Half a frame at 25 frames a second, far above the slack of a
  // timed wait.
  static constexpr int32_t kPacingLateToleranceMs = 20;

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
  uint64_t GetThreadCount() override;
  uint64_t GetBufferedCount();
  int IsStreamingPaused();
  // Frames parked for the presentation thread.
  uint64_t GetPendingCount();
  // Tests: called on a pushing thread that found the buffer full, before it
  // claims the pause notice. That is the window in which the media threads
  // may drain the buffer and go to sleep before the pause flag is set; a
  // test holds the pusher there to force that order.
  void SetFullBufferSeamForTesting(std::function<void()> seam);

 private:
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
    // Read in the same hold, so that a pass need not take `lock` again for
    // every sample to learn what the host wants: every stream of a class
    // wanted (then no lookup is needed), key frames only, and controlEpoch
    // as it was (while it has not moved, nothing above has changed: a frame
    // is still deliverable without a look under `lock`, and the next pass
    // may start from this reading).
    bool allVideo;
    bool allAudio;
    bool keyFramesOnly;
    uint64_t controlEpoch;
  };

  // Laid out in three groups, each starting a cache line of its own: what
  // the host's push reads for every sample (the manager, the event, the
  // flags), the slot (whose next time the push lowers), and what the thread
  // writes for every pass. A write of one side then never takes away a line
  // the other side reads for every sample, and the record's reference
  // count, which every push moves, stays off all three.
  struct alignas(64) MediaThread {
    ~MediaThread();
    Thread thread;
    std::unique_ptr<MultipleStreamMgr> streamMgr;  // set at creation, destroyed with the record
    Event wakeEvent;                         // manual reset: set when there is work
    // wakeEvent's handle, taken when the record is made (before the thread
    // starts) and never changed: the push path and the thread set and reset
    // the event through it.
    EventHandle wake;
    // Set once a lower thread count let the thread go: it still hands over
    // the frame it holds, and it does so before the threads that stay.
    std::atomic<bool> leaving{false};
    // Set by the thread when its loop has ended; a leaving thread that has
    // set it holds no frame any more.
    std::atomic<bool> loopDone{false};
    // Set when the thread's decoders may hold pictures back (it decoded
    // video, showed a picture a group owed, or adopted streams); cleared by
    // a pass that finds nothing to take out once the decoders are drained.
    // Written by the thread (and by a thread count change under `lock`);
    // read by the presentation thread: the end of a range waits for it.
    std::atomic<bool> holdsPictures{false};
    // Set by Stop before it empties the manager. A host thread that chose
    // this thread before the stop may still get a sample into the manager
    // after that; it reads the flag once its push is in and, when set,
    // empties the manager itself, so the sample is given back at once
    // rather than kept by a stopped thread until the client goes.
    std::atomic<bool> stopped{false};
    // Waiting for a pending slot. The presentation thread wakes it when it
    // takes the frame out of the slot the thread waits for; stopping, a
    // thread count change, a flush and a leaving thread's end wake every
    // thread.
    alignas(64) SlotWaiter slot;
    // Non-zero while the thread makes a pass (it may hold a sample taken
    // out of its queues). Written by the thread only; read by the
    // presentation thread to tell whether every in-range frame is shown.
    alignas(64) std::atomic<int> inPass{0};
    // With one media thread, the pictures it took out of its decoders and
    // holds back so that the streams it serves come out in one time order
    // (a decoder hands out a picture older than the sample just taken when
    // it holds pictures back; backward, a stream whose pictures are shown
    // later after their samples' times than another's): a heap, the one
    // shown first in reorderedDirection first. Touched by the thread only;
    // what is left when its loop ends goes back to the host.
    std::vector<OwnedStream> reordered;
    // With one media thread showing unencoded video: samples taken out of
    // the queues in one hold (MultipleStreamMgr::PopRawAhead) and handed on
    // one a pass, the manager's clear count read in that hold (a flush
    // since makes them unwanted), and whether that take was small (the next
    // lets a little more gather first). Touched by the thread only; what is
    // left when its loop ends goes back to the host.
    std::deque<OwnedStream> ahead;
    uint64_t aheadClears = 0;
    bool aheadSmall = false;
    // The manager's clear count and the direction when the first of them
    // was taken: a flush, stop or direction change since then makes them
    // unwanted.
    uint64_t reorderedClears = 0;
    uint8_t reorderedDirection = kForward;
    // The bound that keeps the earliest of them back, and since when (wall
    // time): a bound that does not move for SampleRouter::kMaxHoldForOrderUs (a stream
    // whose host stopped pushing while its decoder holds pictures) no
    // longer keeps them. Touched by the thread only.
    int64_t stuckBound = INT64_MIN;
    int64_t stuckSince = 0;
    // Step mode: the end record of the range, met while pictures still
    // wait in the time order. Those are shown one a step first; the step
    // after the last of them ends the playback with it. Goes with the
    // held-back frames when they are dropped. Touched by the thread only.
    OwnedStream stepEnd;
    // The manager's clear count right after the pass took its sample out:
    // a step-mode end record taken before a flush ends no range. Touched
    // by the thread only.
    uint64_t takenClears = 0;
    // The last pass read two or more media threads in continuous play: the
    // thread tells the presentation after each pass what may still come
    // from it (slot.SetNextTime), as order keys of publishDirection, the
    // direction that pass read. Touched by the thread only.
    bool publishNext = false;
    uint8_t publishDirection = kForward;
    // When the thread took its last samples out: while samples come one
    // after another, it looks for the next one for a while before it
    // sleeps. Touched by the thread only.
    BusyLook look;
    // The last pass took a sample out: the next one leaves wakeEvent set
    // (see MediaPass). Touched by the thread only.
    bool keepWake = false;
    // What the last pass that took `lock` read (BeginPass), and whether the
    // next one may start from it without the lock: only in continuous play
    // with no pause asked for or notice being made, and only while
    // controlEpoch is where that reading found it. Step mode's count moves
    // with every frame shown, and a paused host is checked every pass, so
    // those always read under the lock. Touched by the thread only.
    PassState lastRead{};
    bool lastReadHolds = false;
  };
  using MediaThreadPtr = std::shared_ptr<MediaThread>;

  // Makes, lets go of and wakes media threads to reach count, opening or
  // closing the presentation as the count crosses two.
  // takes lock, presentationLock -> lock, slotMutex; waits: no (threads
  // let go are only asked); host: allocator (frames of a fresh presentation).
  int SetThreadCount(uint64_t count) EXCLUDES(lock, presentation.Lock());
  // A new media thread record (not started) with a stream manager set up
  // with the client's settings.
  // needs lock; waits: no; host: no.
  MediaThreadPtr NewMediaThread() REQUIRES(lock);
  // Moves the retired threads that have ended into ended (to be destroyed
  // once the lock is let go).
  // needs lock; waits: no; host: no.
  void TakeEndedRetired(std::list<MediaThreadPtr>& ended) REQUIRES(lock);
  // A stream manager set up with the client's settings.
  // needs lock; waits: no; host: no.
  std::unique_ptr<MultipleStreamMgr> NewStreamMgr() REQUIRES(lock);
  // Moves the streams of leaving media threads to the remaining ones.
  // needs lock; waits: no; host: allocator (queues a remaining thread holds already).
  void HandStreamsOn(const std::list<MediaThreadPtr>& removed) REQUIRES(lock);
  // Stops the listed media threads (never the calling one, which is only
  // signalled) and drops the references.
  // takes slotMutex, lock; waits: for each thread but the caller's to end;
  // host: allocator (what their queues hold).
  void StopMediaThreads(std::list<MediaThreadPtr>& list) EXCLUDES(lock, presentation.Lock());
  // Opens the presentation at the client's speed and direction, or keeps an
  // open one open.
  // takes lock, then presentationLock; waits: no; host: allocator (frames
  // left from an earlier run).
  void StartPresentation() EXCLUDES(lock);

  // PresentationOwner: what the presentation asks of the client.
  // Wakes every media thread waiting for a pending slot.
  // takes lock, each thread's slotMutex; waits: no; host: no.
  void WakeSlotWaiters() override EXCLUDES(lock);
  // True when no media thread holds or queues anything (the range has been
  // shown up to its end); wakes those whose decoders may still hold pictures
  // so that they drain them.
  // takes lock, then the managers' locks; waits: no; host: no.
  bool MediaThreadsDrained() override;
  // takes lock; waits: no; host: no.
  bool EarlierFrameMayCome(int64_t key, bool giveUp) override;
  // takes lock; waits: no; host: no.
  int64_t EarliestFrameMayCome() override EXCLUDES(lock);
  // True while a media thread that left the client still runs.
  // takes lock; waits: no; host: no.
  bool RetiredMediaThreadsRunning() override;
  // True while a media thread that a lower thread count let go still runs.
  // takes lock; waits: no; host: no.
  bool RetiredMediaThreadsLeaving() override;
  // takes lock; waits: no; host: no.
  int IsClientStarted() override;
  // Shows a frame the presentation thread took out, when it may still be
  // shown; takes it over.
  // takes lock; waits: no; host: OnVideo, allocator.
  void ShowPresented(Stream* frame, ShownFacts& facts) override EXCLUDES(lock);
  // The A/V tail, then the end of synchronised play.
  // as DeliverAvSyncTail, then ClearAvSyncStream.
  void FinishAvSync(Thread& thread) override EXCLUDES(lock, syncLock);
  // takes lock; waits: no; host: OnPlaybackEnd.
  void ReportPlaybackEnd(uint8_t tag, uint32_t endValue) override EXCLUDES(lock);
  // The thread that serves the stream, or, for a new stream, the oldest of
  // the least loaded threads (candidates holds them, least loaded first);
  // false when there is no thread.
  // needs lock; takes the managers' locks; waits: no; host: no.
  bool FindServing(const StreamId& id, MediaThreadPtr& serving, std::vector<MediaThreadPtr>& candidates)
      REQUIRES(lock);
  // The buffer is full after a push (refused: the queue did not take the
  // sample): backward play that cannot start yet forces the sample in;
  // otherwise the host is asked to pause. The result is PushStream's.
  // takes lock, the managers' locks; waits: no; host: OnPauseStreaming, log sink.
  int OnBufferFull(Stream* sample, const MediaThreadPtr& serving, const std::vector<MediaThreadPtr>& candidates,
                   bool refused, uint8_t direction, int64_t time) EXCLUDES(lock);
  // Called after a sample went into the manager of media: when Stop has
  // stopped that thread meanwhile, empties the manager (giving the sample
  // back) and returns true; the push then counts as taken.
  // needs nothing; takes the manager's locks; waits: no; host: allocator.
  bool GiveBackIfStopped(MediaThread& media) EXCLUDES(lock, presentation.Lock());
  // Gives a record back to the host's allocator (nothing for null).
  // takes lock; waits: no; host: allocator.
  void Release(Stream* stream) override;
  // takes lock; waits: no; host: no.
  StreamAllocator* GetAllocator();
  // takes lock; waits: no; host: no.
  SearchMediaClientObserver* GetObserver();

  // The host's streaming control names the stream for its type.
  // needs lock; waits: no; host: no.
  bool IsStreamWanted(uint8_t type, const StreamId& id) REQUIRES(lock);
  // A frame may still be handed to the host: its stream is wanted and it was
  // made for the current direction (the host may have changed both while the
  // frame was being decoded).
  // takes lock; waits: no; host: no.
  bool IsDeliverable(const Stream* frame);
  // The same for a pass that read the control at its start: while the
  // control has not changed since and it wanted every stream of the frame's
  // class, the answer needs no lock.
  // takes lock (only when the control changed or names its streams); waits:
  // no; host: no.
  bool IsDeliverable(const Stream* frame, const PassState& state);
  // The pass's control wants every stream of this sample type.
  // needs nothing; waits: no; host: no.
  static bool WantedByAll(uint8_t type, const PassState& state);

  // The media-thread loop: a pass each time the thread is woken.
  // needs nothing; waits: for work or a stop, and in its passes; host: see MediaPass.
  void RunMediaThread(Thread& thread) EXCLUDES(lock, presentation.Lock(), syncLock, keyWaitLock);
  // One pass of the media-thread loop; false when the loop must end.
  // takes lock, syncLock, keyWaitLock, and what its steps take; waits:
  // pacing, the slot wait, a backward retry; host: every observer call of
  // a media thread, allocator, codec plug-ins.
  bool MediaPass(Thread& thread, const MediaThreadPtr& self, StreamId& lastSyncStream)
      EXCLUDES(lock, presentation.Lock(), syncLock, keyWaitLock);
  // Carries out what the router decided for the sample taken out; false
  // when the loop must end.
  // as MediaPass.
  bool CarryOut(Thread& thread, const MediaThreadPtr& self, OwnedStream sample, const StreamId& id,
                const SampleRouter::Route& route, const PassState& state, StreamId& lastSyncStream)
      EXCLUDES(lock, presentation.Lock(), syncLock, keyWaitLock);
  // The pass's reading of the client state; false when step mode owes no
  // frame (the pass ends at once). The last pass's reading, without the
  // lock, while controlEpoch shows nothing in it has changed (see
  // MediaThread::lastRead).
  // takes lock (unless the last reading holds); waits: no; host: no.
  bool BeginPass(MediaThread& media, PassState& state, bool& resumeCheck) EXCLUDES(lock);
  // Every change of what a pass reads at its start (BeginPass) moves the
  // epoch, in the same hold of `lock` as the change.
  // needs lock; waits: no; host: no.
  void MovePassEpoch() REQUIRES(lock) { controlEpoch.fetch_add(1); }
  // Frames held back for the time order: dropped when no longer wanted,
  // shown as they are once a presentation thread orders frames.
  // takes the stream manager's locks, lock; waits: pacing; host: OnVideo, allocator.
  void SettleReordered(Thread& thread, const MediaThreadPtr& self, const PassState& state)
      EXCLUDES(lock, presentation.Lock());
  // Step mode: the step owed is served from the frames held back for the
  // time order when the earliest of them can be shown (or, once the range's
  // end record was met, from what is left, then the end). True when the
  // pass is done; goOn false when the playback ended and the thread ends.
  // as ShowInOrder and EndPlayback.
  bool StepFromReordered(Thread& thread, const MediaThreadPtr& self, const PassState& state, bool& goOn)
      EXCLUDES(lock, presentation.Lock(), syncLock, keyWaitLock);
  // Step mode: a step is still owed to the steps of the pass's epoch.
  // takes lock; waits: no; host: no.
  bool StepOwed(const PassState& state) EXCLUDES(lock);
  // Backward: shows one picture a group still owes; false when none is owed.
  // as PresentPicture.
  bool ShowOwedPicture(Thread& thread, const MediaThreadPtr& self, const PassState& state)
      EXCLUDES(lock, presentation.Lock());
  // Forward: shows the next picture a stream left with only its end record
  // still holds, when it comes before everything else; false when none.
  // as PresentPicture.
  bool ShowEndedStreamPicture(Thread& thread, const MediaThreadPtr& self, const PassState& state)
      EXCLUDES(lock, presentation.Lock());
  // After a pass: tells the presentation what may still come from media
  // (also after a pass that read one media thread, once nextTimesRead is
  // set: a presentation opened since may already read it).
  // takes the stream manager's locks; waits: no; host: no.
  void PublishNextTime(MediaThread& media);
  // The count has just reached two or more: what the threads' queues and
  // decoders already hold is told to the presentation now (each slot's next
  // time lowered to it), since the pushes that queued it did not lower it.
  // needs lock; takes the stream managers' locks; waits: no; host: no.
  void LowerNextTimesToQueued() REQUIRES(lock);
  // The next sample the thread took out ahead (TakesAhead), taking more
  // first when none is left; false when there is none to hand on. What a
  // flush made unwanted goes back first.
  // takes the manager's stream lock; waits: a moment for samples to
  // gather after a small take; host: allocator.
  bool TakeAhead(MediaThread& media, const PassState& state, OwnedStream& out) EXCLUDES(lock);
  // Whether the pass may take samples out ahead: continuous, unpaced
  // forward play with one media thread and no presentation, nothing synchronised or
  // waiting for a key frame, nothing held back for the time order and no
  // decoder that may hold pictures.
  // needs nothing; waits: no; host: no.
  bool TakesAhead(const MediaThread& media, const PassState& state) const;
  // The samples taken out ahead go back to the host.
  // takes the manager's stream lock; waits: no; host: allocator.
  void DropAhead(MediaThread& media);
  // A pass that found nothing to take out: shows what is due of the held-back
  // pictures (and, while a range's end waits, what the decoders hold).
  // as PresentPicture.
  void IdlePass(Thread& thread, const MediaThreadPtr& self, const PassState& state)
      EXCLUDES(lock, presentation.Lock());
  // What the router needs of the sample taken out and of the client now
  // (the A/V stream, the wanted test, key frames only, the key-frame wait).
  // takes syncLock, lock, keyWaitLock, one after the other; waits: no; host: no.
  SampleRouter::Facts ReadFacts(const Stream* sample, const PassState& state, const StreamId& lastSyncStream,
                                SampleRouter::State& routing) EXCLUDES(lock, syncLock, keyWaitLock);
  // The pass state as the router reads it (no A/V stream, key frames off).
  // needs nothing; waits: no; host: no.
  static SampleRouter::State RoutingState(const PassState& state);
  // Takes out and shows the pictures the decoders hold back (of one stream,
  // or of all for the null id).
  // as PresentPicture.
  void DrainDecoders(Thread& thread, const MediaThreadPtr& self, const StreamId& of, const PassState& state)
      EXCLUDES(lock, presentation.Lock());
  // Before a range ends: what the decoders and the time order still hold
  // (forward), or the pictures that waited for a group (backward), is shown.
  // as PresentPicture.
  void ShowBeforeEnd(Thread& thread, const MediaThreadPtr& self, const PassState& state)
      EXCLUDES(lock, presentation.Lock());
  // Decodes (when encoded) an audio sample of the A/V stream and feeds it.
  // as FeedAvSync; host: codec plug-ins too.
  void FeedAvAudio(Thread& thread, const MediaThreadPtr& self, OwnedStream sample)
      EXCLUDES(lock, syncLock);
  // Decodes a video sample and shows its picture; drainAfter takes out what
  // the decoder then still holds of the stream.
  // as PresentPicture; host: codec plug-ins too.
  void DecodeVideo(Thread& thread, const MediaThreadPtr& self, OwnedStream sample, const PassState& state,
                   bool drainAfter) EXCLUDES(lock, presentation.Lock());
  // Decodes (when encoded) an audio sample and hands it to OnAudio.
  // takes lock; waits: no; host: codec plug-ins, OnAudio, allocator.
  void DeliverAudio(const MediaThreadPtr& self, OwnedStream sample, const PassState& state) EXCLUDES(lock);
  // Ends the playback for this media thread with the given end sample;
  // false when the thread must end (one media thread), true when the
  // presentation thread ends the playback and this thread plays on.
  // takes presentationLock -> lock, syncLock, lock -> keyWaitLock; waits:
  // the slot wait, pacing of the A/V tail; host: OnPlaybackEnd, OnAudio,
  // OnVideo, allocator.
  bool EndPlayback(const MediaThreadPtr& self, OwnedStream sample, const PassState& state)
      EXCLUDES(lock, presentation.Lock(), syncLock, keyWaitLock);
  // Shows a decoded picture when its time lies inside the range (or at the
  // step target); otherwise gives it back.
  // as DeliverVideo.
  void PresentPicture(Thread& thread, const MediaThreadPtr& self, OwnedStream frame, const PassState& state)
      EXCLUDES(lock, presentation.Lock());
  // Hands a video frame on: parks it for the presentation thread or, when
  // there is none, paces and delivers it. Takes the frame over.
  // takes presentationLock -> lock, slotMutex; waits: the slot wait, pacing;
  // host: OnVideo, allocator.
  void DeliverVideo(Thread& thread, const MediaThreadPtr& self, OwnedStream frame, const PassState& state)
      EXCLUDES(lock, presentation.Lock());
  // Paces and shows one frame on the media thread; takes it over.
  // takes lock; waits: pacing; host: OnVideo, allocator.
  void ShowFrame(Thread& thread, const MediaThreadPtr& self, OwnedStream frame, const PassState& state)
      EXCLUDES(lock, presentation.Lock());
  // Shows, in time order, the held-back frames that no picture still to come
  // from the thread's queues and decoders can precede (all of them when all
  // is set, or when more than the store's cap are held); in step mode no
  // more than the steps owed.
  // takes the stream manager's locks, lock; waits: pacing; host: OnVideo, allocator.
  void ShowInOrder(Thread& thread, const MediaThreadPtr& self, const PassState& state, bool all)
      EXCLUDES(lock, presentation.Lock());
  // Gives back the held-back frames (and a step-mode end record kept with
  // them) without showing them.
  // takes nothing; waits: no; host: allocator.
  void DropReordered(const MediaThreadPtr& self);
  // Feeds a frame or sample of the A/V stream; non-zero when not taken.
  // takes syncLock, then lock; waits: pacing; host: OnAudio, OnVideo,
  // allocator (also under syncLock, for what the A/V batch drops), codec plug-ins.
  // A frame not taken stays in the caller's handle; one taken is released
  // from it.
  int FeedAvSync(Thread& thread, OwnedStream& frame) EXCLUDES(lock, syncLock);
  // Delivers a slice (audio, then paced video) without a client lock held.
  // takes lock; waits: pacing; host: OnAudio, OnVideo, allocator, codec plug-ins.
  void DeliverAvSyncBatch(Thread& thread, std::unique_ptr<AvSyncObject> batch, MultipleStreamMgr* pacer)
      EXCLUDES(lock, syncLock);
  // Paces and delivers one decoded picture of the A/V stream; takes it over.
  // takes lock; waits: pacing; host: OnVideo, allocator.
  void ShowAvSyncPicture(Thread& thread, OwnedStream frame, MultipleStreamMgr* pacer, SearchMediaClientObserver* obs)
      EXCLUDES(lock, syncLock);
  // Delivers what the A/V stream still buffers at the end of the range, and
  // then the pictures its decoder still holds back.
  // as FeedAvSync.
  void DeliverAvSyncTail(Thread& thread) EXCLUDES(lock, syncLock);
  // Waits up to us microseconds, cut short when the thread is asked to stop.
  // needs nothing; waits: up to us; host: no.
  static void PacingWait(Thread& thread, int64_t us);

  // A full buffer: the host is asked to pause, once.
  // takes lock; waits: no; host: OnPauseStreaming, log sink.
  void OnPauseBuffering() EXCLUDES(lock);
  // A drained buffer (or forced, backward): the host is asked to resume, once.
  // takes lock; waits: no; host: OnResumeStreaming, log sink.
  void OnResumeBuffering(int forced) EXCLUDES(lock);
  // Makes the notice this thread claimed (noticeBusy), then the ones asked
  // for meanwhile.
  // takes lock, the managers' locks; waits: no; host: OnPauseStreaming,
  // OnResumeStreaming, log sink.
  void MakeNotices(bool pause, int forced) EXCLUDES(lock);
  // takes lock, the managers' locks; waits: no; host: OnPauseStreaming, log sink.
  bool MakePauseNotice() EXCLUDES(lock);
  // takes lock, the managers' locks; waits: no; host: OnResumeStreaming, log sink.
  void MakeResumeNotice(int forced) EXCLUDES(lock);
  // The log lines of the notices (when logging is on at their level).
  // needs nothing; waits: no; host: log sink.
  static void LogPauseNotice(uint64_t count, int64_t last);
  static void LogResumeNotice(uint64_t count, int64_t last, int forced);
  // The samples buffered over every media thread but `except` (null: all
  // of them), as their managers count them against the host.
  // needs lock; takes the managers' locks; waits: no; host: no.
  uint64_t BufferedLocked(const MediaThread* except) REQUIRES(lock);
  // Every media thread's manager has met an end of stream.
  // takes lock, then the managers' locks; waits: no; host: no.
  bool AllEnded();

  SearchMediaClientObserver* observer GUARDED_BY(lock) = nullptr;
  StreamAllocator* allocator GUARDED_BY(lock) = nullptr;
  int32_t opened GUARDED_BY(lock) = 0;
  int32_t started GUARDED_BY(lock) = 0;
  int32_t streamingPaused GUARDED_BY(lock) = 0;
  // The records buffered when the host was last asked to pause: samples
  // pushed while that request was still owed (another notice was being
  // made) may have taken the buffer past the limit, and the hard cap counts
  // from here, so that a host that pauses once told is never refused.
  uint64_t bufferedAtPause GUARDED_BY(lock) = 0;
  bool noticeBusy GUARDED_BY(lock) = false;   // a pause or resume notice is being made
  bool pauseAsked GUARDED_BY(lock) = false;   // a full buffer met a busy notice
  bool resumeAsked GUARDED_BY(lock) = false;  // a resume check met a busy notice
  uint32_t playMode GUARDED_BY(lock) = kContinuous;
  uint64_t savedThreadCount GUARDED_BY(lock) = 0;
  StreamingControl control GUARDED_BY(lock);
  uint64_t bufferLimit GUARDED_BY(lock) = kBufferLimit;
  int32_t speed GUARDED_BY(lock) = 1;
  // speed == 0 (no pacing), written with it under `lock`, read without it
  // by a pass deciding whether to take samples out ahead: paced, the queues
  // fill up, and a sample pushed meanwhile that comes first must still be
  // taken before what would already be out.
  std::atomic<bool> unpaced{false};
  int32_t keyFramesOnly GUARDED_BY(lock) = 0;
  int32_t stepReset GUARDED_BY(lock) = 1;
  int64_t stepTarget GUARDED_BY(lock) = 0;
  int64_t rangeStart GUARDED_BY(lock) = 0;
  int64_t rangeEnd GUARDED_BY(lock) = 0;
  uint64_t stepCount GUARDED_BY(lock) = 0;
  // Counts step restarts (SetStepRange, a Step that restarts streaming), so
  // that a frame taken before one does not use up a step owed after it.
  uint64_t stepEpoch GUARDED_BY(lock) = 0;
  // Written by the pushing threads without a client lock (one store per
  // sample); the notices and the control calls read or clear it.
  // On a cache line of its own: the other members near it are read by the
  // media threads for every sample.
  alignas(64) std::atomic<int64_t> lastPushedTime{0};
  // Moved under `lock` (MovePassEpoch, after the change, in the same hold)
  // whenever anything a pass reads at its start changes: `control`, the
  // observer, the allocator, the play mode, the thread count, the step
  // target, count and epoch, key frames only, the pause state
  // (streamingPaused, noticeBusy). Read without the lock: a pass, or the presentation, that
  // finds it where its own reading left it knows that reading still holds.
  alignas(64) std::atomic<uint64_t> controlEpoch{0};
  // Written by the thread that delivers a frame, after the observer call,
  // without a client lock; the control calls read and clear it under `lock`.
  // Its own cache line too: written for every frame shown.
  alignas(64) std::atomic<int64_t> lastPresentedTime{0};
  std::wstring pluginDir GUARDED_BY(lock);
  DecoderPreferences decoderPreferences GUARDED_BY(lock);
  OutputFormats outputFormats GUARDED_BY(lock);
  std::list<MediaThreadPtr> threads GUARDED_BY(lock);
  // Media threads that left `threads` while still running: the one that
  // ended the playback (it gives back what its queues hold on its way out),
  // those a lower thread count let go (each finishes its pass), and one told
  // to end from inside its own callback. Stop (and the destructor) waits for
  // them; one that has ended is dropped when the next one retires.
  std::list<MediaThreadPtr> retiredThreads GUARDED_BY(lock);
  std::map<StreamId, MediaThreadPtr> streamThreads GUARDED_BY(lock);
  // Media threads a lower thread count let go whose loop has not ended yet
  // (raised under `lock` before their streams are handed on, lowered by
  // each such thread when its loop ends); zero spares the look through
  // retiredThreads. It may stay above zero, which costs only that look.
  std::atomic<uint64_t> leavingThreads{0};
  // Set (under `lock`, by SetThreadCount) when the count first reaches two
  // or more, and cleared when a count of none is raised to one: while it is
  // clear, no presentation reads the threads' next times, and the push does
  // not lower them (SlotWaiter::LowerNextTime) nor does a pass put them
  // back, which with one media thread would move the slot's line between
  // the pushing core and the thread's for every sample. A push reads it
  // after its sample is queued, and the thread count sets it before it
  // reads the queues (LowerNextTimesToQueued): a sample is either seen there
  // or lowers its slot itself.
  std::atomic<bool> nextTimesRead{false};
  uint64_t threadCount GUARDED_BY(lock) = 0;
  std::function<void()> fullBufferSeam GUARDED_BY(lock);  // tests only; empty in use
  // Taken inside the presentation's presentationLock, never around it.
  Cs lock ACQUIRED_AFTER(presentation.Lock()) ACQUIRED_BEFORE(keyWaitLock);

  // The presentation thread and what it owns: pending, presentationMgr,
  // presentationSpeed, pacingEvent, presentationEvent and presentationLock
  // (see Presentation for the locks).
  Presentation presentation{*this, kPacingLateToleranceMs};

  // Shared with a slice being delivered, which uses it outside syncLock.
  std::shared_ptr<MultipleStreamMgr> syncStreamMgr GUARDED_BY(syncLock);
  std::unique_ptr<AvSyncMgr> avSyncMgr GUARDED_BY(syncLock);
  StreamId syncStream GUARDED_BY(syncLock);
  // Whether syncStream is set; written under syncLock with it, read without
  // it, so that a pass takes syncLock only while a stream is synchronised.
  std::atomic<bool> syncStreamSet{false};
  Cs syncLock;

  Cs keyWaitLock;
  std::set<StreamId> keyWaitStreams GUARDED_BY(keyWaitLock);
  // Whether keyWaitStreams holds anything; written under keyWaitLock with
  // it, read without it, so that a pass takes keyWaitLock only while some
  // stream waits for a key frame.
  std::atomic<bool> keyWaitAny{false};
};

}  // namespace Tamrel
