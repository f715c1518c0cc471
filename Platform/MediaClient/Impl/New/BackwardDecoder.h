// BackwardDecoder: the pictures of backward play, group of pictures by group.
//
// Backward play shows each group of pictures newest first by display time,
// exactly forward play reversed. When a stream's first sample of a group is
// taken (its newest in decoding order; the rest of the group is still queued
// behind it, key frame last), the group is copied out of the queue (the
// queue keeps the samples for ordering and counting), decoded in decoding
// order from its key frame and drained, and its pictures, in the decoder's
// display order, are kept in the stream's picture cache. Each later sample
// of the group that is taken is answered with the newest picture not yet
// handed out. The cache is bounded (SetBudget, kBudget by default): when the
// budget is reached, or the host's allocator refuses a record, the newest
// pictures that fit are kept and the older ones are decoded again from the
// group's key frame once they are due, so memory never costs a picture, only
// decoding work (between once per picture and once per picture and pass). A
// group is valid only for the queue it came from and only while that queue
// was not flushed (QueueStamp).
//
// A frame-threaded decoder holds several pictures in flight: draining it
// at the end of every group would leave its threads idle while the last
// pictures of the group come out one by one. When the group before (the
// next one backward) is queued whole by the time the current group's
// samples are in the decoder, and both are closed (no picture after a key
// frame is shown before it), the next group's samples follow instead of the
// drain, until every picture of the current group is out; what that next
// group gave so far waits (NextGroup) and its pass goes on when it starts,
// provided it is the very group that was decoded ahead. Anything else that
// uses the decoder meanwhile first throws what it holds away (Settle).
//
// While the host steps through the pictures of the group being shown, which
// come from the cache, the decoder would sit idle: after each picture shown
// the owner feeds one more sample of the group decoded ahead (FeedAhead),
// within the budget left beside the pictures still to show, so that the
// group is decoded by the time it starts.
//
// The samples of a group whose pictures are made or being made stay queued
// only for the order of presentation: HeldSamples tells how many, so that
// the buffering does not count them against the host (it asks for the
// group before them instead, which the decoder needs next).
//
// A group's own leading pictures can only be made from the group before it
// (which comes later in backward play): the samples they need are carried
// on and decoded behind that group; DrainWaiting makes what is still owed
// when no earlier group comes.
//
// Threads and locking: no lock of its own. Its one owner, the multiple stream
// manager, makes every call under its decoder lock (the media thread decodes,
// host control calls forget streams), so every field is guarded by that lock.
// The codec manager passed in is the stream's video decoder, used under the
// same lock.
//
// Ownership: the copied samples are plain byte copies; every cached picture
// is an OwnedStream, given back to the allocator it came from when it is
// dropped. A picture handed out (out parameter) belongs to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "AvStreamMgr.h"
#include "CodecMgr.h"
#include "Guid.h"
#include "OwnedStream.h"
#include "Stream.h"
#include "StreamAllocator.h"
#include "StreamId.h"

namespace Tamrel {

class BackwardDecoder {
 public:
  // Identity of one queue at one moment: which queue object (a process-wide
  // serial number, never reused) and how often it has been cleared. A group
  // of pictures or a cached picture is valid only for the stamp it came from.
  struct QueueStamp {
    uint64_t serial = 0;  // 0: no queue
    uint64_t generation = 0;
    bool operator==(const QueueStamp& o) const { return serial == o.serial && generation == o.generation; }
    bool operator!=(const QueueStamp& o) const { return !(*this == o); }
  };
  // The stream's video decoder, or null when it has none.
  using CodecLookup = std::function<CodecMgr*(const StreamId&)>;

  // Bytes of decoded pictures kept per stream: enough for a 1080p group of
  // 25 pictures in any 4:2:0 or 4:2:2 output format.
  static constexpr uint64_t kBudget = 128ull << 20;

  BackwardDecoder() = default;
  BackwardDecoder(const BackwardDecoder&) = delete;
  BackwardDecoder& operator=(const BackwardDecoder&) = delete;

  using SampleCopies = std::vector<std::vector<uint8_t>>;

  void SetBudget(uint64_t bytes) { budget = bytes; }

