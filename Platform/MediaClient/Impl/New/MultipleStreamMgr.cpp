#include "MultipleStreamMgr.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "CodecLoader.h"
#include "CsLocker.h"
#include "Event.h"
#include "ResultCodes.h"
#include "Waits.h"

namespace Tamrel {

namespace {

constexpr int64_t kEndOfStreamForward = INT64_MAX;
constexpr int64_t kEndOfStreamBackward = INT64_MIN;

uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// The extension block of an end-of-stream record built from `in`: the
// incoming block without its watermark records (the watermark covers a
// payload that the rebuilt record does not carry, so keeping it would make
// the queue refuse the record as damaged). The walk stops at the first record
// that does not lie wholly inside the block; records after it are dropped.
// With out null only the length is measured. 0 when the incoming record has
// no block that can be read.
uint32_t CopyExtensionsWithoutWatermark(const Stream& in, uint8_t* out) {
  if (in.headerLength != kStreamHeaderLength || in.extensionLength < kExtensionBlockHead) return 0;
  const uint8_t* block = in.Extensions();
  const uint64_t length = in.extensionLength;
  const uint16_t count = ReadU16(block);
  if (out != nullptr) std::memcpy(out, block, kExtensionBlockHead);  // count rewritten below
  uint64_t from = kExtensionBlockHead;
  uint64_t to = kExtensionBlockHead;
  uint16_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (from + kExtensionRecordHead > length) break;
    const uint16_t type = ReadU16(block + from);
    const uint32_t recordLength = ReadU32(block + from + 2);
    if (recordLength < kExtensionRecordHead || from + recordLength > length) break;
    if (type != kExtensionWatermark) {
      if (out != nullptr) std::memcpy(out + to, block + from, recordLength);
      to += recordLength;
      ++kept;
    }
    from += recordLength;
  }
  if (out != nullptr) WriteU16(out, kept);
  return uint32_t(to);
}

void AdjustTotal(uint64_t& total, uint64_t before, uint64_t after) { total = total - before + after; }

}  // namespace

MultipleStreamMgr::MultipleStreamMgr() {
  {
    CsLocker hold(streamLock);
    presentation = std::make_unique<PresentationMgr>();
  }
  CsLocker hold(pacingLock);
  sharedClock = std::make_unique<SpeedController>();
}

MultipleStreamMgr::~MultipleStreamMgr() {
  ClearAll();
  {
    CsLocker hold(streamLock);
    presentation.reset();
  }
  {
    CsLocker hold(pluginLock);
    pluginLoader.reset();
  }
  CsLocker hold(pacingLock);
  sharedClock.reset();
}

// ---------------------------------------------------------------------------
// Configuration

void MultipleStreamMgr::SetStreamAllocator(StreamAllocator* a) { allocator.store(a); }

void MultipleStreamMgr::SetDirection(uint8_t d, int32_t randomOrder) {
  if (direction.exchange(d) != d) clears.fetch_add(1);
  // Each phase reads the stored direction again, so that racing calls leave
  // every part with the value of the last one.
  {
    CsLocker hold(streamLock);
    const uint8_t now = direction.load();
    random = randomOrder;
    presentation->SetOrder(now, random);
    presentation->Rebuild();
    for (auto& [id, slot] : videoQueues) slot.queue->SetDirection(now);
    for (auto& [id, slot] : audioQueues) slot.queue->SetDirection(now);
  }
  {
    CsLocker hold(pacingLock);
    const uint8_t now = direction.load();
    sharedClock->direction = now;
    for (auto& [id, clock] : streamClocks) clock->direction = now;
  }
  CsLocker hold(decoderLock);
  for (auto& [id, cache] : pictureCaches) DropCache(cache);
  pictureCaches.clear();
  leadingSamples.clear();
  // Pictures held back for the old direction are never shown, and the
  // references they were made from are not the new direction's.
  for (auto& [id, slot] : videoDecoders) slot.codec->DiscardVideo();
}

void MultipleStreamMgr::SetBufferLimits(uint64_t video, uint64_t audio, int32_t aggregateLimits) {
  CsLocker hold(streamLock);
  videoLimit = video;
  audioLimit = audio;
  aggregate = aggregateLimits;
}

void MultipleStreamMgr::SetPluginDir(const std::wstring& dir) {
  CsLocker hold(pluginLock);
  pluginDir = dir;
}

void MultipleStreamMgr::SetDecoderPreferences(const std::map<Guid, std::list<Guid>>& preferences) {
  CsLocker hold(decoderLock);
  if (&preferences != &decoderPreferences) decoderPreferences = preferences;
}

void MultipleStreamMgr::SetOutputFormats(const std::deque<uint32_t>& formats) {
  CsLocker hold(decoderLock);
  if (&formats != &outputFormats) outputFormats = formats;
}

