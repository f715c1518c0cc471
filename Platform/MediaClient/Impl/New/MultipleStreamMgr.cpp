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

// videoTotal shares the stream lock's cache line (see the header).
static_assert(sizeof(Cs) + sizeof(std::atomic<uint64_t>) <= MultipleStreamMgr::kCacheLine);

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
    // The backward decoder forgets below what it held: every queued sample
    // counts as buffered again.
    heldSamples.clear();
  }
  {
    CsLocker hold(pacingLock);
    const uint8_t now = direction.load();
    sharedClock->direction = now;
    for (auto& [id, clock] : streamClocks) clock->direction = now;
  }
  CsLocker hold(decoderLock);
  backward.Clear(VideoCodecLookup());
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

void MultipleStreamMgr::SetFeeder() {
  CsLocker hold(streamLock);
  feeder = std::this_thread::get_id();
  for (auto& [id, slot] : videoQueues) slot.expected.MoveTo(feeder);
}

// ---------------------------------------------------------------------------
// Records

uint64_t MultipleStreamMgr::NextSerial() {
  static std::atomic<uint64_t> serial{0};
  return serial.fetch_add(1) + 1;
}

OwnedStream MultipleStreamMgr::AllocateRecord(uint64_t size) {
  StreamAllocator* a = allocator.load();
  if (a != nullptr) return OwnedStream(a->Allocate(size), a);
  return OwnedStream(reinterpret_cast<Stream*>(new (std::nothrow) uint8_t[size]), nullptr);
}

void MultipleStreamMgr::ReleaseRecord(Stream* record) { OwnedStream(record, allocator.load()).reset(); }

