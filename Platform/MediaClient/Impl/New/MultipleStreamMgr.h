// MultipleStreamMgr: the queues, presentation order, decoders and pacing of all
// the streams that one worker of the search client plays.
//
// One AvStreamMgr per stream and class (video and data share one queue, audio
// has its own), one PresentationMgr whose entries name the queue whose head
// sample goes out next (earliest head forward, latest backward), one CodecMgr
// per stream and class made on the stream's first decode, and one shared
// SpeedController (the master clock), plus one controller per stream when
// kPerStreamPacing is set.
//
// Threads:
//  - host push path: PushStream, CancelKeyFrameWait, AllVideoHasKeyFrame and
//    the counts (GetTotalQueuedCount on every push: O(1), running totals);
//  - the media thread: PopStream, PeekStream, Decode, PaceStream,
//    DiscardHeadGop; Decode also from the client's A/V sync delivery;
//  - host control calls: SetDirection, SetSpeed, ClearAll, RemoveStreams,
//    ResetClocks, AdoptStreams, GetStreamIds, GetStreamCount, HasEndedStream.
// All of them may run at the same time. The remaining setters are called by
// the owner before samples flow; they are nevertheless safe at any time.
//
// Locks (all Cs, recursive), taken one at a time, releasing each before the
// next, except that the pacing lock may be taken inside the stream lock
// (DiscardHeadGop). No lock is held across slow work except the decoder lock,
// which is held across codec calls: one sample, or the whole group of
// pictures a backward decode takes out (all decoding of one manager is
// serialised; the search client gets parallel decoding from one manager per
// media thread). The plug-in loader is made without a lock held. Records go
// back to the allocator under a lock only where a queue releases them itself
// (Clear, DropThrough) and where cached pictures are dropped (decoder lock);
// queues and decoders that leave the manager are destroyed after the lock is
// released.
//  - streamLock:  the queue maps and their running totals, the presentation
//                 order, the selecting flag and the buffer limits.
//  - pluginLock:  the plug-in loader and the plug-in directory. Decoders share
//                 the loader; an adopted decoder also holds the loader of the
//                 manager it came from, which lives as long as it does.
//  - decoderLock: the decoder maps, the decoder settings and the per-stream
//                 cache of pictures decoded ahead in backward play.
//  - pacingLock:  the shared controller and the stream controllers.
// Lock-free (atomic): allocator, direction, options.
// The private functions carry their locks on their declarations (REQUIRES:
// held by the caller; EXCLUDES: taken inside). None of them waits: pacing
// returns the time to wait, and the caller waits. The host code they call is
// the allocator (AllocateRecord, ReleaseRecord and every step that gives a
// record back) and, under decoderLock, the codec plug-ins (the Get*Decoder
// steps, the decodes and DropCache).
//
// Ownership: a queued sample belongs to its queue; PopStream hands it to the
// caller; a decoded record from Decode belongs to the caller. Every record
// the manager takes goes back through the allocator exactly once (without an
// allocator records are byte arrays, freed with delete[], as the queues do).
// Every queue, decoder and controller has exactly one owning manager.
//
// Backward play shows each group of pictures newest first by display time,
// exactly forward play reversed. When a stream's first sample of a group is
// taken (its newest in decoding order; the rest of the group is still queued
// behind it, key frame last), the group is copied out of the queue (the
// queue keeps the samples for ordering and counting), decoded in decoding
// order from its key frame and drained, and its pictures, in the decoder's
// display order, are kept in the stream's picture cache. Each later sample
// of the group that is taken is answered with the newest picture not yet
// handed out. The cache is bounded (SetBackwardBudget, kBackwardBudget by
// default): when the budget is reached, or the host's allocator refuses a
// record, the newest pictures that fit are kept and the older ones are
// decoded again from the group's key frame once they are due, so memory
// never costs a picture, only decoding work (between once per picture and
// once per picture and pass). A group is valid only for the queue it came
// from and only while that queue was not flushed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AvStreamMgr.h"
#include "CodecMgr.h"
#include "Cs.h"
#include "Guid.h"
#include "PluginLoader.h"
#include "PresentationMgr.h"
#include "SpeedController.h"
#include "Stream.h"
#include "StreamAllocator.h"
#include "StreamId.h"
#include "ThreadAnnotations.h"