void MultipleStreamMgr::SetOptions(uint64_t o) { options.store(o); }
uint64_t MultipleStreamMgr::GetOptions() { return options.load(); }
int MultipleStreamMgr::HasOptions(uint64_t mask) { return (options.load() & mask) == mask ? 1 : 0; }

// ---------------------------------------------------------------------------
// Records

uint64_t MultipleStreamMgr::NextSerial() {
  static std::atomic<uint64_t> serial{0};
  return serial.fetch_add(1) + 1;
}

Stream* MultipleStreamMgr::AllocateRecord(uint64_t size) {
  if (StreamAllocator* a = allocator.load()) return a->Allocate(size);
  return reinterpret_cast<Stream*>(new (std::nothrow) uint8_t[size]);
}

void MultipleStreamMgr::ReleaseRecord(Stream* record) {
  if (record == nullptr) return;
  if (StreamAllocator* a = allocator.load()) {
    a->Release(record);
  } else {
    delete[] reinterpret_cast<uint8_t*>(record);
  }
}

Stream* MultipleStreamMgr::BuildEndOfStream(const Stream& in) {
  const uint32_t extensionLength = CopyExtensionsWithoutWatermark(in, nullptr);
  Stream* record = AllocateRecord(uint64_t(kStreamHeaderLength) + extensionLength);
  if (record == nullptr) return nullptr;
  std::memset(static_cast<void*>(record), 0, sizeof(Stream));
  record->headerLength = kStreamHeaderLength;
  record->type = kStreamVideo;  // the end of every stream goes with its video queue
  record->direction = in.direction;
  record->state = kStateEndOfStream;
  record->encoded = 0;
  record->tag = in.tag;
  record->streamId = in.streamId;
  record->time = in.direction == kForward ? kEndOfStreamForward : kEndOfStreamBackward;
  record->payloadLength = 0;
  record->extensionLength = extensionLength;
  if (extensionLength != 0) CopyExtensionsWithoutWatermark(in, record->Extensions());
  return record;
}

// ---------------------------------------------------------------------------
// Queue helpers (stream lock)

MultipleStreamMgr::QueueSlot* MultipleStreamMgr::FindSlot(QueueMap& queues, const StreamId& id) {
  auto it = queues.find(id);
  return it == queues.end() ? nullptr : &it->second;
}

MultipleStreamMgr::QueueStamp MultipleStreamMgr::StampOf(const QueueSlot* slot) {
  QueueStamp stamp;
  if (slot != nullptr) {
    stamp.serial = slot->serial;
    stamp.generation = slot->queue->GetGeneration();
  }
  return stamp;
}

uint64_t& MultipleStreamMgr::TotalOf(const QueueMap& queues) {
  return &queues == &audioQueues ? audioTotal : videoTotal;
}

void MultipleStreamMgr::PushHeadEntry(AvStreamMgr& queue) {
  if (Stream* head = queue.PeekStream()) {
    // Copies: the record's fields are packed, and the order takes references.
    const StreamId id = head->streamId;
    const int64_t time = head->time;
    presentation->Push(id, static_cast<char>(head->type), time);
  }
}

void MultipleStreamMgr::ResyncEntries(const StreamId& id) {
  presentation->RemoveAll(id);
  if (QueueSlot* slot = FindSlot(videoQueues, id)) PushHeadEntry(*slot->queue);
  if (QueueSlot* slot = FindSlot(audioQueues, id)) PushHeadEntry(*slot->queue);
}

AvStreamMgr* MultipleStreamMgr::CreateQueue(const StreamId& id) { return new AvStreamMgr(id); }

// ---------------------------------------------------------------------------
// Push and pop

int MultipleStreamMgr::PushStream(Stream* sample, int force) {
  uint64_t queued = 0;
  return PushCounted(sample, force, queued);
}