  // True when the sample at time is a later sample of the group the stream is
  // showing (from the queue stamped current, of codecType): it counts as
  // taken, and NextPicture gives its picture. Otherwise the stream's group,
  // if any, is finished: the sample starts another one.
  bool TakeMember(const StreamId& id, const QueueStamp& current, const Guid& codecType, int64_t time);
  // The picture of the member at time that TakeMember took: 0 with a record
  // the caller owns; 1705 none (also when the group was dropped meanwhile);
  // 102 no record could be had.
  int NextPicture(CodecMgr& codec, const StreamId& id, int64_t time, Stream*& out);
  // Starts the group of sample: gop holds the rest of it in decoding order,
  // key frame first (null when sample is a start point of its own), taken
  // from the queue stamped taken. Decodes the group's first pass and gives
  // sample's picture as NextPicture does. Pictures come from allocator.
  // wantsNext set: the group's samples are in the decoder and the group
  // before may follow them; the caller then finishes with ContinueGroup
  // (the result is not yet sample's).
  int StartGroup(CodecMgr& codec, StreamAllocator* allocator, const QueueStamp& taken, const AvStreamMgr::Gop* gop,
                 const Stream& sample, Stream*& out, bool& wantsNext);
  // Finishes the group StartGroup left open for the sample at time: next
  // holds the group queued before it (decoding order, key frame first; empty
  // when none is queued whole), decoded behind it when it may be, else the
  // decoder is drained. Then gives the sample's picture as StartGroup does.
  int ContinueGroup(CodecMgr& codec, const StreamId& id, const QueueStamp& taken, int64_t time, SampleCopies next,
                    Stream*& out);
  // A picture of the stream was shown: one more sample of the group decoded
  // ahead goes to the decoder when the budget leaves room for its picture
  // beside those still to show. Nothing when no group is decoded ahead or
  // all its samples are in.
  void FeedAhead(const StreamId& id, CodecMgr& codec);
  // Samples still queued whose pictures this decoder made or is making: the
  // untaken samples of the group being shown and every sample of the group
  // decoded ahead, per stream and queue stamp.
  struct Held {
    StreamId id;
    QueueStamp stamp;
    uint64_t samples = 0;
  };
  void HeldSamples(std::vector<Held>& out) const;
  // The stream's decoder is about to be used for something else: whatever a
  // pass left in it goes, with the pictures decoded ahead.
  void Settle(const StreamId& id, CodecMgr& codec);
  // The group taken from the queue stamped taken could not go back into it:
  // its cached pictures are stale.
  void DropStale(const StreamId& id, const QueueStamp& taken);
  // Every picture and carried sample of the stream goes.
  // codec is the stream's decoder (null: none); it is left holding nothing
  // of a pass. A first pass left open for ContinueGroup is finished first,
  // so the sample being decoded still gets its picture; the rest goes then.
  void Forget(const StreamId& id, CodecMgr* codec);
  // Every stream's go, as Forget does.
  void Clear(const CodecLookup& codecFor);

  // The next picture owed for the samples taken, of the stream (any stream
  // when id is null): 0 with a record the caller owns; 1705 none.
  int DrainOwed(const StreamId& id, const CodecLookup& codecFor, Stream*& out);
  // The end of backward play: the pictures of groups that waited for the
  // group before them, which did not come, made from their own samples as
  // far as they go, newest first. 0 with a record the caller owns; 1705 none.
  int DrainWaiting(const StreamId& id, const CodecLookup& codecFor, StreamAllocator* allocator, Stream*& out);

 private:
  struct Pass;

  // Backward play of one stream's current group of pictures.
  struct PictureCache {
    PictureCache();
    ~PictureCache();
    PictureCache(PictureCache&&) noexcept;
    PictureCache& operator=(PictureCache&&) noexcept;
    StreamId id;
    QueueStamp stamp;  // the queue the group came from
    Guid codecType;
    StreamAllocator* allocator = nullptr;  // where the pictures come from
    // The group's samples in decoding order, key frame first: copies, so
    // that any picture can be decoded again while the queue hands the
    // originals out.
    SampleCopies samples;
    // Header times of the group's samples, and of those not yet taken:
    // taking one of them asks for the picture its place stands for (the
    // n-th sample taken, the n-th newest picture).
    std::set<int64_t> members;
    std::set<int64_t> left;
    size_t total = 0;  // pictures the group gives (known after its first pass)
    // Pictures decoded ahead: display indices [firstCached, firstCached +
    // pictures.size()), oldest first; the next one due is at the back.
    std::deque<OwnedStream> pictures;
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
    // The first pass while it is open: the samples fed so far, the pictures
    // out so far. Set between StartGroup and ContinueGroup, and for a group
    // decoded ahead.
    std::unique_ptr<Pass> open;
    // Forgotten while its first pass was open: only the picture of the
    // sample being decoded is still handed out, then the group goes.
    bool forgotten = false;
    // Bytes of the group shown before it that count against the budget
    // too: set for a group decoded ahead.
    uint64_t reserved = 0;
  };
  // The key frame and the leading samples of a group shown already whose
  // leading pictures could not be made from it: they are decoded behind the
  // group that comes next (the earlier one), from the same queue.
  struct LeadingSamples {
    QueueStamp stamp;
    Guid codecType;
    SampleCopies samples;      // key frame first
    std::set<int64_t> owed;    // header times whose pictures are owed
  };
  // One decoding pass over a group: where it stands.
  struct Pass {
    Pass(CodecMgr& codec, PictureCache& cache, size_t upper)
        : codec(&codec), cache(&cache), upper(upper), firstPass(upper == SIZE_MAX) {}
    CodecMgr* codec;
    PictureCache* cache;
    size_t upper;  // the newest display index kept (SIZE_MAX: first pass)
    bool firstPass;
    size_t fed = 0;    // samples of the group given to the decoder
    size_t index = 0;  // display index of the next picture out
    bool full = false;
    // Header times of the samples of the next group fed behind this one
    // whose group was given up: their pictures are let go.
    std::set<int64_t> foreign;
    // First pass: the sample and display time of each picture, by display index.
    std::vector<int64_t> sources;
    std::vector<int64_t> shownAt;
  };