namespace Tamrel {

class MultipleStreamMgr {
 public:
  enum Option : uint64_t { kPerStreamPacing = 1, kAudioFirst = 2, kSoonestVideoFirst = 4 };

  MultipleStreamMgr();
  MultipleStreamMgr(const MultipleStreamMgr&) = delete;
  MultipleStreamMgr& operator=(const MultipleStreamMgr&) = delete;
  // ClearAll, then the presentation order, the plug-in loader and the shared
  // controller go.
  virtual ~MultipleStreamMgr();

  // Not owned; handed to every queue and decoder made afterwards.
  virtual void SetStreamAllocator(StreamAllocator* allocator);
  // 1 forward, 2 backward. Existing queues, the presentation order (rebuilt),
  // the shared and stream controllers take the new direction; pictures cached
  // for backward play are dropped. random is handed to the presentation order.
  virtual void SetDirection(uint8_t direction, int32_t random);
  // aggregate non-zero: the limits cap the totals over all video (and data)
  // queues and over all audio queues; zero: each new queue gets the limit of
  // its class. Existing queues keep theirs.
  virtual void SetBufferLimits(uint64_t videoLimit, uint64_t audioLimit, int32_t aggregate);
  virtual void SetPluginDir(const std::wstring& dir);
  // Used by decoders made afterwards; an empty table or list leaves the
  // decoders' own defaults.
  virtual void SetDecoderPreferences(const std::map<Guid, std::list<Guid>>& preferences);
  virtual void SetOutputFormats(const std::deque<uint32_t>& formats);
  virtual void SetOptions(uint64_t options);
  virtual uint64_t GetOptions();
  // 1 when every bit of mask is set (1 for mask 0).
  virtual int HasOptions(uint64_t mask);

  // Queues one sample: 0 when the manager took it; any other result leaves it
  // with the caller (104 null or unknown type, 1713 a limit, the queue's own
  // refusals, 102 no end-of-stream record could be made). An end-of-stream
  // sample (state 3) is replaced by the manager's own record, queued with the
  // video queue of its stream; the incoming sample is released only once that
  // record has been accepted. force non-zero skips every buffer limit.
  virtual int PushStream(Stream* sample, int force) EXCLUDES(streamLock);
  // PushStream that also gives the samples queued over all of the
  // manager's queues right after it (taken or refused), read under the same
  // hold of the stream lock, so that the push path need not lock again to
  // count them.
  int PushCounted(Stream* sample, int force, uint64_t& queued) EXCLUDES(streamLock);
  virtual void CancelKeyFrameWait(Stream* sample) EXCLUDES(streamLock);
  // The sample that PopStream would give without options; it stays queued.
  virtual Stream* PeekStream() EXCLUDES(streamLock);
  // The earliest time a video picture still to come may be shown at: the
  // least of the video queues' head times (a picture is never shown before
  // it is coded; end records do not count) and of the display times the
  // decoders hold back. False when no queue holds a video sample and no
  // decoder holds a picture. What a decoder holds counts even while its
  // stream has nothing queued: whoever waits on it bounds the wait.
  // Media thread, forward play.
  bool NextPictureTime(int64_t& time) EXCLUDES(streamLock, decoderLock);
  // Counts the times queues were emptied (Flush, Stop, ClearStream) or the
  // direction changed: a holder of pictures taken out before can tell they
  // are no longer wanted. (A removed stream's pictures are simply no longer
  // wanted by the client.)
  uint64_t GetClearCount() const { return clears.load(); }
  // 0 with the next sample (the caller owns it); 105 nothing to present (a
  // stale entry is used up); 1716 backward play, the chosen video queue holds
  // no start point yet (nothing changes).
  virtual int PopStream(Stream*& out) EXCLUDES(streamLock, pacingLock);
  virtual int IsStreamEmpty(const StreamId& id) EXCLUDES(streamLock);
  virtual int IsEmpty() EXCLUDES(streamLock);
  virtual int IsVideoStreamEmpty(const StreamId& id) EXCLUDES(streamLock);
  virtual int IsVideoEmpty() EXCLUDES(streamLock);
  virtual int IsAudioStreamEmpty(const StreamId& id) EXCLUDES(streamLock);
  virtual int IsAudioEmpty() EXCLUDES(streamLock);
  virtual int HasEndedStream() EXCLUDES(streamLock);
  virtual int IsSelecting() EXCLUDES(streamLock);
  virtual int AllVideoHasKeyFrame() EXCLUDES(streamLock);
  virtual void GetStreamIds(std::set<StreamId>& ids) EXCLUDES(streamLock);
  virtual uint64_t GetStreamCount() EXCLUDES(streamLock);
  virtual uint64_t GetQueuedCount(const StreamId& id) EXCLUDES(streamLock);
  virtual uint64_t GetTotalQueuedCount() EXCLUDES(streamLock);
  virtual uint64_t GetVideoQueuedCount(const StreamId& id) EXCLUDES(streamLock);
  virtual uint64_t GetVideoQueuedTotal() EXCLUDES(streamLock);
  virtual uint64_t GetAudioQueuedCount(const StreamId& id) EXCLUDES(streamLock);
  virtual uint64_t GetAudioQueuedTotal() EXCLUDES(streamLock);