int MultipleStreamMgr::PushCounted(Stream* sample, int force, uint64_t& queued) {
  if (sample == nullptr) return kErrInvalidArg;

  // The manager queues an end-of-stream record of its own. It is built before
  // anything happens to the incoming sample, which is released only once the
  // record has been accepted: on any refusal the incoming sample is still
  // the caller's.
  Stream* incoming = nullptr;
  Stream* own = nullptr;
  if (sample->state == kStateEndOfStream) {
    own = BuildEndOfStream(*sample);
    if (own == nullptr) return kErrNoMemory;
    incoming = sample;
    sample = own;
    force = 1;
  }

  int result = kOk;
  {
    CsLocker hold(streamLock);
    QueueMap* queues = nullptr;
    if (sample->type == kStreamVideo || sample->type == kStreamData) {
      queues = &videoQueues;
    } else if (sample->type == kStreamAudio) {
      queues = &audioQueues;
    }
    // Aggregate limits cap the manager as a whole: a full class refuses
    // samples of either class, so that one medium cannot run ahead of the
    // other while the owner waits for the full one to drain. The totals are
    // read before the sample is added.
    if (own == nullptr && aggregate != 0 && force == 0 && (videoTotal > videoLimit || audioTotal > audioLimit)) {
      result = kErrQueueFull;
    } else if (queues == nullptr) {
      result = kErrInvalidArg;
    } else {
      const bool audio = queues == &audioQueues;
      const uint64_t limit = audio ? audioLimit : videoLimit;
      uint64_t& total = TotalOf(*queues);
      {
        const StreamId id = sample->streamId;
        QueueSlot* slot = FindSlot(*queues, id);
        if (slot == nullptr) {
          QueueSlot fresh;
          fresh.queue.reset(CreateQueue(id));
          fresh.serial = NextSerial();
          fresh.queue->SetStreamAllocator(allocator.load());
          if (aggregate == 0) fresh.queue->SetQueueLimit(limit);
          fresh.queue->SetDirection(direction.load());
          fresh.queue->SetOrderCheck(1);
          slot = &queues->emplace(id, std::move(fresh)).first->second;
        }
        AvStreamMgr& queue = *slot->queue;
        const uint64_t before = queue.GetCount();
        result = queue.PushStream(sample, force);
        const uint64_t after = queue.GetCount();
        AdjustTotal(total, before, after);
        if (result == kOk && before == 0 && after != 0) {
          const char kind = static_cast<char>(sample->type);
          const int64_t time = sample->time;  // a packed field is not bound to a reference
          if (!presentation->Contains(id, kind)) presentation->Push(id, kind, time);
        }
      }
    }
    queued = videoTotal + audioTotal;
  }

  if (own != nullptr) ReleaseRecord(result == kOk ? incoming : own);
  return result;
}

void MultipleStreamMgr::CancelKeyFrameWait(Stream* sample) {
  if (sample == nullptr) return;
  CsLocker hold(streamLock);
  QueueSlot* slot = nullptr;
  if (sample->type == kStreamVideo) {
    slot = FindSlot(videoQueues, sample->streamId);
  } else if (sample->type == kStreamAudio) {
    slot = FindSlot(audioQueues, sample->streamId);
  }
  if (slot != nullptr) slot->queue->CancelKeyFrameWait();
}

Stream* MultipleStreamMgr::PeekStream() {
  CsLocker hold(streamLock);
  StreamId id;
  char kind = 0;
  int64_t time = 0;
  if (!presentation->Top(id, kind, time)) return nullptr;
  QueueSlot* slot = nullptr;
  if (kind == kStreamVideo || kind == kStreamData) {
    slot = FindSlot(videoQueues, id);
  } else if (kind == kStreamAudio) {
    slot = FindSlot(audioQueues, id);
  }
  return slot == nullptr ? nullptr : slot->queue->PeekStream();
}

int MultipleStreamMgr::TakeFromQueue(QueueMap& queues, const StreamId& id, char kind, int64_t time,
                                     bool exactEntry, Stream*& out) {
  QueueSlot* slot = FindSlot(queues, id);
  if (slot == nullptr) {
    if (!exactEntry) ResyncEntries(id);
    return kErrNothing;
  }
  AvStreamMgr& queue = *slot->queue;
  if (&queues == &videoQueues && direction.load() == kBackward && !queue.HasStartPoint()) {
    // Nothing in this queue can be decoded yet: leave everything as it was.
    if (exactEntry) {
      presentation->Push(id, kind, time);
    } else {
      ResyncEntries(id);
    }
    return kErrBackwardNotReady;
  }
  const uint64_t before = queue.GetCount();
  Stream* sample = queue.PopStream();
  AdjustTotal(TotalOf(queues), before, queue.GetCount());
  if (exactEntry) {
    PushHeadEntry(queue);
  } else {
    ResyncEntries(id);
  }
  if (sample == nullptr) return kErrNothing;
  out = sample;
  return kOk;
}

void MultipleStreamMgr::HeldPictureTimes(std::vector<std::pair<StreamId, int64_t>>& out) {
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
  }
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

