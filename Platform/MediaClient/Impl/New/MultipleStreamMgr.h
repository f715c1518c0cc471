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
//    the counts (GetBufferedCount on every push: running totals, less
//    the backward groups the decoder holds);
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
//  - decoderLock: the decoder maps, the decoder settings and the backward
//                 decoder with its per-stream picture caches.
//  - pacingLock:  the shared controller and the stream controllers.
// Lock-free (atomic): allocator, direction, options.
// The private functions carry their locks on their declarations (REQUIRES:
// held by the caller; EXCLUDES: taken inside), and the last line of each
// one's comment says what it `needs` (locks held by the caller), `takes`
// (locks it takes itself), whether it `waits` and which `host` code it calls
// (allocator, codec plug-ins, the log sink). None of them waits: pacing
// returns the time to wait, and the caller waits.
//
// Ownership: a queued sample belongs to its queue; PopStream hands it to the
// caller; a decoded record from Decode belongs to the caller. Every record
// the manager takes goes back through the allocator exactly once (without an
// allocator records are byte arrays, freed with delete[], as the queues do).
// Every queue, decoder and controller has exactly one owning manager.
//
// Backward play of encoded video goes group of pictures by group through
// the manager's BackwardDecoder (its pictures cached under decoderLock).
//
// Sources: MultipleStreamMgr.cpp (configuration, push and pop, queries,
// pacing), MultipleStreamMgrRemoval.cpp (removal and transfer),
// MultipleStreamMgrDecode.cpp (decoding).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AvStreamMgr.h"
#include "BackwardDecoder.h"
#include "CodecMgr.h"
#include "Cs.h"
#include "ExpectedDecoder.h"
#include "Guid.h"
#include "OwnedStream.h"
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
  // The size of a processor cache line, for members written by different
  // threads that must not share one.
  static constexpr size_t kCacheLine = 64;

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
  // The calling thread decodes this manager's streams from now on: its
  // queued video streams are counted under it for the decoders' shares
  // (DecoderThreads).
  // takes streamLock; waits: no; host: no.
  void SetFeeder() EXCLUDES(streamLock);
  // 1 when every bit of mask is set (1 for mask 0).
  virtual int HasOptions(uint64_t mask);

  // Queues one sample: 0 when the manager took it; any other result leaves it
  // with the caller (104 null or unknown type, 1713 a limit, the queue's own
  // refusals, 102 no end-of-stream record could be made). An end-of-stream
  // sample (state 3) is replaced by the manager's own record, queued with the
  // video queue of its stream; the incoming sample is released only once that
  // record has been accepted. force non-zero skips every buffer limit.
  virtual int PushStream(Stream* sample, int force) EXCLUDES(streamLock);
  // PushStream that also gives the samples buffered over all of the
  // manager's queues right after it (taken or refused; as GetBufferedCount
  // counts them), read under the same hold of the stream lock, so that the
  // push path need not lock again to count them.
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
  // Backward play's counterpart: the latest time a video picture still to
  // come may be shown at, the latest display time (the sample's time when
  // it carries none, or is raw) of the video queues' heads, which are their newest
  // samples (end records do not count). Backward continuous play queues
  // start points only, each decoded into its one picture when it is taken,
  // so no decoder holds a picture between passes. False when no queue
  // holds a video sample.
  // Media thread, backward play.
  bool LatestPictureTime(int64_t& time) EXCLUDES(streamLock);
  // The time of the video picture still to come that is shown first in
  // direction: NextPictureTime forward, LatestPictureTime backward.
  bool FirstShownPictureTime(uint8_t direction, int64_t& time) EXCLUDES(streamLock, decoderLock);
  // Counts the times queues were emptied (Flush, Stop, ClearStream) or the
  // direction changed (a flush moves it in the hold that empties the
  // queues): a holder of pictures taken out before can tell they
  // are no longer wanted. (A removed stream's pictures are simply no longer
  // wanted by the client.)
  uint64_t GetClearCount() const { return clears.load(); }
  // 0 with the next sample (the caller owns it); 105 nothing to present (a
  // stale entry is used up); 1716 backward play, the chosen video queue holds
  // no start point yet (nothing changes).
  virtual int PopStream(Stream*& out) EXCLUDES(streamLock, pacingLock);
  // For a media thread that shows unencoded video one frame after another:
  // takes up to max samples out in one hold, in the order PopStream gives
  // them, appending them to out (the caller owns them). Stops at the first
  // that is not unencoded video (an end record, audio, data, an encoded
  // picture), which stays queued for PopStream. Takes nothing backward,
  // with options or a random order, or once a video decoder was made
  // (those choose the next sample otherwise). clearCount gets the clear
  // count read in the same hold: a flush after the take moves it. The
  // earliest time taken counts for NextPictureTime until SetTakenAhead says
  // otherwise. Returns how many were taken.
  // takes streamLock; waits: no; host: no.
  size_t PopRawAhead(std::deque<Stream*>& out, size_t max, uint64_t& clearCount) EXCLUDES(streamLock);
  // What the caller still holds of what PopRawAhead gave: the time of the
  // earliest (any false: none). Media thread, as it hands them on.
  void SetTakenAhead(bool any, int64_t time);
  virtual int IsStreamEmpty(const StreamId& id) EXCLUDES(streamLock);
  virtual int IsEmpty() EXCLUDES(streamLock);
  // False when nothing was queued at the last change of the queues: a look
  // without the stream lock, for a media thread that has just taken the
  // last sample and would otherwise take the lock, which the pushing host
  // wants for its next sample, only to find the queues empty. A sample
  // pushed after the look sets its thread's wake event, which the thread
  // reset before it looked.
  // (The totals change only under the stream lock; this is their one read
  // without it.)
  bool MayHaveQueued() const NO_THREAD_SAFETY_ANALYSIS { return videoTotal.load() + audioTotal.load() != 0; }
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
  // The queued samples that count against the host's buffer: all of them
  // but those whose pictures backward play has made or is making (they stay
  // queued only for the order of presentation, and the decoder wants the
  // group before them next).
  uint64_t GetBufferedCount() EXCLUDES(streamLock);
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
  static constexpr uint64_t kBackwardBudget = BackwardDecoder::kBudget;
  virtual void SetBackwardBudget(uint64_t bytes) EXCLUDES(decoderLock);
  // Video decoder calls of the decoders this manager holds (drains
  // included).
  virtual uint64_t GetDecoderCalls() EXCLUDES(decoderLock);
  // Backward play: the picture the stream's last decode gave was handed on.
  // While the pictures of the group being shown come from the cache, the
  // decoder goes on meanwhile with the group decoded ahead, one sample, so
  // that it is decoded by the time it starts; nothing when no group is
  // decoded ahead or all of it is in. Called by the decoding thread after
  // the picture was shown, so that the host's next request and this decode
  // overlap.
  // takes decoderLock, then streamLock; waits: no; host: codec plug-ins, allocator.
  void FeedAhead(const StreamId& id) EXCLUDES(decoderLock, streamLock);
  // Called on the decoding thread, with no lock of this manager held, when
  // backward play has taken a group of pictures out of a queue for its
  // first pass: the queued count has dropped, and the host may be asked for
  // the group before. Set before the first decode; none by default.
  void SetGroupTakenNotice(std::function<void()> notice) { groupTaken = std::move(notice); }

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
  using QueueStamp = BackwardDecoder::QueueStamp;
  struct QueueSlot {
    std::unique_ptr<AvStreamMgr> queue;
    uint64_t serial = 0;
    // Claimed by the stream's first encoded video sample: the stream counts
    // towards the decoder threads' shares, under the manager's feeder, for
    // as long as its queue lives; moved with it to another manager.
    ExpectedDecoder expected;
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

  using ControllerMap = std::map<StreamId, std::unique_ptr<SpeedController>>;

  // A process-wide serial number for a new queue, never reused.
  // takes: none; waits: no; host: no.
  static uint64_t NextSerial();
  // A running total follows one queue's count from before to after.
  // needs the lock of the map the total belongs to; waits: no; host: no.
  static void AdjustTotal(std::atomic<uint64_t>& total, uint64_t before, uint64_t after) {
    total.store(total.load() - before + after);
  }
  // A record of size bytes from the allocator (new uint8_t[] without one).
  // takes: none; waits: no; host: allocator.
  OwnedStream AllocateRecord(uint64_t size);
  // Gives a record the manager holds by raw pointer back (null: nothing).
  // takes: none; waits: no; host: allocator.
  void ReleaseRecord(Stream* record);
  // The manager's own end-of-stream record for incoming; empty when none
  // could be had.
  // takes: none; waits: no; host: allocator.
  OwnedStream BuildEndOfStream(const Stream& incoming);

  // The end-of-stream path of PushCounted: the manager's own record is
  // queued, and the incoming sample released once it was taken.
  // takes streamLock; waits: no; host: allocator.
  int PushEndOfStream(Stream& incoming, uint64_t& queued) EXCLUDES(streamLock);
  // Queues one sample with its class's queue (made when new), keeping the
  // totals and the presentation order.
  // needs streamLock; waits: no; host: the log sink (a refused duplicate).
  int QueueSample(Stream* sample, int force) REQUIRES(streamLock);
  // The queues of a sample type: video for video and data, audio for audio,
  // null for any other.
  // needs streamLock; waits: no; host: no.
  QueueMap* QueuesFor(uint8_t type) REQUIRES(streamLock);
  // The stream's slot in queues, made and configured when it has none.
  // needs streamLock; waits: no; host: no.
  QueueSlot& SlotFor(QueueMap& queues, const StreamId& id) REQUIRES(streamLock);
  // PopStream's option scans (AudioFirst, then SoonestVideoFirst): true with
  // the stream chosen.
  // takes streamLock, then pacingLock (one at a time); waits: no; host: no.
  bool ChooseByOptions(StreamId& chosen, bool& chosenAudio) EXCLUDES(streamLock, pacingLock);
  // The stream's slot in queues, or null.
  // needs streamLock; waits: no; host: no.
  QueueSlot* FindSlot(QueueMap& queues, const StreamId& id) REQUIRES(streamLock);
  // The identity of the queue in slot now (serial 0 for null).
  // needs streamLock; waits: no; host: no.
  QueueStamp StampOf(const QueueSlot* slot) REQUIRES(streamLock);
  // Samples in the stream's queue of that map; 0 without one.
  // needs streamLock; waits: no; host: no.
  uint64_t CountIn(QueueMap& queues, const StreamId& id) REQUIRES(streamLock);
  // The running total of queues (videoTotal or audioTotal).
  // needs streamLock; waits: no; host: no.
  std::atomic<uint64_t>& TotalOf(const QueueMap& queues) REQUIRES(streamLock);
  // The stream's entries made anew from its queues' heads: one entry per
  // queue that holds a sample.
  // needs streamLock; waits: no; host: no.
  void ResyncEntries(const StreamId& id) REQUIRES(streamLock);
  // An entry for queue's head sample, when it has one.
  // needs streamLock; waits: no; host: no.
  void PushHeadEntry(AvStreamMgr& queue) REQUIRES(streamLock);
  // Takes the head of the stream's queue of that map for an entry popped
  // (exactEntry: the entry named kind and time) or chosen by an option scan.
  // needs streamLock; waits: no; host: no.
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

  // The shared plug-in loader, made from the plug-in directory on first use
  // (outside the lock); null when none can be made.
  // takes pluginLock; waits: no; host: the plug-in modules (loading).
  std::shared_ptr<PluginLoader> GetLoader() EXCLUDES(pluginLock);
  // The stream's decoder in decoders, made and configured when it has none.
  // needs decoderLock; waits: no; host: no.
  CodecMgr* GetDecoder(DecoderMap& decoders, const StreamId& id, const std::shared_ptr<PluginLoader>& loader,
                       bool video) REQUIRES(decoderLock);
  // The stream's video decoder, set up anew when the sample's codec type is
  // not the one it decodes (its backward pictures then go).
  // needs decoderLock; waits: no; host: codec plug-ins, allocator.
  CodecMgr* GetVideoDecoder(const StreamId& id, const Guid& codecType, const std::shared_ptr<PluginLoader>& loader)
      REQUIRES(decoderLock);
  // One sample through its stream's decoder.
  // takes pluginLock, then decoderLock; waits: no; host: codec plug-ins, allocator.
  int SingleDecode(Stream* sample, Stream*& out) EXCLUDES(pluginLock, decoderLock);
  // An encoded video sample in backward play: its picture from the group it
  // belongs to (BackwardDecoder), the group taken out of its queue and put
  // back around the first pass.
  // takes pluginLock, streamLock, decoderLock, one at a time; waits: no;
  // host: codec plug-ins, allocator.
  int DecodeBackwardVideo(Stream* sample, Stream*& out) EXCLUDES(streamLock, pluginLock, decoderLock);
  // The stamp of the stream's video queue now.
  // takes streamLock; waits: no; host: no.
  QueueStamp VideoStampOf(const StreamId& id) EXCLUDES(streamLock);
  // The group at the head of the stream's video queue, taken out (counts do
  // not see it), and taken set to the queue's stamp; null when there is none.
  // takes streamLock; waits: no; host: no.
  std::unique_ptr<AvStreamMgr::Gop> TakeHeadGop(const StreamId& id, QueueStamp& taken) EXCLUDES(streamLock);
  // The group goes back into the queue it came from when that queue is still
  // the one stamped taken; otherwise its samples go and its pictures are stale.
  // takes streamLock, then decoderLock; waits: no; host: allocator.
  void ReturnHeadGop(const StreamId& id, const QueueStamp& taken, std::unique_ptr<AvStreamMgr::Gop> gop)
      EXCLUDES(streamLock, decoderLock);
  // Copies of the group now at the head of the stream's video queue when it
  // is queued whole and the queue is still the one stamped taken; else empty.
  // takes streamLock; waits: no; host: no.
  void CopyHeadGop(const StreamId& id, const QueueStamp& taken, BackwardDecoder::SampleCopies& copies)
      EXCLUDES(streamLock);
  // The stream's video decoder for the backward decoder's drains; the lookup
  // is called only inside them, with decoderLock held.
  // needs decoderLock; waits: no; host: no.
  BackwardDecoder::CodecLookup VideoCodecLookup() REQUIRES(decoderLock);
  // The samples still queued whose pictures the backward decoder made or is
  // making, noted for GetBufferedCount.
  // takes decoderLock, then streamLock; waits: no; host: no.
  void NoteHeldSamples() EXCLUDES(streamLock, decoderLock);
  // Samples of heldSamples that the queues still hold under the same stamp.
  // needs streamLock; waits: no; host: no.
  uint64_t HeldCountLocked() REQUIRES(streamLock);
  // The stream's backward pictures and carried samples go, and with them
  // what was noted held.
  // takes decoderLock, then streamLock; waits: no; host: allocator.
  void DropCacheOf(const StreamId& id) EXCLUDES(decoderLock, streamLock);
  // The three phases of AdoptStreams, each holding a lock of one manager at
  // a time (the source's, then this one's); what is surplus goes after.
  // takes source.streamLock, then streamLock; waits: no; host: allocator.
  void AdoptQueues(MultipleStreamMgr& source, const std::set<StreamId>& ids) EXCLUDES(streamLock);
  // takes source.decoderLock, then decoderLock; waits: no; host: codec plug-ins, allocator.
  void AdoptDecoders(MultipleStreamMgr& source, const std::set<StreamId>& ids) EXCLUDES(decoderLock);
  // takes source.pacingLock, then pacingLock; waits: no; host: no.
  void AdoptClocks(MultipleStreamMgr& source, const std::set<StreamId>& ids) EXCLUDES(pacingLock);

  // The stream's controller, made as a copy of the shared one when new.
  // needs pacingLock; waits: no; host: no.
  SpeedController* ControllerFor(const StreamId& id) REQUIRES(pacingLock);

  std::atomic<StreamAllocator*> allocator{nullptr};
  // Configuration, written before the first decode and only read after.
  std::function<void()> groupTaken;
  std::atomic<uint8_t> direction{kForward};
  std::atomic<uint64_t> options{0};
  // What the media thread holds of PopRawAhead's samples (SetTakenAhead):
  // set in PopRawAhead's hold, so that a reading of the queues under the
  // stream lock finds every sample queued or taken ahead; read by
  // NextPictureTime.
  std::atomic<bool> aheadAny{false};
  std::atomic<int64_t> aheadTime{0};

  // The stream group starts a cache line of its own and the next group
  // starts another: the host thread and the media thread write it for every
  // sample, and the settings above (read on every take) and the decoder
  // group below must not share its lines, or each of those reads would
  // wait for the line to come back from the other thread's core.
  alignas(kCacheLine) mutable Cs streamLock;
  // Samples queued over the video (and data) queues, kept with every change
  // of a queue's count. On the lock's own line: it changes under the lock
  // with every push and every take, so the line each side's lock brings
  // over carries it too, rather than a second line moving as well. Changed
  // only under the lock; atomic for MayHaveQueued's look without it, which
  // so reads a line the push writes anyway.
  std::atomic<uint64_t> videoTotal GUARDED_BY(streamLock){0};
  int32_t random GUARDED_BY(streamLock) = 0;
  uint64_t videoLimit GUARDED_BY(streamLock) = UINT64_MAX;
  uint64_t audioLimit GUARDED_BY(streamLock) = UINT64_MAX;
  int32_t aggregate GUARDED_BY(streamLock) = 0;
  // Written only when it changes: the push path reads the limits beside it
  // for every sample, and a take that wrote it every time would take that
  // line away from the pushing thread's core.
  int32_t selecting GUARDED_BY(streamLock) = 0;
  QueueMap videoQueues GUARDED_BY(streamLock);  // samples of type 1 and 3
  // The thread that decodes this manager's streams (SetFeeder); a default
  // id until it has said so.
  std::thread::id feeder GUARDED_BY(streamLock);
  QueueMap audioQueues GUARDED_BY(streamLock);  // samples of type 2
  // Samples queued over the audio queues, as videoTotal.
  std::atomic<uint64_t> audioTotal GUARDED_BY(streamLock){0};
  // Queued samples whose pictures the backward decoder holds or is making
  // (NoteHeldSamples); counted only while their queue keeps its stamp.
  std::vector<BackwardDecoder::Held> heldSamples GUARDED_BY(streamLock);
  std::unique_ptr<PresentationMgr> presentation GUARDED_BY(streamLock);

  alignas(kCacheLine) Cs pluginLock;
  std::wstring pluginDir GUARDED_BY(pluginLock);
  std::shared_ptr<PluginLoader> pluginLoader GUARDED_BY(pluginLock);

  Cs decoderLock;
  std::atomic<uint64_t> clears{0};
  DecoderMap videoDecoders GUARDED_BY(decoderLock);
  // Set once the manager has had a video decoder (made or adopted); never
  // cleared. Until then no picture can be held back, and the order of the
  // next stream is the queues' alone: raw streams pay no decoder lock for it.
  std::atomic<bool> hadVideoDecoder{false};
  DecoderMap audioDecoders GUARDED_BY(decoderLock);
  BackwardDecoder backward GUARDED_BY(decoderLock);
  std::deque<uint32_t> outputFormats GUARDED_BY(decoderLock);
  std::map<Guid, std::list<Guid>> decoderPreferences GUARDED_BY(decoderLock);

  Cs pacingLock ACQUIRED_AFTER(streamLock);
  std::unique_ptr<SpeedController> sharedClock GUARDED_BY(pacingLock);
  ControllerMap streamClocks GUARDED_BY(pacingLock);
};

}  // namespace Tamrel