  // Releases the stream's head samples up to and including time; returns how
  // many.
  virtual uint64_t DropThrough(const StreamId& id, const int64_t& time)
      EXCLUDES(streamLock, decoderLock);
  // Empties the stream's queues (they stay registered), drops its controller;
  // returns how many samples were queued.
  virtual uint64_t ClearStream(const StreamId& id) EXCLUDES(streamLock, decoderLock, pacingLock);
  // Releases the dependent pictures at the head of the stream's video queue,
  // up to its next start point (key frame, unencoded or data sample, end of
  // stream), and drops the stream's controller; returns how many.
  virtual uint64_t DiscardHeadGop(const StreamId& id) EXCLUDES(streamLock, decoderLock, pacingLock);
  // The flush: every queue, decoder and stream controller goes; the shared
  // controller loses its reference point. Settings and the loader stay.
  virtual void ClearAll() EXCLUDES(streamLock, decoderLock, pacingLock);
  virtual void RemoveStream(const StreamId& id) EXCLUDES(streamLock, decoderLock, pacingLock);
  virtual void RemoveStreams(const std::set<StreamId>& ids) EXCLUDES(streamLock, decoderLock, pacingLock);

  // Decodes one sample into out (null on entry; a new record the caller owns
  // on 0). 1 no plug-in loader; 104 null, malformed or not video/audio; 127
  // audio outside forward play (no decoder made); else the decoder's result.
  virtual int Decode(Stream* sample, Stream*& out)
      EXCLUDES(streamLock, pluginLock, decoderLock);