OwnedStream MultipleStreamMgr::BuildEndOfStream(const Stream& in) {
  const uint32_t extensionLength = CopyExtensionsWithoutWatermark(in, nullptr);
  OwnedStream record = AllocateRecord(uint64_t(kStreamHeaderLength) + extensionLength);
  if (!record) return record;
  std::memset(static_cast<void*>(record.get()), 0, sizeof(Stream));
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

std::atomic<uint64_t>& MultipleStreamMgr::TotalOf(const QueueMap& queues) {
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
  if (sample->state == kStateEndOfStream) return PushEndOfStream(*sample, queued);
  CsLocker hold(streamLock);
  int result = kOk;
  // Aggregate limits cap the manager as a whole: a full class refuses
  // samples of either class, so that one medium cannot run ahead of the
  // other while the owner waits for the full one to drain. The totals are
  // read before the sample is added.
  if (aggregate != 0 && force == 0 && (videoTotal > videoLimit || audioTotal > audioLimit)) {
    result = kErrQueueFull;
  } else {
    result = QueueSample(sample, force);
  }
  queued = videoTotal + audioTotal - HeldCountLocked();
  return result;
}

int MultipleStreamMgr::PushEndOfStream(Stream& incoming, uint64_t& queued) {
  // The manager queues an end-of-stream record of its own, past every limit.
  // It is built before anything happens to the incoming sample, which is
  // released only once the record has been accepted: on any refusal the
  // incoming sample is still the caller's.
  OwnedStream own = BuildEndOfStream(incoming);
  if (!own) return kErrNoMemory;
  int result = kOk;
  {
    CsLocker hold(streamLock);
    result = QueueSample(own.get(), 1);
    queued = videoTotal + audioTotal - HeldCountLocked();
  }
  if (result == kOk) {
    (void)own.release();  // the queue holds it now
    ReleaseRecord(&incoming);
  }
  return result;
}

MultipleStreamMgr::QueueMap* MultipleStreamMgr::QueuesFor(uint8_t type) {
  if (type == kStreamVideo || type == kStreamData) return &videoQueues;
  if (type == kStreamAudio) return &audioQueues;
  return nullptr;
}

MultipleStreamMgr::QueueSlot& MultipleStreamMgr::SlotFor(QueueMap& queues, const StreamId& id) {
  if (QueueSlot* slot = FindSlot(queues, id)) return *slot;
  QueueSlot fresh;
  fresh.queue.reset(CreateQueue(id));
  fresh.serial = NextSerial();
  fresh.queue->SetStreamAllocator(allocator.load());
  if (aggregate == 0) fresh.queue->SetQueueLimit(&queues == &audioQueues ? audioLimit : videoLimit);
  fresh.queue->SetDirection(direction.load());
  fresh.queue->SetOrderCheck(1);
  return queues.emplace(id, std::move(fresh)).first->second;
}

int MultipleStreamMgr::QueueSample(Stream* sample, int force) {
  QueueMap* queues = QueuesFor(sample->type);
  if (queues == nullptr) return kErrInvalidArg;
  const StreamId id = sample->streamId;
  QueueSlot& slot = SlotFor(*queues, id);
  if (sample->type == kStreamVideo && sample->encoded != 0) slot.expected.Claim(feeder);
  AvStreamMgr& queue = *slot.queue;
  const uint64_t before = queue.GetCount();
  const int result = queue.PushStream(sample, force);
  const uint64_t after = queue.GetCount();
  AdjustTotal(TotalOf(*queues), before, after);
  if (result == kOk && before == 0 && after != 0) {
    const char kind = static_cast<char>(sample->type);
    const int64_t time = sample->time;  // a packed field is not bound to a reference
    if (!presentation->Contains(id, kind)) presentation->Push(id, kind, time);
  }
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

int MultipleStreamMgr::PopStream(Stream*& out) {
  StreamId chosen;
  bool chosenAudio = false;
  bool haveChosen = ChooseByOptions(chosen, chosenAudio);

  // Forward, a decoder that holds pictures back makes its stream's next
  // picture older than its head sample: that stream is fed first while what
  // it holds is older than every other head, so that the pictures of this
  // manager's streams come out of their decoders in one time order, however
  // deep each decoder's pipeline is.
  std::vector<std::pair<StreamId, int64_t>> held;
  if (!haveChosen && direction.load() == kForward) HeldPictureTimes(held);

  CsLocker hold(streamLock);
  if (selecting != 0) selecting = 0;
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

size_t MultipleStreamMgr::PopRawAhead(std::deque<Stream*>& out, size_t max, uint64_t& clearCount) {
  CsLocker hold(streamLock);
  clearCount = clears.load();
  if (direction.load() != kForward || options.load() != 0 || random != 0 || hadVideoDecoder.load()) return 0;
  size_t taken = 0;
  while (taken < max) {
    StreamId id;
    char kind = 0;
    int64_t time = 0;
    if (!presentation->Top(id, kind, time) || kind != kStreamVideo) break;
    QueueSlot* slot = FindSlot(videoQueues, id);
    const Stream* head = slot == nullptr ? nullptr : slot->queue->PeekStream();
    if (head == nullptr || head->type != kStreamVideo || head->encoded != 0 || head->state == kStateEndOfStream)
      break;
    presentation->Pop(id, kind, time);
    Stream* sample = nullptr;
    if (TakeFromQueue(videoQueues, id, kind, time, true, sample) != kOk || sample == nullptr) break;
    if (taken == 0) {
      aheadTime.store(sample->time);
      aheadAny.store(true);
    }
    out.push_back(sample);
    ++taken;
  }
  return taken;
}

void MultipleStreamMgr::SetTakenAhead(bool any, int64_t time) {
  if (any) aheadTime.store(time);
  aheadAny.store(any);
}

bool MultipleStreamMgr::ChooseByOptions(StreamId& chosen, bool& chosenAudio) {
  bool haveChosen = false;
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
  if (haveChosen || !HasOptions(kPerStreamPacing | kSoonestVideoFirst)) return haveChosen;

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
  return haveChosen;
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

bool MultipleStreamMgr::LatestPictureTime(int64_t& time) {
  bool any = false;
  CsLocker hold(streamLock);
  for (auto& [id, slot] : videoQueues) {
    const Stream* head = slot.queue->PeekStream();
    if (head == nullptr || head->type != kStreamVideo || head->state == kStateEndOfStream) continue;
    int64_t shown = head->time;
    if (head->encoded != 0) GetDisplayTime(head, shown);  // a raw picture is shown at its own time
    time = any ? std::max(time, shown) : shown;
    any = true;
  }
  return any;
}

bool MultipleStreamMgr::FirstShownPictureTime(uint8_t d, int64_t& time) {
  return d == kForward ? NextPictureTime(time) : LatestPictureTime(time);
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

uint64_t MultipleStreamMgr::GetBufferedCount() {
  CsLocker hold(streamLock);
  return videoTotal + audioTotal - HeldCountLocked();
}

uint64_t MultipleStreamMgr::HeldCountLocked() {
  uint64_t held = 0;
  for (const BackwardDecoder::Held& entry : heldSamples) {
    QueueSlot* slot = FindSlot(videoQueues, entry.id);
    if (slot == nullptr || StampOf(slot) != entry.stamp) continue;  // flushed or gone meanwhile
    held += std::min(entry.samples, slot->queue->GetCount());
  }
  return std::min(held, videoTotal.load());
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