int MultipleStreamMgr::PopStream(Stream*& out) {
  StreamId chosen;
  bool haveChosen = false;
  bool chosenAudio = false;

  if (HasOptions(kAudioFirst)) {
    CsLocker hold(streamLock);
    selecting = 1;
    // A best time of 0 stands for "nothing kept yet": a queue whose head is
    // at time 0 is taken but leaves the next queue free to replace it.
    int64_t best = 0;
    for (auto& [id, slot] : audioQueues) {
      const Stream* head = slot.queue->PeekStream();
      if (head == nullptr) continue;
      if (best == 0 || best > head->time) {
        haveChosen = true;
        best = head->time;
        chosen = id;
      }
    }
    chosenAudio = haveChosen;
  }

  if (!haveChosen && HasOptions(kPerStreamPacing | kSoonestVideoFirst)) {
    std::vector<std::pair<StreamId, int64_t>> heads;
    {
      CsLocker hold(streamLock);
      selecting = 1;
      heads.reserve(videoQueues.size());
      for (auto& [id, slot] : videoQueues) {
        if (const Stream* head = slot.queue->PeekStream()) heads.emplace_back(id, int64_t(head->time));
      }
    }
    int32_t bestWait = 0;
    for (const auto& [id, time] : heads) {
      const int32_t wait = PaceStream(id, time, 0);
      if (!haveChosen || wait < bestWait) {
        haveChosen = true;
        bestWait = wait;
        chosen = id;
      }
    }
  }

  // Forward, a decoder that holds pictures back makes its stream's next
  // picture older than its head sample: that stream is fed first while what
  // it holds is older than every other head, so that the pictures of this
  // manager's streams come out of their decoders in one time order, however
  // deep each decoder's pipeline is.
  std::vector<std::pair<StreamId, int64_t>> held;
  if (!haveChosen && direction.load() == kForward) HeldPictureTimes(held);

  CsLocker hold(streamLock);
  selecting = 0;
  if (!haveChosen && !held.empty() && random == 0) {
    // A stream left with only its end record is drained by DrainEndedFirst,
    // not fed.
    bool ended = false;
    haveChosen = ChooseByHeldPictures(held, chosen, ended) && !ended;
  }
  if (haveChosen) {
    // The chosen class is served; the stream's entries are then made anew from
    // its queues, so that its entry of the other class is kept.
    presentation->RemoveAll(chosen);
    return TakeFromQueue(chosenAudio ? audioQueues : videoQueues, chosen, 0, 0, false, out);
  }

  StreamId id;
  char kind = 0;
  int64_t time = 0;
  if (!presentation->Pop(id, kind, time)) return kErrNothing;
  if (kind == kStreamVideo || kind == kStreamData) return TakeFromQueue(videoQueues, id, kind, time, true, out);
  if (kind == kStreamAudio) return TakeFromQueue(audioQueues, id, kind, time, true, out);
  return kErrNothing;
}

// ---------------------------------------------------------------------------
// Queries

uint64_t MultipleStreamMgr::CountIn(QueueMap& queues, const StreamId& id) {
  const QueueSlot* slot = FindSlot(queues, id);
  return slot == nullptr ? 0 : slot->queue->GetCount();
}

int MultipleStreamMgr::IsStreamEmpty(const StreamId& id) {
  CsLocker hold(streamLock);
  return CountIn(videoQueues, id) == 0 && CountIn(audioQueues, id) == 0 ? 1 : 0;
}

int MultipleStreamMgr::IsEmpty() {
  CsLocker hold(streamLock);
  return videoTotal == 0 && audioTotal == 0 ? 1 : 0;
}

int MultipleStreamMgr::IsVideoStreamEmpty(const StreamId& id) {
  CsLocker hold(streamLock);
  return CountIn(videoQueues, id) == 0 ? 1 : 0;
}

int MultipleStreamMgr::IsVideoEmpty() {
  CsLocker hold(streamLock);
  return videoTotal == 0 ? 1 : 0;
}

int MultipleStreamMgr::IsAudioStreamEmpty(const StreamId& id) {
  CsLocker hold(streamLock);
  return CountIn(audioQueues, id) == 0 ? 1 : 0;
}

int MultipleStreamMgr::IsAudioEmpty() {
  CsLocker hold(streamLock);
  return audioTotal == 0 ? 1 : 0;
}

int MultipleStreamMgr::HasEndedStream() {
  CsLocker hold(streamLock);
  for (auto& [id, slot] : videoQueues)
    if (slot.queue->IsEnded()) return 1;
  for (auto& [id, slot] : audioQueues)
    if (slot.queue->IsEnded()) return 1;
  return 0;
}

int MultipleStreamMgr::IsSelecting() {
  CsLocker hold(streamLock);
  return selecting;
}

int MultipleStreamMgr::AllVideoHasKeyFrame() {
  CsLocker hold(streamLock);
  for (auto& [id, slot] : videoQueues)
    if (!slot.queue->HasStartPoint()) return 0;
  return 1;
}

void MultipleStreamMgr::GetStreamIds(std::set<StreamId>& ids) {
  CsLocker hold(streamLock);
  for (const auto& entry : videoQueues) ids.insert(entry.first);
  for (const auto& entry : audioQueues) ids.insert(entry.first);
}

uint64_t MultipleStreamMgr::GetStreamCount() {
  CsLocker hold(streamLock);
  return uint64_t(videoQueues.size()) + audioQueues.size();
}

uint64_t MultipleStreamMgr::GetQueuedCount(const StreamId& id) {
  CsLocker hold(streamLock);
  return CountIn(videoQueues, id) + CountIn(audioQueues, id);
}

uint64_t MultipleStreamMgr::GetTotalQueuedCount() {
  CsLocker hold(streamLock);
  return videoTotal + audioTotal;
}