  // The next picture the stream's video decoder still holds back (forward
  // play: at the end of a stream, or after a key frame in key-frames-only
  // play): 0 with a record the caller owns; 1705 none left (the decoder then
  // starts again from a key frame). Any stream when id is the null StreamId.
  virtual int Drain(const StreamId& id, Stream*& out) EXCLUDES(decoderLock);
  // Forward play: when the stream whose next picture comes first has only
  // its end record queued, the next picture its decoder holds back (nothing
  // of that stream can come before it any more): 0 with a record the caller
  // owns; 1705 when there is no such stream or picture.
  virtual int DrainEndedFirst(Stream*& out) EXCLUDES(streamLock, decoderLock);
  // The end of backward play: the pictures of groups that waited for the
  // group before them, which did not come, made from their own samples as
  // far as they go, newest first; then as Drain. 0 with a record the caller
  // owns; 1705 none left.
  virtual int DrainWaiting(const StreamId& id, Stream*& out) EXCLUDES(decoderLock);
  // Bytes of decoded pictures kept per stream for backward play: enough for
  // a 1080p group of 25 pictures in any 4:2:0 or 4:2:2 output format.
  static constexpr uint64_t kBackwardBudget = 128ull << 20;
  virtual void SetBackwardBudget(uint64_t bytes) EXCLUDES(decoderLock);
  // Video decoder calls of the decoders this manager holds (drains
  // included).
  virtual uint64_t GetDecoderCalls() EXCLUDES(decoderLock);

  void SetSpeed(int32_t speed) EXCLUDES(pacingLock);
  // The wait in ms before the sample of that stream and time is due (negative:
  // late); sleeps it when sleep is non-zero and it is positive.
  int32_t PaceStream(const StreamId& id, const int64_t& time, int32_t sleep) EXCLUDES(pacingLock);
  // The same wait in microseconds, never sleeping: for a caller that waits
  // with sub-millisecond precision itself.
  int64_t PaceStreamMicros(const StreamId& id, const int64_t& time) EXCLUDES(pacingLock);
  // How late (ms) a sample may be handed out and keep its controller's
  // reference point (SpeedController::lateTolerance), for the shared
  // controller and every stream controller, present and future.
  void SetLateTolerance(int32_t ms) EXCLUDES(pacingLock);
  void ResetClocks() EXCLUDES(pacingLock);
  // Moves the listed streams' queues (with every presentation entry),
  // decoders and controllers from source into this manager, holding a lock of
  // one manager at a time. Where this manager already has its own object for
  // a stream it keeps it and the moved one is destroyed.
  void AdoptStreams(MultipleStreamMgr& source, const std::set<StreamId>& ids)
      EXCLUDES(streamLock, decoderLock, pacingLock);

 protected:
  // Makes the queue of a new stream; the manager configures and owns it.
  virtual AvStreamMgr* CreateQueue(const StreamId& id);

 private:
  // Identity of one queue at one moment: which queue object (a process-wide
  // serial number, never reused) and how often it has been cleared. A group
  // of pictures or a cached picture is valid only for the stamp it came from.
  struct QueueStamp {
    uint64_t serial = 0;  // 0: no queue
    uint64_t generation = 0;
    bool operator==(const QueueStamp& o) const { return serial == o.serial && generation == o.generation; }
    bool operator!=(const QueueStamp& o) const { return !(*this == o); }
  };
  struct QueueSlot {
    std::unique_ptr<AvStreamMgr> queue;
    uint64_t serial = 0;
  };
  using QueueMap = std::map<StreamId, QueueSlot>;

  // A decoder and the loader its plug-in came from: an adopted decoder keeps
  // its source manager's loader alive for as long as it lives. Declared in
  // this order so that the decoder goes before the loader.
  struct DecoderSlot {
    std::shared_ptr<PluginLoader> loader;
    std::unique_ptr<CodecMgr> codec;
  };
  using DecoderMap = std::map<StreamId, DecoderSlot>;

