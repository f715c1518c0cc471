#include "BackwardDecoder.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "ResultCodes.h"

namespace Tamrel {

namespace {

std::vector<uint8_t> CopyOf(const Stream& s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
  return std::vector<uint8_t>(bytes, bytes + s.TotalSize());
}

const Stream* AsStream(const std::vector<uint8_t>& bytes) { return reinterpret_cast<const Stream*>(bytes.data()); }

}  // namespace

BackwardDecoder::PictureCache::PictureCache() = default;
BackwardDecoder::PictureCache::~PictureCache() = default;
BackwardDecoder::PictureCache::PictureCache(PictureCache&&) noexcept = default;
BackwardDecoder::PictureCache& BackwardDecoder::PictureCache::operator=(PictureCache&&) noexcept = default;

// ---------------------------------------------------------------------------
// Groups

bool BackwardDecoder::TakeMember(const StreamId& id, const QueueStamp& current, const Guid& codecType,
                                 int64_t time) {
  auto it = pictureCaches.find(id);
  if (it == pictureCaches.end()) return false;
  PictureCache& cache = it->second;
  if (cache.stamp == current && cache.codecType == codecType && cache.left.erase(time) != 0) return true;
  FinishGroup(id);  // this sample starts another group
  return false;
}

int BackwardDecoder::NextPicture(CodecMgr& codec, const StreamId& id, int64_t time, Stream*& out) {
  // The group is gone when the stream's decoder was set up anew for another
  // codec type between TakeMember and now: its pictures are void.
  auto it = pictureCaches.find(id);
  if (it == pictureCaches.end()) return kErrNoOutput;
  const int result = NextGroupPicture(codec, it->second, time, out);
  FinishIfDone(id);
  return result;
}

int BackwardDecoder::StartGroup(CodecMgr& codec, StreamAllocator* allocator, const QueueStamp& taken,
                                const AvStreamMgr::Gop* gop, const Stream& sample, Stream*& out, bool& wantsNext) {
  wantsNext = false;
  const StreamId id = sample.streamId;
  const int64_t time = sample.time;
  const Guid codecType = sample.desc.videoEnc.codecType;
  // The group in decoding order, the requested sample last.
  SampleCopies samples;
  std::set<int64_t> members;
  if (gop != nullptr) {
    for (const auto& member : gop->samples) {
      samples.push_back(CopyOf(*member));
      members.insert(int64_t(member->time));
    }
  }
  samples.push_back(CopyOf(sample));
  std::set<int64_t> left = members;
  members.insert(time);

  // The pictures the group shown before this one could not make on its
  // own are made from this group: their samples go behind it.
  std::set<int64_t> owedBehind;
  auto carried = leadingSamples.find(id);
  if (carried != leadingSamples.end()) {
    if (carried->second.stamp == taken && carried->second.codecType == codecType) {
      for (std::vector<uint8_t>& bytes : carried->second.samples) samples.push_back(std::move(bytes));
      owedBehind = std::move(carried->second.owed);
    }
    leadingSamples.erase(carried);
  }
  PictureCache& cache = pictureCaches[id];
  DropPictures(cache);
  cache.id = id;
  cache.open.reset();
  cache.carried = std::move(owedBehind);
  cache.owed.clear();
  cache.produced.clear();
  cache.stamp = taken;
  cache.codecType = codecType;
  cache.allocator = allocator;
  cache.samples = std::move(samples);
  cache.members = std::move(members);
  cache.left = std::move(left);
  cache.total = SIZE_MAX;  // known after the first pass
  cache.poolLimit = SIZE_MAX;
  AdoptNextGroup(cache);
  if (cache.total == SIZE_MAX) {
    const int passed = DecodeGroupPass(codec, cache, SIZE_MAX, true);
    if (passed == kPassOpen) {
      wantsNext = true;
      return kOk;
    }
    if (passed != kOk) return passed;
  }
  const int result = NextGroupPicture(codec, cache, time, out);
  FinishIfDone(id);
  return result;
}

int BackwardDecoder::ContinueGroup(CodecMgr& codec, const StreamId& id, const QueueStamp& taken, int64_t time,
                                   SampleCopies next, Stream*& out) {
  auto it = pictureCaches.find(id);
  if (it != pictureCaches.end() && it->second.forgotten) {
    // Flushed or removed meanwhile: its pass was finished then, and only
    // this sample's picture is still owed.
    const int result = it->second.stamp == taken ? NextGroupPicture(codec, it->second, time, out) : kErrNoOutput;
    pictureCaches.erase(id);
    return result;
  }
  if (it == pictureCaches.end() || !it->second.open || it->second.stamp != taken) {
    Discard(codec, id);
    return kErrNoOutput;
  }
  PictureCache& cache = it->second;
  cache.open->codec = &codec;
  const int closed = CloseFirstPass(cache, std::move(next));
  if (closed != kOk) return closed;
  const int result = NextGroupPicture(codec, cache, time, out);
  FinishIfDone(id);
  return result;
}

void BackwardDecoder::FeedAhead(const StreamId& id, CodecMgr& codec) {
  auto ahead = nextGroups.find(id);
  if (ahead == nextGroups.end() || !ahead->second.open) return;
  PictureCache& next = ahead->second;
  Pass& pass = *next.open;
  if (pass.fed >= next.samples.size() || pass.full) return;
  // The pictures still to show of the group being shown count against the
  // budget too; one more picture of the size last made must fit beside them.
  auto shown = pictureCaches.find(id);
  const uint64_t showing = shown != pictureCaches.end() ? shown->second.cachedBytes : 0;
  uint64_t picture = 0;
  if (!next.pictures.empty()) picture = next.pictures.back()->TotalSize();
  else if (shown != pictureCaches.end() && !shown->second.pictures.empty())
    picture = shown->second.pictures.back()->TotalSize();
  if (showing + next.cachedBytes + picture > budget) return;
  next.reserved = showing;
  pass.codec = &codec;
  Stream* member = reinterpret_cast<Stream*>(next.samples[pass.fed].data());
  Stream* made = nullptr;
  const int decoded = codec.DecodeVideo(member, made);
  if (decoded == kErrNoMemory) {
    // The host's pool holds no two groups: the group is decoded when it
    // starts, from its key frame (the decoder is unsettled, so that start
    // discards what it holds now).
    noFollow.insert(id);
    nextGroups.erase(ahead);
    return;
  }
  ++pass.fed;
  if (decoded != kOk || made == nullptr) return;
  OwnedStream record(made, next.allocator);
  if (next.members.count(codec.GetLastSourceTime()) == 0) {
    // Not a picture of the group ahead: what the decoder holds is not what
    // the pass expects, so the group is decoded afresh when it starts.
    nextGroups.erase(ahead);
    return;
  }
  Keep(pass, std::move(record));
}

void BackwardDecoder::HeldSamples(std::vector<Held>& out) const {
  for (const auto& [id, cache] : pictureCaches) {
    if (cache.forgotten || cache.total == SIZE_MAX || cache.left.empty()) continue;
    out.push_back(Held{id, cache.stamp, uint64_t(cache.left.size())});
  }
  // The group decoded ahead is the decoder's whole, fed or not: its samples
  // are copied into its pass, and the decoder wants the group before it.
  for (const auto& [id, ahead] : nextGroups)
    if (!ahead.samples.empty()) out.push_back(Held{id, ahead.stamp, uint64_t(ahead.samples.size())});
}

void BackwardDecoder::Settle(const StreamId& id, CodecMgr& codec) {
  if (unsettled.count(id) != 0) Discard(codec, id);
}

void BackwardDecoder::Discard(CodecMgr& codec, const StreamId& id) {
  codec.DiscardVideo();
  unsettled.erase(id);
  nextGroups.erase(id);
  auto it = pictureCaches.find(id);
  if (it != pictureCaches.end() && it->second.open) {
    // An open first pass lost its decoder state: it is begun again when due.
    it->second.open.reset();
    DropPictures(it->second);
    it->second.total = SIZE_MAX;
  }
}

bool BackwardDecoder::Closed(const SampleCopies& samples) {
  if (samples.empty()) return false;
  int64_t key = AsStream(samples.front())->time;
  GetDisplayTime(AsStream(samples.front()), key);
  for (size_t i = 1; i < samples.size(); ++i) {
    int64_t shown = AsStream(samples[i])->time;
    GetDisplayTime(AsStream(samples[i]), shown);
    if (shown < key) return false;
  }
  return true;
}

bool BackwardDecoder::MayFollow(const PictureCache& cache, const Pass& pass) const {
  // Only a group decoded whole in one go, that owes nothing to the group
  // before and needs nothing from it, and a host that refused no record.
  return pass.firstPass && cache.poolLimit == SIZE_MAX && noFollow.count(cache.id) == 0 && cache.carried.empty() &&
         leadingSamples.count(cache.id) == 0 && cache.firstCached == 0 && cache.pictures.size() == pass.index &&
         Closed(cache.samples);
}

void BackwardDecoder::AdoptNextGroup(PictureCache& cache) {
  auto ahead = nextGroups.find(cache.id);
  if (ahead == nextGroups.end()) return;
  PictureCache& next = ahead->second;
  bool same = (next.open || next.total != SIZE_MAX) && next.stamp == cache.stamp &&
              next.codecType == cache.codecType && cache.carried.empty() && next.samples.size() == cache.samples.size();
  for (size_t i = 0; same && i < cache.samples.size(); ++i) same = next.samples[i] == cache.samples[i];
  if (!same) {
    // Another group than the one decoded ahead: what the decoder holds of
    // it goes with the next pass's discard.
    nextGroups.erase(ahead);
    return;
  }
  // The same group and samples: what was learnt of it stands; which of its
  // samples are taken is the start's.
  PictureCache adopted = std::move(next);
  nextGroups.erase(ahead);
  adopted.members = std::move(cache.members);
  adopted.left = std::move(cache.left);
  adopted.owed.clear();
  adopted.reserved = 0;
  cache = std::move(adopted);
  if (cache.open) cache.open->cache = &cache;
}

void BackwardDecoder::DropStale(const StreamId& id, const QueueStamp& taken) {
  auto it = pictureCaches.find(id);
  if (it != pictureCaches.end() && it->second.stamp == taken) Forget(id, nullptr);
}

void BackwardDecoder::Forget(const StreamId& id, CodecMgr* codec) {
  leadingSamples.erase(id);
  nextGroups.erase(id);
  auto it = pictureCaches.find(id);
  if (it != pictureCaches.end() && it->second.forgotten) return;  // its picture is still to be taken
  if (it != pictureCaches.end() && it->second.open && codec != nullptr) {
    // The sample whose group this is is being decoded: its pass ends now,
    // with the decoder it began on, and the picture waits for it.
    it->second.open->codec = codec;
    if (CloseFirstPass(it->second, SampleCopies()) == kOk) {
      it->second.forgotten = true;
      it->second.left.clear();
      return;
    }
  }
  if (codec != nullptr) Settle(id, *codec);
  if (it != pictureCaches.end()) pictureCaches.erase(it);  // its pictures go back with it
}

void BackwardDecoder::Clear(const CodecLookup& codecFor) {
  std::set<StreamId> ids = unsettled;
  for (const auto& [id, cache] : pictureCaches) ids.insert(id);
  for (const auto& [id, ahead] : nextGroups) ids.insert(id);
  for (const StreamId& id : ids) Forget(id, codecFor(id));
  leadingSamples.clear();
  nextGroups.clear();
  unsettled.clear();
  noFollow.clear();
}

int BackwardDecoder::NextGroupPicture(CodecMgr& codec, PictureCache& cache, int64_t time, Stream*& out) {
  if (cache.total == SIZE_MAX) {
    const int passed = DecodeGroupPass(codec, cache, SIZE_MAX);
    if (passed != kOk) return passed;
  }
  // The samples taken before this one (later in time: newest first) each
  // stood for one picture, whether or not they were decoded.
  const size_t before = size_t(std::distance(cache.members.upper_bound(time), cache.members.end()));
  // The pictures owed for the newer group are the newest and come first.
  if (before == 0) cache.owed.insert(cache.owed.end(), cache.carriedShown.begin(), cache.carriedShown.end());
  // The decoder may give fewer pictures than the group has samples (the
  // group's own leading pictures, made only from the group before it, and
  // those that wait for them): then none is left for the last samples.
  if (before < cache.ownShown.size()) cache.owed.push_back(cache.ownShown[before]);
  return TakeOwed(codec, cache, out);
}

int BackwardDecoder::TakeOwed(CodecMgr& codec, PictureCache& cache, Stream*& out) {
  if (cache.owed.empty()) return kErrNoOutput;
  const size_t due = cache.owed.front();
  cache.owed.pop_front();
  // Pictures newer than the one due are not wanted any more: their samples
  // were taken without being decoded.
  while (!cache.pictures.empty() && cache.firstCached + cache.pictures.size() - 1 > due) {
    cache.cachedBytes -= cache.pictures.back()->TotalSize();
    cache.pictures.pop_back();
  }
  if (cache.pictures.empty() || cache.firstCached + cache.pictures.size() - 1 != due) {
    const int passed = DecodeGroupPass(codec, cache, due);
    if (passed != kOk) return passed;
    if (cache.pictures.empty() || cache.firstCached + cache.pictures.size() - 1 != due) return kErrNoOutput;
  }
  OwnedStream picture = std::move(cache.pictures.back());
  cache.pictures.pop_back();
  cache.cachedBytes -= picture->TotalSize();
  out = picture.release();
  return kOk;
}

void BackwardDecoder::FinishGroup(const StreamId& id) {
  auto it = pictureCaches.find(id);
  if (it == pictureCaches.end()) return;
  PictureCache& cache = it->second;
  if (cache.left.empty() && cache.total != SIZE_MAX && !cache.samples.empty()) {
    // The group's own samples are those before the carried ones: its key
    // frame (the references), then those whose pictures it could not make
    // or held back, in decoding order.
    LeadingSamples next;
    next.stamp = cache.stamp;
    next.codecType = cache.codecType;
    next.samples.push_back(cache.samples.front());
    for (const std::vector<uint8_t>& bytes : cache.samples) {
      const Stream* member = reinterpret_cast<const Stream*>(bytes.data());
      const int64_t memberTime = member->time;
      if (cache.members.count(memberTime) == 0) continue;
      const bool unmade = cache.produced.count(memberTime) == 0;
      if (!unmade && cache.withheld.count(memberTime) == 0) continue;
      if (&bytes != &cache.samples.front()) next.samples.push_back(bytes);
      next.owed.insert(memberTime);
    }
    if (!next.owed.empty()) leadingSamples[id] = std::move(next);
  }
  pictureCaches.erase(it);
}

void BackwardDecoder::FinishIfDone(const StreamId& id) {
  auto it = pictureCaches.find(id);
  if (it != pictureCaches.end() && it->second.left.empty() && it->second.owed.empty()) FinishGroup(id);
}

// ---------------------------------------------------------------------------
// Decoding passes

int BackwardDecoder::DecodeGroupPass(CodecMgr& codec, PictureCache& cache, size_t upper, bool mayOpen) {
  if (upper == SIZE_MAX && cache.open) {
    // Decoded ahead behind the group shown before: the pass goes on with
    // the samples not yet fed.
    cache.open->codec = &codec;
    const int result = DecodeSamples(*cache.open);
    if (result == kOk && mayOpen && MayFollow(cache, *cache.open)) return kPassOpen;
    return result == kOk ? CloseFirstPass(cache, SampleCopies()) : result;
  }
  DropPictures(cache);
  cache.firstCached = 0;
  // The decoder starts afresh at the group's key frame: nothing it holds
  // from elsewhere is wanted.
  Discard(codec, cache.id);
  auto pass = std::make_unique<Pass>(codec, cache, upper);
  if (pass->firstPass) cache.produced.clear();
  int result = DecodeSamples(*pass);
  if (result == kOk && mayOpen && MayFollow(cache, *pass)) {
    cache.open = std::move(pass);
    unsettled.insert(cache.id);
    return kPassOpen;
  }
  if (result == kOk) result = DrainPictures(*pass);
  // Pictures still held beyond the ones wanted are not this pass's.
  codec.DiscardVideo();
  if (pass->firstPass && result == kOk) {
    cache.total = pass->index;
    LearnOrder(*pass);
  }
  return result;
}

int BackwardDecoder::CloseFirstPass(PictureCache& cache, SampleCopies next) {
  std::unique_ptr<Pass> pass = std::move(cache.open);
  CodecMgr& codec = *pass->codec;
  unsettled.insert(cache.id);
  bool followed = false;
  int result = kOk;
  if (!next.empty()) followed = FeedNextGroup(cache, *pass, std::move(next), result);
  if (!followed) {
    result = DrainPictures(*pass);
    codec.DiscardVideo();
    unsettled.erase(cache.id);
  }
  if (result != kOk) {
    DropPictures(cache);
    return result;
  }
  cache.total = pass->index;
  LearnOrder(*pass);
  return kOk;
}

bool BackwardDecoder::FeedNextGroup(PictureCache& cache, Pass& pass, SampleCopies next, int& result) {
  const StreamId id = cache.id;
  CodecMgr& codec = *pass.codec;
  nextGroups.erase(id);
  PictureCache& ahead = nextGroups[id];
  ahead.id = id;
  ahead.stamp = cache.stamp;
  ahead.codecType = cache.codecType;
  ahead.allocator = cache.allocator;
  ahead.samples = std::move(next);
  for (const std::vector<uint8_t>& bytes : ahead.samples) ahead.members.insert(int64_t(AsStream(bytes)->time));
  ahead.left = ahead.members;
  ahead.total = SIZE_MAX;  // known once its first pass is closed
  ahead.open = std::make_unique<Pass>(codec, ahead, SIZE_MAX);
  Pass& nextPass = *ahead.open;
  bool fits = Closed(ahead.samples);

  for (const std::vector<uint8_t>& bytes : ahead.samples) {
    const Stream* member = AsStream(bytes);
    fits = fits && member->type == kStreamVideo && member->encoded != 0 &&
           member->desc.videoEnc.codecType == cache.codecType;
  }
  // Every sample of the group shown now gives one picture (it is closed and
  // nothing was lost so far): once that many are out, the group is whole.
  const size_t own = cache.members.size();
  bool refused = false;
  while (fits && pass.index < own && nextPass.fed < ahead.samples.size()) {
    Stream* member = reinterpret_cast<Stream*>(ahead.samples[nextPass.fed].data());
    Stream* picture = nullptr;
    const int decoded = codec.DecodeVideo(member, picture);
    if (decoded == kErrNoMemory) {
      refused = true;
      break;
    }
    ++nextPass.fed;
    if (decoded != kOk || picture == nullptr) continue;
    OwnedStream record(picture, cache.allocator);
    if (cache.members.count(codec.GetLastSourceTime()) != 0) {
      Keep(pass, std::move(record));
      continue;
    }
    if (pass.index < own) {
      // The decoder shows the next group's pictures before this one's are
      // all out (its key frame does not end the pictures before it): it
      // cannot follow groups for this stream.
      noFollow.insert(id);
      fits = false;
      break;
    }
    ahead.reserved = cache.cachedBytes;
    Keep(nextPass, std::move(record));
  }
  if (fits && !refused && pass.index < own) {
    // The next group was too short to push this one's last pictures out
    // of the decoder: both are drained, the next one decoded whole.
    result = DrainPictures(pass, &nextPass);
    codec.DiscardVideo();
    unsettled.erase(id);
    if (result == kOk && cache.cachedBytes + ahead.cachedBytes <= budget && ahead.firstCached == 0 &&
        ahead.pictures.size() == nextPass.index) {
      ahead.total = nextPass.index;
      LearnOrder(nextPass);
      ahead.open.reset();
    } else {
      nextGroups.erase(id);  // over the budget: decoded when it starts
    }
    return true;
  }
  // Both groups' pictures within the budget, or no decoding ahead.
  const bool whole = fits && pass.index >= own && cache.cachedBytes + ahead.cachedBytes <= budget &&
                     ahead.firstCached == 0 && ahead.pictures.size() == nextPass.index;
  if (whole) return true;
  if (refused) {
    noFollow.insert(id);
    // The host's pool is short: what it leaves this stream is learnt as a
    // refusal in the group's own pass is, with the pictures ahead given back
    // first.
    DropPictures(ahead);
    Refused(cache);
  }
  // Given up: the pictures still due of this group come with the drain,
  // those of the next group are let go as they come.
  for (size_t i = 0; i < nextPass.fed; ++i) pass.foreign.insert(int64_t(AsStream(ahead.samples[i])->time));
  nextGroups.erase(id);
  return false;
}

int BackwardDecoder::DecodeSamples(Pass& pass) {
  PictureCache& cache = *pass.cache;
  for (; pass.fed < cache.samples.size() && !pass.full; ++pass.fed) {
    Stream* member = reinterpret_cast<Stream*>(cache.samples[pass.fed].data());
    for (;;) {
      FitPool(cache);
      Stream* picture = nullptr;
      const int decoded = pass.codec->DecodeVideo(member, picture);
      if (decoded == kErrNoMemory) noFollow.insert(cache.id);  // a host pool holds no two groups
      if (decoded == kErrNoMemory && Refused(cache)) continue;
      if (decoded == kErrNoMemory) return kErrNoMemory;
      if (decoded == kOk && picture != nullptr) Keep(pass, OwnedStream(picture, cache.allocator));
      break;
    }
  }
  return kOk;
}

int BackwardDecoder::DrainPictures(Pass& pass, Pass* other) {
  PictureCache& cache = *pass.cache;
  while (!pass.full) {
    FitPool(cache);
    Stream* picture = nullptr;
    const int drained = pass.codec->DrainVideo(picture);
    if (drained == kErrNoMemory) noFollow.insert(cache.id);
    if (drained == kErrNoMemory && Refused(cache)) continue;
    if (drained == kErrNoMemory) return kErrNoMemory;
    if (drained != kOk || picture == nullptr) break;
    OwnedStream record(picture, cache.allocator);
    const int64_t source = pass.codec->GetLastSourceTime();
    if (pass.foreign.count(source) != 0) continue;  // the next group's, given up
    if (other != nullptr && other->cache->members.count(source) != 0) {
      other->cache->reserved = cache.cachedBytes;
      Keep(*other, std::move(record));
    } else {
      Keep(pass, std::move(record));
    }
  }
  return kOk;
}

void BackwardDecoder::Keep(Pass& pass, OwnedStream picture) {
  PictureCache& cache = *pass.cache;
  if (pass.firstPass) {
    cache.produced.insert(pass.codec->GetLastSourceTime());
    pass.sources.push_back(pass.codec->GetLastSourceTime());
    const int64_t shown = picture->time;  // a packed field is not bound to a reference
    pass.shownAt.push_back(shown);
  }
  if (pass.index > pass.upper) {
    picture.reset();
    pass.full = true;
  } else {
    if (cache.pictures.empty()) cache.firstCached = pass.index;
    cache.cachedBytes += picture->TotalSize();
    cache.pictures.push_back(std::move(picture));
    // Over the budget: the oldest go, to be decoded again when due.
    while (cache.cachedBytes + cache.reserved > budget && cache.pictures.size() > 1) MakeRoom(cache);
    // A group decoded ahead keeps none it cannot keep whole.
    if (cache.reserved != 0 && cache.cachedBytes + cache.reserved > budget) MakeRoom(cache);
    pass.full = pass.index == pass.upper;
  }
  ++pass.index;
}

void BackwardDecoder::LearnOrder(Pass& pass) {
  PictureCache& cache = *pass.cache;
  // The newest display time among the group's own samples that gave no
  // picture: those pictures can only be made behind the group before,
  // and every picture of its own shown before the newest of them waits
  // with them, so that backward play stays display order reversed.
  int64_t unmade = INT64_MIN;
  for (const std::vector<uint8_t>& bytes : cache.samples) {
    const Stream* member = reinterpret_cast<const Stream*>(bytes.data());
    const int64_t memberTime = member->time;
    if (cache.members.count(memberTime) == 0 || cache.produced.count(memberTime) != 0) continue;
    int64_t shown = memberTime;
    GetDisplayTime(member, shown);
    unmade = std::max(unmade, shown);
  }
  cache.carriedShown.clear();
  cache.ownShown.clear();
  cache.withheld.clear();
  for (size_t i = pass.sources.size(); i-- > 0;) {
    if (cache.carried.count(pass.sources[i]) != 0) {
      cache.carriedShown.push_back(i);
    } else if (cache.members.count(pass.sources[i]) != 0) {
      if (pass.shownAt[i] > unmade) cache.ownShown.push_back(i);
      else cache.withheld.insert(pass.sources[i]);
    }
  }
}

bool BackwardDecoder::MakeRoom(PictureCache& cache) {
  if (cache.pictures.empty()) return false;
  cache.cachedBytes -= cache.pictures.front()->TotalSize();
  cache.pictures.pop_front();
  ++cache.firstCached;
  return true;
}

bool BackwardDecoder::Refused(PictureCache& cache) {
  // As many pictures as were kept when the allocator refused a record, less
  // one, are all its pool leaves this stream: the oldest go before each
  // decoder call instead of after another refusal.
  cache.poolLimit = cache.pictures.empty() ? 0 : cache.pictures.size() - 1;
  return MakeRoom(cache);
}

void BackwardDecoder::FitPool(PictureCache& cache) {
  while (cache.pictures.size() > cache.poolLimit && MakeRoom(cache)) {
  }
}

void BackwardDecoder::DropPictures(PictureCache& cache) {
  cache.pictures.clear();
  cache.cachedBytes = 0;
}

// ---------------------------------------------------------------------------
// The end of play

int BackwardDecoder::DrainOwed(const StreamId& id, const CodecLookup& codecFor, Stream*& out) {
  for (;;) {
    auto it = pictureCaches.begin();
    while (it != pictureCaches.end() &&
           (it->second.owed.empty() || (!id.IsNull() && !(it->first == id)) || codecFor(it->first) == nullptr))
      ++it;
    if (it == pictureCaches.end()) return kErrNoOutput;
    const StreamId owner = it->first;
    const int result = TakeOwed(*codecFor(owner), it->second, out);
    FinishIfDone(owner);
    if (result == kOk) return kOk;
    // That picture was lost: look for the next one owed.
  }
}

int BackwardDecoder::DrainWaiting(const StreamId& id, const CodecLookup& codecFor, StreamAllocator* allocator,
                                  Stream*& out) {
  for (;;) {
    if (DrainOwed(id, codecFor, out) == kOk) return kOk;
    auto it = leadingSamples.begin();
    while (it != leadingSamples.end() && ((!id.IsNull() && !(it->first == id)) || codecFor(it->first) == nullptr))
      ++it;
    if (it == leadingSamples.end()) return kErrNoOutput;
    // The waiting samples make a group of their own, all of it owed.
    const StreamId owner = it->first;
    LeadingSamples waiting = std::move(it->second);
    leadingSamples.erase(it);
    CodecMgr& codec = *codecFor(owner);
    Guid current;
    codec.GetCodecType(current);
    if (current != waiting.codecType) continue;
    Settle(owner, codec);
    PictureCache& cache = pictureCaches[owner];
    cache = PictureCache();
    cache.id = owner;
    cache.stamp = waiting.stamp;
    cache.codecType = waiting.codecType;
    cache.allocator = allocator;
    cache.samples = std::move(waiting.samples);
    cache.carried = std::move(waiting.owed);
    cache.total = SIZE_MAX;
    if (DecodeGroupPass(codec, cache, SIZE_MAX) == kOk)
      cache.owed.assign(cache.carriedShown.begin(), cache.carriedShown.end());
    if (cache.owed.empty()) Forget(owner, &codec);
  }
}

}  // namespace Tamrel
