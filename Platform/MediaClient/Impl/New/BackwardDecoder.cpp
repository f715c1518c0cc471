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

}  // namespace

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
                                const AvStreamMgr::Gop* gop, const Stream& sample, Stream*& out) {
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
  const int result = NextGroupPicture(codec, cache, time, out);
  FinishIfDone(id);
  return result;
}

void BackwardDecoder::DropStale(const StreamId& id, const QueueStamp& taken) {
  auto it = pictureCaches.find(id);
  if (it != pictureCaches.end() && it->second.stamp == taken) Forget(id);
}

void BackwardDecoder::Forget(const StreamId& id) {
  leadingSamples.erase(id);
  pictureCaches.erase(id);  // its pictures go back with it
}

void BackwardDecoder::Clear() {
  pictureCaches.clear();
  leadingSamples.clear();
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

int BackwardDecoder::DecodeGroupPass(CodecMgr& codec, PictureCache& cache, size_t upper) {
  DropPictures(cache);
  cache.firstCached = 0;
  // The decoder starts afresh at the group's key frame: nothing it holds
  // from elsewhere is wanted.
  codec.DiscardVideo();
  Pass pass(codec, cache, upper);
  if (pass.firstPass) cache.produced.clear();
  int result = DecodeSamples(pass);
  if (result == kOk) result = DrainPictures(pass);
  // Pictures still held beyond the ones wanted are not this pass's.
  codec.DiscardVideo();
  if (pass.firstPass && result == kOk) {
    cache.total = pass.index;
    LearnOrder(pass);
  }
  return result;
}

int BackwardDecoder::DecodeSamples(Pass& pass) {
  for (std::vector<uint8_t>& bytes : pass.cache.samples) {
    if (pass.full) break;
    Stream* member = reinterpret_cast<Stream*>(bytes.data());
    for (;;) {
      FitPool(pass.cache);
      Stream* picture = nullptr;
      const int decoded = pass.codec.DecodeVideo(member, picture);
      if (decoded == kErrNoMemory && Refused(pass.cache)) continue;
      if (decoded == kErrNoMemory) return kErrNoMemory;
      if (decoded == kOk && picture != nullptr) Keep(pass, OwnedStream(picture, pass.cache.allocator));
      break;
    }
  }
  return kOk;
}

int BackwardDecoder::DrainPictures(Pass& pass) {
  while (!pass.full) {
    FitPool(pass.cache);
    Stream* picture = nullptr;
    const int drained = pass.codec.DrainVideo(picture);
    if (drained == kErrNoMemory && Refused(pass.cache)) continue;
    if (drained == kErrNoMemory) return kErrNoMemory;
    if (drained != kOk || picture == nullptr) break;
    Keep(pass, OwnedStream(picture, pass.cache.allocator));
  }
  return kOk;
}

void BackwardDecoder::Keep(Pass& pass, OwnedStream picture) {
  PictureCache& cache = pass.cache;
  if (pass.firstPass) {
    cache.produced.insert(pass.codec.GetLastSourceTime());
    pass.sources.push_back(pass.codec.GetLastSourceTime());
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
    while (cache.cachedBytes > budget && cache.pictures.size() > 1) MakeRoom(cache);
    pass.full = pass.index == pass.upper;
  }
  ++pass.index;
}

void BackwardDecoder::LearnOrder(Pass& pass) {
  PictureCache& cache = pass.cache;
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
    PictureCache& cache = pictureCaches[owner];
    cache = PictureCache();
    cache.stamp = waiting.stamp;
    cache.codecType = waiting.codecType;
    cache.allocator = allocator;
    cache.samples = std::move(waiting.samples);
    cache.carried = std::move(waiting.owed);
    cache.total = SIZE_MAX;
    if (DecodeGroupPass(codec, cache, SIZE_MAX) == kOk)
      cache.owed.assign(cache.carriedShown.begin(), cache.carriedShown.end());
    if (cache.owed.empty()) Forget(owner);
  }
}

}  // namespace Tamrel
