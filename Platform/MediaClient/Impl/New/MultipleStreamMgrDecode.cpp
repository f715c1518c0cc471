#include "MultipleStreamMgr.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "CodecLoader.h"
#include "CsLocker.h"
#include "ResultCodes.h"

namespace Tamrel {

// ---------------------------------------------------------------------------
// Decoding

std::shared_ptr<PluginLoader> MultipleStreamMgr::GetLoader() {
  std::wstring dir;
  {
    CsLocker hold(pluginLock);
    if (pluginLoader) return pluginLoader;
    dir = pluginDir;
  }
  // Loading reads a directory and opens modules: done without the lock. When
  // another decode made a loader meanwhile, that one is kept and this goes.
  std::unique_ptr<PluginLoader> made(CreateCodecLoader(dir));
  if (!made) return nullptr;
  CsLocker hold(pluginLock);
  if (!pluginLoader) pluginLoader.reset(made.release());
  return pluginLoader;
}

CodecMgr* MultipleStreamMgr::GetDecoder(DecoderMap& decoders, const StreamId& id,
                                        const std::shared_ptr<PluginLoader>& loader, bool video) {
  auto it = decoders.find(id);
  if (it == decoders.end()) {
    DecoderSlot slot;
    slot.loader = loader;
    slot.codec = std::make_unique<CodecMgr>();
    slot.codec->SetStreamAllocator(allocator.load());
    slot.codec->SetPluginLoader(loader.get());
    if (!decoderPreferences.empty()) slot.codec->SetDecoderPreferences(decoderPreferences);
    if (video && !outputFormats.empty()) slot.codec->SetOutputFormats(outputFormats);
    it = decoders.emplace(id, std::move(slot)).first;
    if (video) hadVideoDecoder.store(true);
  }
  return it->second.codec.get();
}

CodecMgr* MultipleStreamMgr::GetVideoDecoder(const StreamId& id, const Guid& codecType,
                                             const std::shared_ptr<PluginLoader>& loader) {
  const bool existed = videoDecoders.count(id) != 0;
  CodecMgr* codec = GetDecoder(videoDecoders, id, loader, true);
  if (existed) {
    Guid current;
    codec->GetCodecType(current);
    if (current != codecType) {
      // Another codec type: the decoder is set up anew, from this manager's
      // loader (an adopted decoder leaves its source's loader here), and
      // pictures decoded ahead with the old one are void.
      backward.Forget(id, codec);
      codec->ReleaseDecoder();
      DecoderSlot& slot = videoDecoders.find(id)->second;
      slot.codec->SetPluginLoader(loader.get());
      slot.loader = loader;
    }
  }
  return codec;
}

int MultipleStreamMgr::SingleDecode(Stream* sample, Stream*& out) {
  const std::shared_ptr<PluginLoader> loader = GetLoader();
  if (!loader) return kErrMissing;
  if (sample->type == kStreamVideo) {
    CsLocker hold(decoderLock);
    CodecMgr* codec = GetVideoDecoder(sample->streamId, sample->desc.videoEnc.codecType, loader);
    backward.Settle(sample->streamId, *codec);
    return codec->DecodeVideo(sample, out);
  }
  if (sample->type == kStreamAudio) {
    if (direction.load() != kForward) return kErrNotAllowed;
    CsLocker hold(decoderLock);
    CodecMgr* codec = GetDecoder(audioDecoders, sample->streamId, loader, false);
    return codec->DecodeAudio(sample, out);
  }
  return kErrInvalidArg;
}

int MultipleStreamMgr::Decode(Stream* sample, Stream*& out) {
  if (sample == nullptr || sample->headerLength != kStreamHeaderLength) return kErrInvalidArg;
  if (direction.load() == kBackward && sample->type == kStreamVideo && sample->encoded != 0)
    return DecodeBackwardVideo(sample, out);
  return SingleDecode(sample, out);
}

int MultipleStreamMgr::DecodeBackwardVideo(Stream* sample, Stream*& out) {
  const StreamId id = sample->streamId;
  const int64_t time = sample->time;
  const Guid codecType = sample->desc.videoEnc.codecType;
  const std::shared_ptr<PluginLoader> loader = GetLoader();
  if (!loader) return kErrMissing;

  QueueStamp taken = VideoStampOf(id);
  // 1. A later sample of the group being shown: its next picture.
  bool member = false;
  int memberResult = kOk;
  {
    CsLocker hold(decoderLock);
    member = backward.TakeMember(id, taken, codecType, time);
    if (member) {
      CodecMgr* codec = GetVideoDecoder(id, codecType, loader);
      memberResult = backward.NextPicture(*codec, id, time, out);
    }
  }
  if (member) {
    NoteHeldSamples();
    return memberResult;
  }

  // 2. The first sample of a group: the rest of it, key frame last, is
  //    queued behind it. The group stays out of the queue while it is
  //    decoded (counts and pops do not see it meanwhile) and is copied.
  std::unique_ptr<AvStreamMgr::Gop> gop;
  if (IsDependentPicture(*sample)) {
    gop = TakeHeadGop(id, taken);
    // No key frame queued to start from: the picture cannot be made. Decoded
    // outside streamLock, as every decode is, so that pushes and pops of the
    // other streams never wait for a decoder.
    if (!gop) return SingleDecode(sample, out);
    // The group is out of the queue while it is decoded: the host may be
    // asked for more now, so that the group before is queued by the time
    // this one's samples are in the decoder.
    if (groupTaken) groupTaken();
  }
  int result;
  bool wantsNext = false;
  {
    CsLocker hold(decoderLock);
    CodecMgr* codec = GetVideoDecoder(id, codecType, loader);
    result = backward.StartGroup(*codec, allocator.load(), taken, gop.get(), *sample, out, wantsNext);
  }
  if (wantsNext) {
    // 3. The group's samples are in the decoder: the group queued before it
    //    follows them, when it is there whole, instead of a drain.
    BackwardDecoder::SampleCopies next;
    CopyHeadGop(id, taken, next);
    CsLocker hold(decoderLock);
    CodecMgr* codec = GetVideoDecoder(id, codecType, loader);
    result = backward.ContinueGroup(*codec, id, taken, time, std::move(next), out);
  }
  if (gop) ReturnHeadGop(id, taken, std::move(gop));
  NoteHeldSamples();
  return result;
}

void MultipleStreamMgr::FeedAhead(const StreamId& id) {
  if (direction.load() != kBackward) return;
  {
    CsLocker hold(decoderLock);
    auto it = videoDecoders.find(id);
    if (it == videoDecoders.end()) return;
    backward.FeedAhead(id, *it->second.codec);
  }
  NoteHeldSamples();
}

void MultipleStreamMgr::NoteHeldSamples() {
  std::vector<BackwardDecoder::Held> held;
  {
    CsLocker hold(decoderLock);
    backward.HeldSamples(held);
  }
  CsLocker hold(streamLock);
  heldSamples = std::move(held);
}

void MultipleStreamMgr::CopyHeadGop(const StreamId& id, const QueueStamp& taken,
                                    BackwardDecoder::SampleCopies& copies) {
  CsLocker hold(streamLock);
  QueueSlot* slot = FindSlot(videoQueues, id);
  if (slot == nullptr || StampOf(slot) != taken || !slot->queue->CopyBackwardGop(copies)) copies.clear();
}

MultipleStreamMgr::QueueStamp MultipleStreamMgr::VideoStampOf(const StreamId& id) {
  CsLocker hold(streamLock);
  return StampOf(FindSlot(videoQueues, id));
}

std::unique_ptr<AvStreamMgr::Gop> MultipleStreamMgr::TakeHeadGop(const StreamId& id, QueueStamp& taken) {
  CsLocker hold(streamLock);
  QueueSlot* slot = FindSlot(videoQueues, id);
  if (slot == nullptr) return nullptr;
  AvStreamMgr& queue = *slot->queue;
  const uint64_t before = queue.GetCount();
  std::unique_ptr<AvStreamMgr::Gop> gop = queue.TakeGop();
  AdjustTotal(videoTotal, before, queue.GetCount());
  // What was noted held may be the group now out of the queue: nothing is
  // taken off the count until the decoder has said again what it holds.
  heldSamples.clear();
  taken = StampOf(slot);
  return gop;
}

void MultipleStreamMgr::ReturnHeadGop(const StreamId& id, const QueueStamp& taken,
                                      std::unique_ptr<AvStreamMgr::Gop> gop) {
  // The group goes back only into the queue it came from, and only when
  // that queue was not flushed meanwhile: otherwise its samples are stale.
  {
    CsLocker hold(streamLock);
    QueueSlot* slot = FindSlot(videoQueues, id);
    if (slot != nullptr && StampOf(slot) == taken) {
      AvStreamMgr& queue = *slot->queue;
      const uint64_t before = queue.GetCount();
      queue.ReturnGop(gop.get());
      AdjustTotal(videoTotal, before, queue.GetCount());
      ResyncEntries(id);  // an entry used up while the group was out comes back
      return;
    }
  }
  for (Stream* member : gop->samples) ReleaseRecord(member);
  gop->samples.clear();
  CsLocker hold(decoderLock);
  backward.DropStale(id, taken);
}

int MultipleStreamMgr::Drain(const StreamId& id, Stream*& out) {
  CsLocker hold(decoderLock);
  if (direction.load() == kBackward) return backward.DrainOwed(id, VideoCodecLookup(), out);
  for (auto& [streamId, slot] : videoDecoders) {
    if (!id.IsNull() && !(streamId == id)) continue;
    backward.Settle(streamId, *slot.codec);
    const int result = slot.codec->DrainVideo(out);
    if (result == kOk) return kOk;
  }
  return kErrNoOutput;
}

int MultipleStreamMgr::DrainWaiting(const StreamId& id, Stream*& out) {
  CsLocker hold(decoderLock);
  return backward.DrainWaiting(id, VideoCodecLookup(), allocator.load(), out);
}

BackwardDecoder::CodecLookup MultipleStreamMgr::VideoCodecLookup() {
  return [this](const StreamId& id) NO_THREAD_SAFETY_ANALYSIS -> CodecMgr* {
    // Called only inside backward's calls, which hold decoderLock.
    auto it = videoDecoders.find(id);
    return it == videoDecoders.end() ? nullptr : it->second.codec.get();
  };
}

void MultipleStreamMgr::SetBackwardBudget(uint64_t bytes) {
  CsLocker hold(decoderLock);
  backward.SetBudget(bytes);
}

uint64_t MultipleStreamMgr::GetDecoderCalls() {
  CsLocker hold(decoderLock);
  uint64_t calls = 0;
  for (auto& [id, slot] : videoDecoders) calls += slot.codec->GetDecoderCalls();
  return calls;
}

void MultipleStreamMgr::DropCacheOf(const StreamId& id) {
  {
    CsLocker hold(decoderLock);
    auto it = videoDecoders.find(id);
    backward.Forget(id, it == videoDecoders.end() ? nullptr : it->second.codec.get());
  }
  NoteHeldSamples();
}

// ---------------------------------------------------------------------------
// What the decoders hold back, for the time order over the streams

void MultipleStreamMgr::HeldPictureTimes(std::vector<std::pair<StreamId, int64_t>>& out) {
  if (!hadVideoDecoder.load()) return;
  CsLocker hold(decoderLock);
  for (auto& [id, slot] : videoDecoders) {
    int64_t time = 0;
    if (slot.codec->EarliestHeldTime(time)) out.emplace_back(id, time);
  }
}

bool MultipleStreamMgr::ChooseByHeldPictures(const std::vector<std::pair<StreamId, int64_t>>& held,
                                             StreamId& chosen, bool& ended) {
  StreamId first;
  char kind = 0;
  int64_t firstTime = 0;
  if (!presentation->Top(first, kind, firstTime)) return false;
  bool found = false;
  int64_t best = 0;
  for (const auto& [id, time] : held) {
    const QueueSlot* slot = FindSlot(videoQueues, id);
    const Stream* head = slot == nullptr ? nullptr : slot->queue->PeekStream();
    // Only a stream with something queued can bring its held pictures out
    // (a sample to feed, or its end record, which lets them be drained);
    // the others wait for their host.
    if (head == nullptr || head->type != kStreamVideo) continue;
    const bool end = head->state == kStateEndOfStream;
    const int64_t next = end ? time : std::min(int64_t(head->time), time);
    if (!found || next < best) {
      found = true;
      best = next;
      chosen = id;
      ended = end;
    }
  }
  // The order's own first entry stands when it names the chosen stream,
  // except for an end record: the pictures held back come before it.
  return found && best < firstTime && (ended || !(chosen == first));
}

bool MultipleStreamMgr::NextPictureTime(int64_t& time) {
  bool any = false;
  auto consider = [&](int64_t t) {
    time = any ? std::min(time, t) : t;
    any = true;
  };
  {
    CsLocker hold(streamLock);
    for (auto& [id, slot] : videoQueues) {
      const Stream* head = slot.queue->PeekStream();
      if (head != nullptr && head->type == kStreamVideo && head->state != kStateEndOfStream)
        consider(int64_t(head->time));
    }
    // Taken out ahead by the media thread and not shown yet: read in this
    // hold, so that a sample a take moves from the queues is found in one
    // place or the other.
    if (aheadAny.load()) consider(aheadTime.load());
  }
  if (!hadVideoDecoder.load()) return any;
  CsLocker hold(decoderLock);
  for (auto& [id, slot] : videoDecoders) {
    int64_t held = 0;
    if (slot.codec->EarliestHeldTime(held)) consider(held);
  }
  return any;
}

int MultipleStreamMgr::DrainEndedFirst(Stream*& out) {
  if (direction.load() != kForward) return kErrNoOutput;
  std::vector<std::pair<StreamId, int64_t>> held;
  HeldPictureTimes(held);
  if (held.empty()) return kErrNoOutput;
  StreamId chosen;
  bool ended = false;
  {
    CsLocker hold(streamLock);
    if (random != 0 || !ChooseByHeldPictures(held, chosen, ended) || !ended) return kErrNoOutput;
  }
  return Drain(chosen, out);
}

}  // namespace Tamrel