  // Backward play of one stream's current group of pictures.
  struct PictureCache {
    QueueStamp stamp;  // the queue the group came from
    Guid codecType;
    // The group's samples in decoding order, key frame first: copies, so
    // that any picture can be decoded again while the queue hands the
    // originals out.
    std::vector<std::vector<uint8_t>> samples;
    // Header times of the group's samples, and of those not yet taken:
    // taking one of them asks for the picture its place stands for (the
    // n-th sample taken, the n-th newest picture).
    std::set<int64_t> members;
    std::set<int64_t> left;
    size_t total = 0;  // pictures the group gives (known after its first pass)
    // Pictures decoded ahead: display indices [firstCached, firstCached +
    // pictures.size()), oldest first; the next one due is at the back.
    std::deque<Stream*> pictures;
    size_t firstCached = 0;
    uint64_t cachedBytes = 0;
    // Pictures kept at most while a pass decodes, learnt from the host's
    // allocator refusing a record (SIZE_MAX until it does).
    size_t poolLimit = SIZE_MAX;
    // Header times of the newer group's samples carried behind this
    // group's (its key frame first) whose pictures are owed: pictures it
    // could not make on its own, and those of its own shown before one of
    // them. They are the newest and are shown before this group's own.
    std::set<int64_t> carried;
    // Header times of the samples whose pictures came out of the first pass.
    std::set<int64_t> produced;
    // From the first pass, newest first: the display indices of the carried
    // pictures owed, and of this group's pictures shown now (the n-th of
    // its samples taken stands for the n-th). A picture of its own shown
    // before one it could not make waits, carried on to the group before,
    // so that the newest is shown first.
    std::vector<size_t> carriedShown;
    std::vector<size_t> ownShown;
    // Header times of its own samples whose pictures so wait.
    std::set<int64_t> withheld;
    // Display indices still to hand out for the samples taken, in order.
    std::deque<size_t> owed;
  };
  using CacheMap = std::map<StreamId, PictureCache>;
  // The key frame and the leading samples of a group shown already whose
  // leading pictures could not be made from it: they are decoded behind the
  // group that comes next (the earlier one), from the same queue.
  struct LeadingSamples {
    QueueStamp stamp;
    Guid codecType;
    std::vector<std::vector<uint8_t>> samples;  // key frame first
    std::set<int64_t> owed;                     // header times whose pictures are owed
  };
  using ControllerMap = std::map<StreamId, std::unique_ptr<SpeedController>>;

  static uint64_t NextSerial();
  Stream* AllocateRecord(uint64_t size);
  void ReleaseRecord(Stream* record);
  Stream* BuildEndOfStream(const Stream& incoming);

  QueueSlot* FindSlot(QueueMap& queues, const StreamId& id) REQUIRES(streamLock);
  QueueStamp StampOf(const QueueSlot* slot) REQUIRES(streamLock);
  uint64_t CountIn(QueueMap& queues, const StreamId& id) REQUIRES(streamLock);
  uint64_t& TotalOf(const QueueMap& queues) REQUIRES(streamLock);
  // The stream's entries made anew from its queues' heads: one entry per
  // queue that holds a sample.
  void ResyncEntries(const StreamId& id) REQUIRES(streamLock);
  void PushHeadEntry(AvStreamMgr& queue) REQUIRES(streamLock);
  int TakeFromQueue(QueueMap& queues, const StreamId& id, char kind, int64_t time, bool exactEntry,
                    Stream*& out) REQUIRES(streamLock);
  // The display time of the earliest picture each video decoder holds back.
  void HeldPictureTimes(std::vector<std::pair<StreamId, int64_t>>& out) EXCLUDES(decoderLock);
  // The stream to serve ahead of the presentation order: the one whose next
  // picture (its earliest held one, or its head sample) comes before the
  // order's first entry; false when the order's own choice stands. ended
  // tells that only the stream's end record is queued: its held pictures
  // are then drained rather than fed.
  bool ChooseByHeldPictures(const std::vector<std::pair<StreamId, int64_t>>& held, StreamId& chosen,
                            bool& ended) REQUIRES(streamLock);

