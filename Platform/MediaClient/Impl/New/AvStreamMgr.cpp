#include "AvStreamMgr.h"

#include <new>
#include <string>

#include "ResultCodes.h"
#include "SysLog.h"

namespace Tamrel {

namespace {

// The frameType of a video sample, from the descriptor its encoded flag
// selects; other types carry none. Groups of pictures exist only in video,
// so a data or audio sample never counts as a key frame.
uint16_t FrameTypeOf(const Stream& s) {
  if (s.type != kStreamVideo) return 0;
  return s.encoded != 0 ? s.desc.videoEnc.frameType : s.desc.videoRaw.frameType;
}

bool IsGroupStart(const Stream& s) { return FrameTypeOf(s) == kKeyFrame; }

bool IsEncodedVideo(const Stream& s) { return s.type == kStreamVideo && s.encoded != 0; }

}  // namespace

AvStreamMgr::Gop::~Gop() { samples.clear(); }

AvStreamMgr::AvStreamMgr(const StreamId& id) : streamId(id) {}

AvStreamMgr::~AvStreamMgr() { AvStreamMgr::Clear(); }

void AvStreamMgr::SetStreamAllocator(StreamAllocator* value) { allocator = value; }

void AvStreamMgr::SetQueueLimit(uint64_t limit) { queueLimit = limit; }

void AvStreamMgr::SetDirection(uint8_t value) { direction = value; }

void AvStreamMgr::SetOrderCheck(int enabled) { orderCheck = enabled; }

int AvStreamMgr::PushStream(Stream* sample, int force) {
  // Only the first byte is read until the header is known to be one.
  if (sample == nullptr || sample->headerLength != kStreamHeaderLength) return kErrInvalidArg;
  const Stream& s = *sample;

  if (IsEncodedVideo(s) && s.desc.videoEnc.frameType == 0) return kErrInvalidArg;

  if (force == 0 && queueLimit != kNoLimit && samples.size() > queueLimit) {
    // A backward group is delivered key frame last; cutting it before its key
    // frame arrives would leave pictures that can never be decoded.
    const Stream& tail = *samples.back();
    const bool groupOpen = direction == kBackward && tail.encoded != 0 && FrameTypeOf(tail) != kKeyFrame;
    if (!groupOpen) {
      waitKeyFrame = 1;
      return kErrQueueFull;
    }
  }

  if (IsOutOfOrder(s)) return kErrTimeOrder;

  if (waitKeyFrame != 0) {
    if (direction == kForward && IsDependentPicture(s)) return kErrQueueWaitKey;
    waitKeyFrame = 0;
  }

  if (lastResolution.width != 0 && lastResolution.height != 0 && IsEncodedVideo(s) &&
      (s.desc.video.width != lastResolution.width || s.desc.video.height != lastResolution.height) &&
      s.desc.videoEnc.frameType != kKeyFrame) {
    waitKeyFrame = 1;
    return kErrQueueWaitKey;
  }

  if (FindExtension(sample, kExtensionWatermark) != nullptr && watermarker.IsDamaged(sample) != 0) {
    if (direction == kForward) waitKeyFrame = 1;
    return kErrWatermark;
  }

  // Appended first: should the deque fail to grow, nothing has changed.
  samples.emplace_back(sample, allocator);
  if (s.type == kStreamVideo && !IsDependentPicture(s)) keyFrameSeen = 1;
  if (s.type == kStreamVideo) {
    lastResolution.width = s.desc.video.width;
    lastResolution.height = s.desc.video.height;
  }
  if (s.state == kStateEndOfStream) {
    ended = 1;
  } else {
    lastPushedTime = s.time;
  }
  return kOk;
}

void AvStreamMgr::CancelKeyFrameWait() { waitKeyFrame = 0; }

Stream* AvStreamMgr::PeekStream() { return samples.empty() ? nullptr : samples.front().get(); }

const StreamId& AvStreamMgr::GetStreamId() { return streamId; }

const int64_t& AvStreamMgr::GetLastPushedTime() { return lastPushedTime; }

const int64_t& AvStreamMgr::GetLastPoppedTime() { return lastPoppedTime; }

int AvStreamMgr::IsEnded() { return ended; }

int AvStreamMgr::HasKeyFrame() { return keyFrameSeen; }

int AvStreamMgr::HasStartPoint() {
  for (const OwnedStream& s : samples)
    if (!IsDependentPicture(*s)) return 1;
  return 0;
}

Stream* AvStreamMgr::PopStream() {
  if (samples.empty()) return nullptr;
  Stream* head = samples.front().release();
  samples.pop_front();
  lastPoppedTime = head->time;
  return head;
}

int AvStreamMgr::IsEmpty() { return samples.empty() ? 1 : 0; }

uint64_t AvStreamMgr::GetCount() { return samples.size(); }

uint64_t AvStreamMgr::DropThrough(const int64_t& time) {
  const int64_t limit = time;  // by value: the caller's reference may name a queued record
  uint64_t dropped = 0;
  while (!samples.empty() && samples.front()->time <= limit) {
    samples.pop_front();  // gives the record back
    ++dropped;
  }
  return dropped;
}

void AvStreamMgr::Clear() {
  while (!samples.empty()) samples.pop_front();  // head first, each record given back
  lastPushedTime = 0;
  lastPoppedTime = 0;
  keyFrameSeen = 0;
  ended = 0;
  waitKeyFrame = 1;
  ++generation;
}

std::unique_ptr<AvStreamMgr::Gop> AvStreamMgr::TakeGop() {
  if (samples.empty() || samples.front()->encoded == 0) return nullptr;
  std::unique_ptr<Gop> gop(new (std::nothrow) Gop);
  if (gop == nullptr) return nullptr;
  gop->streamId = streamId;

  if (direction == kForward) {
    // The head and everything up to, not including, the next key frame.
    while (!samples.empty()) {
      if (IsGroupStart(*samples.front()) && !gop->samples.empty()) break;
      gop->samples.push_back(samples.front().release());
      samples.pop_front();
    }
  } else {
    // Newest picture first, key frame last: reversed into decoding order.
    bool complete = false;
    while (!samples.empty()) {
      Stream* head = samples.front().release();
      samples.pop_front();
      gop->samples.push_front(head);
      if (IsGroupStart(*head)) {
        complete = true;
        break;
      }
    }
    if (!complete) {
      // No key frame queued yet: the group cannot be decoded, so it stays.
      RestoreBackward(gop->samples);
      gop->samples.clear();
      return nullptr;
    }
  }

  if (gop->samples.empty()) return nullptr;
  return gop;
}

bool AvStreamMgr::CopyBackwardGop(std::vector<std::vector<uint8_t>>& copies) const {
  copies.clear();
  if (direction == kForward || samples.empty() || samples.front()->encoded == 0) return false;
  size_t end = 0;
  while (end < samples.size() && !IsGroupStart(*samples[end])) ++end;
  if (end == samples.size()) return false;  // no key frame queued yet
  for (size_t i = end + 1; i-- > 0;) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples[i].get());
    copies.emplace_back(bytes, bytes + samples[i]->TotalSize());
  }
  return true;
}