  // The group's next picture, newest first: from the cache, or decoded
  // again from the group's key frame.
  // needs the owner's decoder lock; waits: no; host: codec plug-ins, allocator.
  int NextGroupPicture(CodecMgr& codec, PictureCache& cache, int64_t time, Stream*& out);
  // The first picture owed for the samples taken: from the cache, or
  // decoded again from the group's key frame; 1705 when none is owed.
  // needs the owner's decoder lock; waits: no; host: codec plug-ins, allocator.
  int TakeOwed(CodecMgr& codec, PictureCache& cache, Stream*& out);
  // The group is done with (or given up): its pictures go, and when every
  // sample of it was taken, the samples whose pictures it could not make
  // are kept for the next group.
  // needs the owner's decoder lock; waits: no; host: allocator.
  void FinishGroup(const StreamId& id);
  // FinishGroup once every sample was taken and every picture handed out.
  // needs the owner's decoder lock; waits: no; host: allocator.
  void FinishIfDone(const StreamId& id);
  // Decodes the group from its key frame and keeps, within the budget, the
  // newest pictures with display index at most upper. 0, or 102 when not
  // even one record could be had.
  // needs the owner's decoder lock; waits: no; host: codec plug-ins, allocator.
  // A first pass with mayOpen may stop with the group's samples fed (the
  // pass kept open in the cache): then kPassOpen.
  int DecodeGroupPass(CodecMgr& codec, PictureCache& cache, size_t upper, bool mayOpen = false);
  // The open first pass, drained (or followed by next) and closed.
  // needs the owner's decoder lock; waits: no; host: codec plug-ins, allocator.
  int CloseFirstPass(PictureCache& cache, SampleCopies next);
  // Feeds the next group behind the open pass until every picture of the
  // pass's group is out; true when it did, its pictures and pass then kept
  // in nextGroups (a next group too short for that is drained with it and
  // kept decoded whole; result is the drain's). False: the pass still has
  // pictures to drain (those of the next group are let go).
  // needs the owner's decoder lock; waits: no; host: codec plug-ins, allocator.
  bool FeedNextGroup(PictureCache& cache, Pass& pass, SampleCopies next, int& result);
  // Whether the open pass may be followed by another group at all.
  // needs the owner's decoder lock; waits: no; host: no.
  bool MayFollow(const PictureCache& cache, const Pass& pass) const;
  // The group decoded ahead for the stream, when it is the one cache now
  // starts (same queue, codec and samples, nothing carried): taken over.
  // needs the owner's decoder lock; waits: no; host: allocator.
  void AdoptNextGroup(PictureCache& cache);
  // No picture after the key frame (the first) is shown before it.
  static bool Closed(const SampleCopies& samples);
  // The decoder may hold what a pass left (an open pass or a group ahead).
  // needs the owner's decoder lock; waits: no; host: the plug-in.
  void Discard(CodecMgr& codec, const StreamId& id);
  // The pass's decodes of the group's samples, then its drains.
  // needs the owner's decoder lock; waits: no; host: codec plug-ins, allocator.
  int DecodeSamples(Pass& pass);
  // Pictures of other's group (the next one) go to other.
  int DrainPictures(Pass& pass, Pass* other = nullptr);
  // Keeps one picture of the pass (or lets it go when it is past upper).
  // needs the owner's decoder lock; waits: no; host: allocator.
  void Keep(Pass& pass, OwnedStream picture);
  // The first pass learnt the group's pictures: which are owed, shown now
  // or withheld.
  // needs the owner's decoder lock; waits: no; host: no.
  void LearnOrder(Pass& pass);
  // Lets the oldest kept picture go; false when none is kept.
  // needs the owner's decoder lock; waits: no; host: allocator.
  static bool MakeRoom(PictureCache& cache);
  static constexpr int kPassOpen = -1;
  // The allocator refused a record: what is kept, less one, is all its pool
  // leaves this stream.
  // needs the owner's decoder lock; waits: no; host: allocator.
  static bool Refused(PictureCache& cache);
  // needs the owner's decoder lock; waits: no; host: allocator.
  static void FitPool(PictureCache& cache);
  // needs the owner's decoder lock; waits: no; host: allocator.
  static void DropPictures(PictureCache& cache);

  uint64_t budget = kBudget;
  std::map<StreamId, PictureCache> pictureCaches;
  std::map<StreamId, LeadingSamples> leadingSamples;
  // Groups decoded ahead, behind the one being shown, with their open pass.
  std::map<StreamId, PictureCache> nextGroups;
  // Streams whose decoder may hold what a pass left in it.
  std::set<StreamId> unsettled;
  // Streams whose groups are not followed by the next one: the host's pool
  // refused a record, or the decoder showed the next group's pictures
  // first. Until the direction changes or play stops.
  std::set<StreamId> noFollow;
};

}  // namespace Tamrel