  std::shared_ptr<PluginLoader> GetLoader() EXCLUDES(pluginLock);
  CodecMgr* GetDecoder(DecoderMap& decoders, const StreamId& id, const std::shared_ptr<PluginLoader>& loader,
                       bool video) REQUIRES(decoderLock);
  // The stream's video decoder, set up anew when the sample's codec type is
  // not the one it decodes.
  CodecMgr* GetVideoDecoder(const StreamId& id, const Guid& codecType, const std::shared_ptr<PluginLoader>& loader)
      REQUIRES(decoderLock);
  int SingleDecode(Stream* sample, Stream*& out) EXCLUDES(pluginLock, decoderLock);
  int DecodeBackwardVideo(Stream* sample, Stream*& out) EXCLUDES(streamLock, pluginLock, decoderLock);
  // The group's next picture, newest first: from the cache, or decoded
  // again from the group's key frame.
  int NextGroupPicture(CodecMgr& codec, PictureCache& cache, int64_t time, Stream*& out) REQUIRES(decoderLock);
  // The first picture owed for the samples taken: from the cache, or
  // decoded again from the group's key frame; 1705 when none is owed.
  int TakeOwed(CodecMgr& codec, PictureCache& cache, Stream*& out) REQUIRES(decoderLock);
  // The group is done with (or given up): its pictures go, and when every
  // sample of it was taken, the samples whose pictures it could not make
  // are kept for the next group.
  void FinishGroup(const StreamId& id) REQUIRES(decoderLock);
  // Backward: the next picture owed for the samples taken, of the stream
  // (any when id is null); 1705 none.
  int DrainOwed(const StreamId& id, Stream*& out) REQUIRES(decoderLock);
  // Decodes the group from its key frame and keeps, within the budget, the
  // newest pictures with display index at most upper. 0, or 102 when not
  // even one record could be had.
  int DecodeGroupPass(CodecMgr& codec, PictureCache& cache, size_t upper) REQUIRES(decoderLock);
  void DropCache(const StreamId& id) REQUIRES(decoderLock);
  void DropCache(PictureCache& cache) REQUIRES(decoderLock);
  void DropCacheOf(const StreamId& id) EXCLUDES(decoderLock);

  SpeedController* ControllerFor(const StreamId& id) REQUIRES(pacingLock);

  std::atomic<StreamAllocator*> allocator{nullptr};
  std::atomic<uint8_t> direction{kForward};
  std::atomic<uint64_t> options{0};

  mutable Cs streamLock;
  int32_t random GUARDED_BY(streamLock) = 0;
  uint64_t videoLimit GUARDED_BY(streamLock) = UINT64_MAX;
  uint64_t audioLimit GUARDED_BY(streamLock) = UINT64_MAX;
  int32_t aggregate GUARDED_BY(streamLock) = 0;
  int32_t selecting GUARDED_BY(streamLock) = 0;
  QueueMap videoQueues GUARDED_BY(streamLock);  // samples of type 1 and 3
  QueueMap audioQueues GUARDED_BY(streamLock);  // samples of type 2
  // Samples queued over each map, kept with every change of a queue's count.
  uint64_t videoTotal GUARDED_BY(streamLock) = 0;
  uint64_t audioTotal GUARDED_BY(streamLock) = 0;
  std::unique_ptr<PresentationMgr> presentation GUARDED_BY(streamLock);

  Cs pluginLock;
  std::wstring pluginDir GUARDED_BY(pluginLock);
  std::shared_ptr<PluginLoader> pluginLoader GUARDED_BY(pluginLock);

  Cs decoderLock;
  std::atomic<uint64_t> clears{0};
  DecoderMap videoDecoders GUARDED_BY(decoderLock);
  DecoderMap audioDecoders GUARDED_BY(decoderLock);
  CacheMap pictureCaches GUARDED_BY(decoderLock);
  std::map<StreamId, LeadingSamples> leadingSamples GUARDED_BY(decoderLock);
  std::deque<uint32_t> outputFormats GUARDED_BY(decoderLock);
  std::map<Guid, std::list<Guid>> decoderPreferences GUARDED_BY(decoderLock);
  uint64_t backwardBudget GUARDED_BY(decoderLock) = kBackwardBudget;

  Cs pacingLock ACQUIRED_AFTER(streamLock);
  std::unique_ptr<SpeedController> sharedClock GUARDED_BY(pacingLock);
  ControllerMap streamClocks GUARDED_BY(pacingLock);
};

}  // namespace Tamrel
