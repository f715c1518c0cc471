#include "MultipleStreamMgr.h"

#include <utility>
#include <vector>

#include "CsLocker.h"

namespace Tamrel {

// ---------------------------------------------------------------------------
// Removal and transfer

uint64_t MultipleStreamMgr::DropThrough(const StreamId& id, const int64_t& time) {
  uint64_t dropped = 0;
  {
    CsLocker hold(streamLock);
    for (QueueMap* queues : {&videoQueues, &audioQueues}) {
      if (QueueSlot* slot = FindSlot(*queues, id)) {
        const uint64_t before = slot->queue->GetCount();
        dropped += slot->queue->DropThrough(time);
        AdjustTotal(TotalOf(*queues), before, slot->queue->GetCount());
      }
    }
    // The drop may have changed which sample heads a queue, so the order is rebuilt from the
    // current head of each queue, those of other streams included.
    presentation->Clear();
    for (auto& [key, slot] : videoQueues) PushHeadEntry(*slot.queue);
    for (auto& [key, slot] : audioQueues) PushHeadEntry(*slot.queue);
  }
  // Called after streamLock is released, because it takes decoderLock and then streamLock again to
  // note what the decoder still holds.
  DropCacheOf(id);
  return dropped;
}

// Empties the stream but keeps its queue slots and decoders, unlike RemoveStreams, so the next
// samples go on with the same codec. The result counts what was queued as video and audio
// together.
uint64_t MultipleStreamMgr::ClearStream(const StreamId& id) {
  clears.fetch_add(1);
  uint64_t cleared = 0;
  {
    CsLocker hold(streamLock);
    for (QueueMap* queues : {&videoQueues, &audioQueues}) {
      if (QueueSlot* slot = FindSlot(*queues, id)) {
        const uint64_t before = slot->queue->GetCount();
        slot->queue->Clear();
        cleared += before;
        AdjustTotal(TotalOf(*queues), before, slot->queue->GetCount());
      }
    }
    presentation->RemoveAll(id);
  }
  {
    CsLocker hold(pacingLock);
    streamClocks.erase(id);
  }
  DropCacheOf(id);
  return cleared;
}

uint64_t MultipleStreamMgr::DiscardHeadGop(const StreamId& id) {
  // Only the dependent pictures in front of the next start point go: a key
  // frame, an unencoded picture, a data sample or the end-of-stream record
  // at the head stays, so nothing that can still be shown is lost.
  std::vector<OwnedStream> dropped;  // given back once no lock is held
  {
    CsLocker hold(streamLock);
    if (QueueSlot* slot = FindSlot(videoQueues, id)) {
      AvStreamMgr& queue = *slot->queue;
      const uint64_t before = queue.GetCount();
      // With three dependent pictures in front of a key frame, three are popped and the key frame
      // ends the loop. When no start point is queued, the queue runs empty and the null head ends
      // it.
      while (const Stream* head = queue.PeekStream()) {
        if (!IsDependentPicture(*head)) break;
        dropped.emplace_back(queue.PopStream(), allocator.load());
      }
      AdjustTotal(videoTotal, before, queue.GetCount());
      if (!dropped.empty()) ResyncEntries(id);
    }
    // Taken while streamLock is still held, so the order is streamLock before pacingLock. Code
    // that nests them the other way round could deadlock with this.
    CsLocker pacing(pacingLock);
    streamClocks.erase(id);
  }
  // Read before the clear, which gives the samples back and sets the size to zero.
  const uint64_t count = dropped.size();
  dropped.clear();
  DropCacheOf(id);
  return count;
}

void MultipleStreamMgr::ClearAll() {
  QueueMap video;
  QueueMap audio;
  {
    CsLocker hold(streamLock);
    // Moved in the hold that empties the queues: a take that reads it in a
    // hold of the stream lock (PopRawAhead) knows which side of the flush
    // its samples are on.
    clears.fetch_add(1);
    video.swap(videoQueues);
    audio.swap(audioQueues);
    videoTotal = 0;
    audioTotal = 0;
    heldSamples.clear();
    presentation->Clear();
  }
  video.clear();  // each queue releases its samples
  audio.clear();

  DecoderMap videoCodecs;
  DecoderMap audioCodecs;
  {
    CsLocker hold(decoderLock);
    backward.Clear(VideoCodecLookup());
    videoCodecs.swap(videoDecoders);
    audioCodecs.swap(audioDecoders);
  }
  videoCodecs.clear();
  audioCodecs.clear();

  CsLocker hold(pacingLock);
  streamClocks.clear();
  sharedClock->ClearReference();
}

void MultipleStreamMgr::RemoveStream(const StreamId& id) { RemoveStreams(std::set<StreamId>{id}); }

void MultipleStreamMgr::RemoveStreams(const std::set<StreamId>& ids) {
  std::vector<QueueMap::node_type> queues;
  {
    CsLocker hold(streamLock);
    for (const StreamId& id : ids) {
      bool held = false;
      for (QueueMap* map : {&videoQueues, &audioQueues}) {
        auto node = map->extract(id);
        if (node.empty()) continue;
        held = true;
        // The whole queue leaves, so its count goes to zero in the total: a queue of 12 samples
        // takes 12 off.
        AdjustTotal(TotalOf(*map), node.mapped().queue->GetCount(), 0);
        queues.push_back(std::move(node));
      }
      if (held) presentation->RemoveAll(id);
    }
  }
  queues.clear();

  std::vector<DecoderMap::node_type> codecs;
  {
    CsLocker hold(decoderLock);
    for (const StreamId& id : ids) {
      auto held = videoDecoders.find(id);
      // The codec pointer comes from the map, so the backward state is dropped before the node is
      // extracted below.
      backward.Forget(id, held == videoDecoders.end() ? nullptr : held->second.codec.get());
      for (DecoderMap* map : {&videoDecoders, &audioDecoders}) {
        auto node = map->extract(id);
        if (!node.empty()) codecs.push_back(std::move(node));
      }
    }
  }
  codecs.clear();

  CsLocker hold(pacingLock);
  for (const StreamId& id : ids) streamClocks.erase(id);
}

// Between the steps a stream may be in neither manager, or have its queue here and its decoder
// still at the source. With itself as source, streams would only be taken out and put back under
// new serials.
void MultipleStreamMgr::AdoptStreams(MultipleStreamMgr& source, const std::set<StreamId>& ids) {
  if (&source == this) return;
  AdoptQueues(source, ids);
  AdoptDecoders(source, ids);
  AdoptClocks(source, ids);
}

void MultipleStreamMgr::AdoptQueues(MultipleStreamMgr& source, const std::set<StreamId>& ids) {
  // Queues, with every presentation entry of their streams.
  std::vector<QueueMap::node_type> videoMoved;
  std::vector<QueueMap::node_type> audioMoved;
  {
    CsLocker hold(source.streamLock);
    for (const StreamId& id : ids) {
      bool held = false;
      for (QueueMap* map : {&source.videoQueues, &source.audioQueues}) {
        auto node = map->extract(id);
        if (node.empty()) continue;
        held = true;
        AdjustTotal(source.TotalOf(*map), node.mapped().queue->GetCount(), 0);
        (map == &source.audioQueues ? audioMoved : videoMoved).push_back(std::move(node));
      }
      if (held) source.presentation->RemoveAll(id);
    }
  }
  std::vector<QueueMap::node_type> surplusQueues;
  {
    CsLocker hold(streamLock);
    const uint8_t now = direction.load();
    for (auto* moved : {&videoMoved, &audioMoved}) {
      QueueMap& map = moved == &audioMoved ? audioQueues : videoQueues;
      for (auto& node : *moved) {
        const StreamId id = node.key();
        if (map.count(id) != 0) {
          surplusQueues.push_back(std::move(node));  // this manager keeps its own
          continue;
        }
        node.mapped().serial = NextSerial();  // a new identity here: no stale group comes back into it
        node.mapped().expected.MoveTo(feeder);
        node.mapped().queue->SetDirection(now);
        AdjustTotal(TotalOf(map), 0, node.mapped().queue->GetCount());
        map.insert(std::move(node));
        ResyncEntries(id);
      }
    }
  }
  surplusQueues.clear();
  videoMoved.clear();
  audioMoved.clear();
}

void MultipleStreamMgr::AdoptDecoders(MultipleStreamMgr& source, const std::set<StreamId>& ids) {
  // Decoders. A moved decoder keeps its state and the loader its plug-in
  // came from; pictures cached for the source's queue stay behind.
  std::vector<DecoderMap::node_type> videoCodecs;
  std::vector<DecoderMap::node_type> audioCodecs;
  {
    CsLocker hold(source.decoderLock);
    for (const StreamId& id : ids) {
      // What a backward pass left in the decoder stays behind with its
      // pictures.
      auto held = source.videoDecoders.find(id);
      source.backward.Forget(id, held == source.videoDecoders.end() ? nullptr : held->second.codec.get());
      auto video = source.videoDecoders.extract(id);
      if (!video.empty()) videoCodecs.push_back(std::move(video));
      auto audio = source.audioDecoders.extract(id);
      if (!audio.empty()) audioCodecs.push_back(std::move(audio));
    }
  }
  std::vector<DecoderMap::node_type> surplusCodecs;
  {
    CsLocker hold(decoderLock);
    for (auto* moved : {&videoCodecs, &audioCodecs}) {
      DecoderMap& map = moved == &audioCodecs ? audioDecoders : videoDecoders;
      for (auto& node : *moved) {
        if (map.count(node.key()) != 0) {
          surplusCodecs.push_back(std::move(node));
        } else {
          map.insert(std::move(node));
          // Adopted decoders do not pass through GetDecoder, which normally sets this flag.
          // Without it HeldPictureTimes and NextPictureTime would return early and miss the
          // pictures these decoders hold back.
          if (&map == &videoDecoders) hadVideoDecoder.store(true);
        }
      }
    }
  }
  surplusCodecs.clear();
  videoCodecs.clear();
  audioCodecs.clear();
}

void MultipleStreamMgr::AdoptClocks(MultipleStreamMgr& source, const std::set<StreamId>& ids) {
  // Stream controllers, with their reference points.
  std::vector<ControllerMap::node_type> clocks;
  {
    CsLocker hold(source.pacingLock);
    for (const StreamId& id : ids) {
      auto node = source.streamClocks.extract(id);
      if (!node.empty()) clocks.push_back(std::move(node));
    }
  }
  CsLocker hold(pacingLock);
  for (auto& node : clocks) {
    // A clock already present here wins. The source's node then stays in the local vector, which
    // is destroyed after the lock because it was declared before it.
    if (streamClocks.count(node.key()) == 0) streamClocks.insert(std::move(node));
  }
}

}  // namespace Tamrel