uint64_t MultipleStreamMgr::GetVideoQueuedCount(const StreamId& id) {
  CsLocker hold(streamLock);
  return CountIn(videoQueues, id);
}

uint64_t MultipleStreamMgr::GetVideoQueuedTotal() {
  CsLocker hold(streamLock);
  return videoTotal;
}

uint64_t MultipleStreamMgr::GetAudioQueuedCount(const StreamId& id) {
  CsLocker hold(streamLock);
  return CountIn(audioQueues, id);
}

uint64_t MultipleStreamMgr::GetAudioQueuedTotal() {
  CsLocker hold(streamLock);
  return audioTotal;
}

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
    presentation->Clear();
    for (auto& [key, slot] : videoQueues) PushHeadEntry(*slot.queue);
    for (auto& [key, slot] : audioQueues) PushHeadEntry(*slot.queue);
  }
  DropCacheOf(id);
  return dropped;
}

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
  std::vector<Stream*> dropped;
  {
    CsLocker hold(streamLock);
    if (QueueSlot* slot = FindSlot(videoQueues, id)) {
      AvStreamMgr& queue = *slot->queue;
      const uint64_t before = queue.GetCount();
      while (const Stream* head = queue.PeekStream()) {
        if (!IsDependentPicture(*head)) break;
        dropped.push_back(queue.PopStream());
      }
      AdjustTotal(videoTotal, before, queue.GetCount());
      if (!dropped.empty()) ResyncEntries(id);
    }
    CsLocker pacing(pacingLock);
    streamClocks.erase(id);
  }
  for (Stream* sample : dropped) ReleaseRecord(sample);
  DropCacheOf(id);
  return dropped.size();
}

void MultipleStreamMgr::ClearAll() {
  clears.fetch_add(1);
  QueueMap video;
  QueueMap audio;
  {
    CsLocker hold(streamLock);
    video.swap(videoQueues);
    audio.swap(audioQueues);
    videoTotal = 0;
    audioTotal = 0;
    presentation->Clear();
  }
  video.clear();  // each queue releases its samples
  audio.clear();

  DecoderMap videoCodecs;
  DecoderMap audioCodecs;
  {
    CsLocker hold(decoderLock);
    for (auto& [id, cache] : pictureCaches) DropCache(cache);
    pictureCaches.clear();
    leadingSamples.clear();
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
      for (DecoderMap* map : {&videoDecoders, &audioDecoders}) {
        auto node = map->extract(id);
        if (!node.empty()) codecs.push_back(std::move(node));
      }
      DropCache(id);
    }
  }
  codecs.clear();

  CsLocker hold(pacingLock);
  for (const StreamId& id : ids) streamClocks.erase(id);
}