void AvStreamMgr::ReturnGop(Gop* gop) {
  if (gop == nullptr) return;
  if (direction == kForward) {
    for (auto it = gop->samples.rbegin(); it != gop->samples.rend(); ++it) samples.emplace_front(*it, allocator);
  } else {
    RestoreBackward(gop->samples);
  }
  gop->samples.clear();
}

uint64_t AvStreamMgr::GetGeneration() const { return generation; }

bool AvStreamMgr::IsOutOfOrder(const Stream& s) {
  if (orderCheck == 0 || s.state == kStateEndOfStream || s.type == kStreamData || lastPushedTime == 0) return false;
  const int64_t time = s.time;
  const bool outOfOrder = direction == kForward ? time <= lastPushedTime : time >= lastPushedTime;
  if (outOfOrder && SysLog::IsEnabled(kLogModule, 2)) {
    // Logged as the push that refuses it.
    const std::wstring guidText = s.streamId.guid.ToString(0);
    SysLog::WriteLog(kLogModule, 2, TAMREL_LOG_LOCATION("Tamrel::AvStreamMgr::PushStream"),
                     L"Stream Duplicated. LastPushedTime %09I64u [%s] === time %09I64u [Type:%d] [State:%d] \n",
                     static_cast<unsigned long long>(lastPushedTime), guidText.c_str(),
                     static_cast<unsigned long long>(time), int(s.type), int(s.state));
  }
  return outOfOrder;
}

void AvStreamMgr::RestoreBackward(const std::deque<Stream*>& taken) {
  // taken is in decoding order (the reverse of arrival): pushing each to the
  // front in turn leaves its last element at the head.
  for (Stream* s : taken) samples.emplace_front(s, allocator);
}

}  // namespace Tamrel