void MultipleStreamMgr::AdoptStreams(MultipleStreamMgr& source, const std::set<StreamId>& ids) {
  if (&source == this) return;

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

  // Decoders. A moved decoder keeps its state and the loader its plug-in
  // came from; pictures cached for the source's queue stay behind.
  std::vector<DecoderMap::node_type> videoCodecs;
  std::vector<DecoderMap::node_type> audioCodecs;
  {
    CsLocker hold(source.decoderLock);
    for (const StreamId& id : ids) {
      auto video = source.videoDecoders.extract(id);
      if (!video.empty()) videoCodecs.push_back(std::move(video));
      auto audio = source.audioDecoders.extract(id);
      if (!audio.empty()) audioCodecs.push_back(std::move(audio));
      source.DropCache(id);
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
        }
      }
    }
  }
  surplusCodecs.clear();
  videoCodecs.clear();
  audioCodecs.clear();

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
    if (streamClocks.count(node.key()) == 0) streamClocks.insert(std::move(node));
  }
}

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
      codec->ReleaseDecoder();
      DecoderSlot& slot = videoDecoders.find(id)->second;
      slot.codec->SetPluginLoader(loader.get());
      slot.loader = loader;
      DropCache(id);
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

  QueueStamp current;
  {
    CsLocker hold(streamLock);
    current = StampOf(FindSlot(videoQueues, id));
  }
  // 1. A later sample of the group being shown: its next picture.
  {
    CsLocker hold(decoderLock);
    auto it = pictureCaches.find(id);
    if (it != pictureCaches.end()) {
      PictureCache& cache = it->second;
      if (cache.stamp == current && cache.codecType == codecType && cache.left.erase(time) != 0) {
        CodecMgr* codec = GetVideoDecoder(id, codecType, loader);
        const int result = NextGroupPicture(*codec, cache, time, out);
        if (cache.left.empty() && cache.owed.empty()) FinishGroup(id);
        return result;
      }
      FinishGroup(id);  // this sample starts another group
    }
  }

  // 2. The first sample of a group: the rest of it, key frame last, is
  //    queued behind it. Copy the group out in decoding order and put the
  //    originals back.
  std::vector<std::vector<uint8_t>> samples;
  std::set<int64_t> members;
  QueueStamp taken = current;
  AvStreamMgr::Gop* gop = nullptr;
  auto copyOf = [](const Stream* s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s);
    return std::vector<uint8_t>(bytes, bytes + s->TotalSize());
  };
  if (IsDependentPicture(*sample)) {
    // The group stays out of the queue while it is decoded: counts and pops
    // do not see it meanwhile.
    {
      CsLocker hold(streamLock);
      if (QueueSlot* slot = FindSlot(videoQueues, id)) {
        AvStreamMgr& queue = *slot->queue;
        const uint64_t before = queue.GetCount();
        gop = queue.TakeGop();
        AdjustTotal(videoTotal, before, queue.GetCount());
        taken = StampOf(slot);
      }
    }
    // No key frame queued to start from: the picture cannot be made. Decoded
    // outside streamLock, as every decode is, so that pushes and pops of the
    // other streams never wait for a decoder.
    if (gop == nullptr) return SingleDecode(sample, out);
    for (const Stream* member : gop->samples) {
      samples.push_back(copyOf(member));
      members.insert(int64_t(member->time));
    }
  }
  samples.push_back(copyOf(sample));
  std::set<int64_t> left = members;
  members.insert(time);

  int result;
  {
    CsLocker hold(decoderLock);
    CodecMgr* codec = GetVideoDecoder(id, codecType, loader);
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
    DropCache(cache);
    cache.carried = std::move(owedBehind);
    cache.owed.clear();
    cache.produced.clear();
    cache.stamp = taken;
    cache.codecType = codecType;
    cache.samples = std::move(samples);
    cache.members = std::move(members);
    cache.left = std::move(left);
    cache.total = SIZE_MAX;  // known after the first pass
    cache.poolLimit = SIZE_MAX;
    result = NextGroupPicture(*codec, cache, time, out);
    if (cache.left.empty() && cache.owed.empty()) FinishGroup(id);
  }
  if (gop == nullptr) return result;

  // The group goes back only into the queue it came from, and only when
  // that queue was not flushed meanwhile: otherwise its samples are stale.
  bool returned = false;
  {
    CsLocker hold(streamLock);
    QueueSlot* slot = FindSlot(videoQueues, id);
    if (slot != nullptr && StampOf(slot) == taken) {
      AvStreamMgr& queue = *slot->queue;
      const uint64_t before = queue.GetCount();
      queue.ReturnGop(gop);
      AdjustTotal(videoTotal, before, queue.GetCount());
      ResyncEntries(id);  // an entry used up while the group was out comes back
      returned = true;
    }
  }
  if (!returned) {
    for (Stream* member : gop->samples) ReleaseRecord(member);
    gop->samples.clear();
    CsLocker hold(decoderLock);
    auto it = pictureCaches.find(id);
    if (it != pictureCaches.end() && it->second.stamp == taken) DropCache(id);
  }
  delete gop;
  return result;
}

int MultipleStreamMgr::NextGroupPicture(CodecMgr& codec, PictureCache& cache, int64_t time, Stream*& out) {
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

int MultipleStreamMgr::TakeOwed(CodecMgr& codec, PictureCache& cache, Stream*& out) {
  if (cache.owed.empty()) return kErrNoOutput;
  const size_t due = cache.owed.front();
  cache.owed.pop_front();
  // Pictures newer than the one due are not wanted any more: their samples
  // were taken without being decoded.
  while (!cache.pictures.empty() && cache.firstCached + cache.pictures.size() - 1 > due) {
    cache.cachedBytes -= cache.pictures.back()->TotalSize();
    ReleaseRecord(cache.pictures.back());
    cache.pictures.pop_back();
  }
  if (cache.pictures.empty() || cache.firstCached + cache.pictures.size() - 1 != due) {
    const int passed = DecodeGroupPass(codec, cache, due);
    if (passed != kOk) return passed;
    if (cache.pictures.empty() || cache.firstCached + cache.pictures.size() - 1 != due) return kErrNoOutput;
  }
  out = cache.pictures.back();
  cache.pictures.pop_back();
  cache.cachedBytes -= out->TotalSize();
  return kOk;
}

void MultipleStreamMgr::FinishGroup(const StreamId& id) {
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
  DropCache(cache);
  pictureCaches.erase(it);
}

int MultipleStreamMgr::DecodeGroupPass(CodecMgr& codec, PictureCache& cache, size_t upper) {
  DropCache(cache);
  cache.firstCached = 0;
  // The decoder starts afresh at the group's key frame: nothing it holds
  // from elsewhere is wanted.
  codec.DiscardVideo();
  size_t index = 0;  // display index of the next picture out
  bool full = false;
  const uint64_t budget = backwardBudget;
  const bool firstPass = upper == SIZE_MAX;
  // First pass: the sample and display time of each picture, by display index.
  std::vector<int64_t> sources;
  std::vector<int64_t> shownAt;
  if (firstPass) cache.produced.clear();
  auto keep = [&](Stream* picture) {
    if (firstPass) {
      cache.produced.insert(codec.GetLastSourceTime());
      sources.push_back(codec.GetLastSourceTime());
      const int64_t shown = picture->time;  // a packed field is not bound to a reference
      shownAt.push_back(shown);
    }
    if (index > upper) {
      ReleaseRecord(picture);
      full = true;
    } else {
      if (cache.pictures.empty()) cache.firstCached = index;
      cache.pictures.push_back(picture);
      cache.cachedBytes += picture->TotalSize();
      // Over the budget: the oldest go, to be decoded again when due.
      while (cache.cachedBytes > budget && cache.pictures.size() > 1) {
        cache.cachedBytes -= cache.pictures.front()->TotalSize();
        ReleaseRecord(cache.pictures.front());
        cache.pictures.pop_front();
        ++cache.firstCached;
      }
      full = index == upper;
    }
    ++index;
  };
  // The host's allocator refused a record: give up the oldest picture kept
  // and try again; with none kept the pass cannot go on.
  auto makeRoom = [&]() {
    if (cache.pictures.empty()) return false;
    cache.cachedBytes -= cache.pictures.front()->TotalSize();
    ReleaseRecord(cache.pictures.front());
    cache.pictures.pop_front();
    ++cache.firstCached;
    return true;
  };
  // Once the allocator has refused a record, as many pictures as were kept
  // then, less one, are all its pool leaves this stream: the oldest go
  // before each decoder call instead of after another refusal.
  auto refused = [&]() {
    cache.poolLimit = cache.pictures.empty() ? 0 : cache.pictures.size() - 1;
    return makeRoom();
  };
  auto fitPool = [&]() {
    while (cache.pictures.size() > cache.poolLimit && makeRoom()) {
    }
  };
  int result = kOk;
  for (std::vector<uint8_t>& bytes : cache.samples) {
    if (full) break;
    Stream* member = reinterpret_cast<Stream*>(bytes.data());
    for (;;) {
      fitPool();
      Stream* picture = nullptr;
      const int decoded = codec.DecodeVideo(member, picture);
      if (decoded == kErrNoMemory && refused()) continue;
      if (decoded == kErrNoMemory) result = kErrNoMemory;
      if (decoded == kOk && picture != nullptr) keep(picture);
      break;
    }
    if (result != kOk) break;
  }
  while (!full && result == kOk) {
    fitPool();
    Stream* picture = nullptr;
    const int drained = codec.DrainVideo(picture);
    if (drained == kErrNoMemory && refused()) continue;
    if (drained == kErrNoMemory) result = kErrNoMemory;
    if (drained != kOk || picture == nullptr) break;
    keep(picture);
  }
  // Pictures still held beyond the ones wanted are not this pass's.
  codec.DiscardVideo();
  if (firstPass && result == kOk) {
    cache.total = index;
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
    for (size_t i = sources.size(); i-- > 0;) {
      if (cache.carried.count(sources[i]) != 0) {
        cache.carriedShown.push_back(i);
      } else if (cache.members.count(sources[i]) != 0) {
        if (shownAt[i] > unmade) cache.ownShown.push_back(i);
        else cache.withheld.insert(sources[i]);
      }
    }
  }
  return result;
}

int MultipleStreamMgr::Drain(const StreamId& id, Stream*& out) {
  CsLocker hold(decoderLock);
  if (direction.load() == kBackward) return DrainOwed(id, out);
  for (auto& [streamId, slot] : videoDecoders) {
    if (!id.IsNull() && !(streamId == id)) continue;
    const int result = slot.codec->DrainVideo(out);
    if (result == kOk) return kOk;
  }
  return kErrNoOutput;
}

int MultipleStreamMgr::DrainOwed(const StreamId& id, Stream*& out) {
  for (;;) {
    auto it = pictureCaches.begin();
    while (it != pictureCaches.end() && (it->second.owed.empty() || (!id.IsNull() && !(it->first == id)) ||
                                         videoDecoders.count(it->first) == 0))
      ++it;
    if (it == pictureCaches.end()) return kErrNoOutput;
    const StreamId owner = it->first;
    PictureCache& cache = it->second;
    const int result = TakeOwed(*videoDecoders.find(owner)->second.codec, cache, out);
    if (cache.left.empty() && cache.owed.empty()) FinishGroup(owner);
    if (result == kOk) return kOk;
    // That picture was lost: look for the next one owed.
  }
}

int MultipleStreamMgr::DrainWaiting(const StreamId& id, Stream*& out) {
  CsLocker hold(decoderLock);
  for (;;) {
    if (DrainOwed(id, out) == kOk) return kOk;
    auto it = leadingSamples.begin();
    while (it != leadingSamples.end() && ((!id.IsNull() && !(it->first == id)) || videoDecoders.count(it->first) == 0))
      ++it;
    if (it == leadingSamples.end()) return kErrNoOutput;
    // The waiting samples make a group of their own, all of it owed.
    const StreamId owner = it->first;
    LeadingSamples waiting = std::move(it->second);
    leadingSamples.erase(it);
    CodecMgr& codec = *videoDecoders.find(owner)->second.codec;
    Guid current;
    codec.GetCodecType(current);
    if (current != waiting.codecType) continue;
    PictureCache& cache = pictureCaches[owner];
    DropCache(cache);
    cache = PictureCache();
    cache.stamp = waiting.stamp;
    cache.codecType = waiting.codecType;
    cache.samples = std::move(waiting.samples);
    cache.carried = std::move(waiting.owed);
    cache.total = SIZE_MAX;
    if (DecodeGroupPass(codec, cache, SIZE_MAX) == kOk)
      cache.owed.assign(cache.carriedShown.begin(), cache.carriedShown.end());
    if (cache.owed.empty()) DropCache(owner);
  }
}

void MultipleStreamMgr::SetBackwardBudget(uint64_t bytes) {
  CsLocker hold(decoderLock);
  backwardBudget = bytes;
}

uint64_t MultipleStreamMgr::GetDecoderCalls() {
  CsLocker hold(decoderLock);
  uint64_t calls = 0;
  for (auto& [id, slot] : videoDecoders) calls += slot.codec->GetDecoderCalls();
  return calls;
}

void MultipleStreamMgr::DropCache(PictureCache& cache) {
  for (Stream* picture : cache.pictures) ReleaseRecord(picture);
  cache.pictures.clear();
  cache.cachedBytes = 0;
}

void MultipleStreamMgr::DropCache(const StreamId& id) {
  leadingSamples.erase(id);
  auto it = pictureCaches.find(id);
  if (it == pictureCaches.end()) return;
  DropCache(it->second);
  pictureCaches.erase(it);
}

void MultipleStreamMgr::DropCacheOf(const StreamId& id) {
  CsLocker hold(decoderLock);
  DropCache(id);
}

// ---------------------------------------------------------------------------
// Pacing

SpeedController* MultipleStreamMgr::ControllerFor(const StreamId& id) {
  auto it = streamClocks.find(id);
  if (it != streamClocks.end()) return it->second.get();
  auto clock = std::make_unique<SpeedController>();
  clock->refStreamTime = sharedClock->refStreamTime;
  clock->refClockTime = sharedClock->refClockTime;
  clock->refClockMicros = sharedClock->refClockMicros;
  clock->maxWait = sharedClock->maxWait;
  clock->zeroWaitOnJump = sharedClock->zeroWaitOnJump;
  clock->lateTolerance = sharedClock->lateTolerance;
  clock->speed = sharedClock->speed;
  clock->direction = sharedClock->direction;
  return streamClocks.emplace(id, std::move(clock)).first->second.get();
}

void MultipleStreamMgr::SetSpeed(int32_t speed) {
  CsLocker hold(pacingLock);
  for (auto& [id, clock] : streamClocks) {
    clock->maxWait = 1000;
    clock->zeroWaitOnJump = 0;
    if (clock->speed != speed) {
      clock->ClearReference();
      clock->speed = speed;
    }
  }
  if (sharedClock->speed != speed) {
    sharedClock->ClearReference();
    sharedClock->speed = speed;
  }
}

int32_t MultipleStreamMgr::PaceStream(const StreamId& id, const int64_t& time, int32_t sleep) {
  int32_t wait = 0;
  {
    CsLocker hold(pacingLock);
    SpeedController* clock = HasOptions(kPerStreamPacing) ? ControllerFor(id) : sharedClock.get();
    wait = clock->GetWaitTime(time);
  }
  if (sleep != 0 && wait > 0) WaitMicros(0, nullptr, int64_t(wait) * 1000);
  return wait;
}

int64_t MultipleStreamMgr::PaceStreamMicros(const StreamId& id, const int64_t& time) {
  CsLocker hold(pacingLock);
  SpeedController* clock = HasOptions(kPerStreamPacing) ? ControllerFor(id) : sharedClock.get();
  return clock->GetWaitMicros(time);
}

void MultipleStreamMgr::SetLateTolerance(int32_t ms) {
  CsLocker hold(pacingLock);
  for (auto& [id, clock] : streamClocks) clock->lateTolerance = ms;
  sharedClock->lateTolerance = ms;
}

void MultipleStreamMgr::ResetClocks() {
  CsLocker hold(pacingLock);
  for (auto& [id, clock] : streamClocks) clock->ClearReference();
  sharedClock->ClearReference();
}

}  // namespace Tamrel
