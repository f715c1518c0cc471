#include "StreamPusher.h"

#include <chrono>
#include <cstring>

#include "ResultCodes.h"

namespace Tamrel {

StreamPusher::StreamPusher(SearchMediaClient& client, MediaSource& source, int track, const GopIndex* index,
                           StreamAllocator& allocator)
    : client(client), source(source), track(track), index(index), allocator(allocator) {}

StreamPusher::~StreamPusher() { Stop(); }

void StreamPusher::SetCountRange(int64_t lower, int64_t upper, bool keysOnly) {
  std::lock_guard<std::mutex> hold(mutex);
  countLower = lower;
  countUpper = upper;
  countKeysOnly = keysOnly;
}

void StreamPusher::SetGate(Gate* given, int laneNumber) {
  gate = given;
  lane = laneNumber;
}

void StreamPusher::Start() {
  std::lock_guard<std::mutex> hold(mutex);
  if (thread.joinable() || stopping) return;
  thread = std::thread([this] { Run(); });
}

void StreamPusher::Begin(const Job& next) {
  std::lock_guard<std::mutex> hold(mutex);
  ++generation;
  job = next;
  hasJob = true;
  paused = false;
  counts.idle = false;
  counts.ended = false;
  changed.notify_all();
}

void StreamPusher::Halt() {
  std::lock_guard<std::mutex> hold(mutex);
  ++generation;
  hasJob = false;
  paused = false;
  changed.notify_all();
}

void StreamPusher::Pause() {
  std::lock_guard<std::mutex> hold(mutex);
  paused = true;
  ++counts.pauses;
}

void StreamPusher::Resume() {
  std::lock_guard<std::mutex> hold(mutex);
  paused = false;
  changed.notify_all();
}

void StreamPusher::Stop() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> hold(mutex);
    stopping = true;
    ++generation;
    hasJob = false;
    changed.notify_all();
    ending = std::move(thread);
  }
  if (ending.joinable()) ending.join();
}

StreamPusher::Counts StreamPusher::GetCounts() const {
  std::lock_guard<std::mutex> hold(mutex);
  return counts;
}

int StreamPusher::Failure(std::string& what) const {
  std::lock_guard<std::mutex> hold(mutex);
  what = failureText;
  return failure;
}

void StreamPusher::Fail(int code, const std::string& what) {
  std::lock_guard<std::mutex> hold(mutex);
  failure = code;
  failureText = what;
}

bool StreamPusher::Live(uint64_t g) {
  std::lock_guard<std::mutex> hold(mutex);
  return !stopping && g == generation;
}

void StreamPusher::Count(const Stream& record) {
  if (IsHiddenPicture(record)) return;
  const int64_t shown = DisplayTimeOf(record);
  const bool key = record.desc.videoEnc.frameType == kKeyFrame;
  std::lock_guard<std::mutex> hold(mutex);
  if (shown >= countLower && shown <= countUpper && (key || !countKeysOnly)) ++counts.candidates;
}

void StreamPusher::ReleaseAll(std::vector<Stream*>& records) {
  for (Stream* s : records) allocator.Release(s);
  records.clear();
}

void StreamPusher::Run() {
  for (;;) {
    Job next;
    uint64_t g;
    {
      std::unique_lock<std::mutex> hold(mutex);
      changed.wait(hold, [&] { return stopping || hasJob; });
      if (stopping) return;
      next = job;
      g = generation;
      hasJob = false;  // taken; a Begin while it runs sets it again
    }
    bool done = false;
    lastPushedTime = 0;
    endTime = next.endTime;
    switch (next.mode) {
      case Mode::kForward:
      case Mode::kStepForward: done = RunForward(next, g); break;
      case Mode::kBackwardKeyFrames: done = RunBackwardKeyFrames(next, g); break;
      case Mode::kStepBackward: done = RunStepBackward(next, g); break;
    }
    std::lock_guard<std::mutex> hold(mutex);
    if (g == generation) {
      counts.idle = true;
      counts.ended = done;
    }
  }
}

StreamPusher::Pushed StreamPusher::Push(Stream* record, uint64_t g) {
  if (overridesId) record->streamId = streamIdOverride;
  if (gate == nullptr) return PushInOrder(record, g);
  const bool end = record->state == kStateEndOfStream;
  if (!gate->Enter(lane, record->time, end)) {
    allocator.Release(record);
    return Pushed::kJobGone;
  }
  const Pushed pushed = PushInOrder(record, g);
  gate->Leave(lane, end);
  return pushed;
}

StreamPusher::Pushed StreamPusher::PushInOrder(Stream* record, uint64_t g) {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(mutex);
      changed.wait(hold, [&] { return !paused || stopping || g != generation; });
      if (stopping || g != generation) {
        allocator.Release(record);
        return Pushed::kJobGone;
      }
    }
    const int64_t time = record->time;
    const int result = client.PushStream(record);
    if (result == kOk) {
      lastPushedTime = time;
      std::lock_guard<std::mutex> hold(mutex);
      ++counts.pushed;
      return Pushed::kTaken;
    }
    if (result == kErrQueueFull) {
      // Still ours; the client asked to pause while refusing it. A short
      // wait bounds the retry should the resume have come first.
      std::unique_lock<std::mutex> hold(mutex);
      changed.wait_for(hold, std::chrono::milliseconds(20),
                       [&] { return !paused || stopping || g != generation; });
      continue;
    }
    allocator.Release(record);
    std::lock_guard<std::mutex> hold(mutex);
    ++counts.refused;
    return Pushed::kRefused;
  }
}

bool StreamPusher::PushEnd(uint8_t direction, uint64_t g) {
  Stream* end = allocator.Allocate(kStreamHeaderLength);
  if (end == nullptr) {
    Fail(kErrNoMemory, "no record for the end of the stream");
    return false;
  }
  std::memset(static_cast<void*>(end), 0, kStreamHeaderLength);
  end->headerLength = kStreamHeaderLength;
  end->type = kStreamVideo;
  end->direction = direction;
  end->state = kStateEndOfStream;
  end->streamId = source.StreamIdOf(source.Tracks()[size_t(track)]);
  end->time = endTime != 0 ? endTime : lastPushedTime > 0 ? lastPushedTime : 1;
  const Pushed pushed = Push(end, g);
  if (pushed == Pushed::kRefused) Fail(kErrInvalidArg, "the client refused the end of the stream");
  return pushed == Pushed::kTaken;
}

bool StreamPusher::RunForward(const Job& job, uint64_t g) {
  // An unread source stands at its start: a seek is needed only to skip
  // ahead, and a source that cannot seek is simply read from there.
  const bool mustSeek = sourceMoved;
  if (mustSeek || job.from > source.TimeOffset() + source.StartTime()) {
    const int sought = source.SeekTo(track, job.from);
    if (sought != kOk && mustSeek) {
      Fail(sought, source.Error());
      return PushEnd(kForward, g);
    }
  }
  sourceMoved = true;
  bool keySeen = false;
  for (;;) {
    if (!Live(g)) return false;
    Stream* record = nullptr;
    const int read = source.ReadNext(allocator, &record);
    if (read == kErrNothing) break;
    if (read == kErrNoMemory) continue;  // that sample is lost; reading goes on
    if (read != kOk) {
      Fail(read, "read error: " + source.Error());
      break;
    }
    {
      std::lock_guard<std::mutex> hold(mutex);
      ++counts.read;
    }
    // Pictures in front of the first key frame (a file cut inside a group)
    // cannot be decoded by anyone: neither pushed nor counted.
    keySeen = keySeen || record->type != kStreamVideo || record->desc.videoEnc.frameType == kKeyFrame;
    if (!keySeen) {
      allocator.Release(record);
      continue;
    }
    if (record->time <= 0 || record->time <= lastPushedTime) {
      // Before the time origin, or out of order: the client could not take it.
      allocator.Release(record);
      std::lock_guard<std::mutex> hold(mutex);
      ++counts.refused;
      continue;
    }
    // Every picture shown up to `to` is coded before the first sample
    // decoded after it (display follows decoding); that sample and the rest
    // are left out and the end-of-stream record ends the playback, so that
    // the client drains what its decoder holds.
    if (record->time > job.to) {
      allocator.Release(record);
      break;
    }
    Count(*record);
    if (Push(record, g) == Pushed::kJobGone) return false;
  }
  return PushEnd(kForward, g);
}

bool StreamPusher::ReadGroup(int g, size_t limit, std::vector<Stream*>& out) {
  const GopIndex::Group& group = index->Groups()[size_t(g)];
  sourceMoved = true;
  // Two tries: from the seek point, then (a seek that went too far) from
  // the start of the source.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int64_t target = attempt == 0 ? group.keyShown : INT64_MIN / 2;
    const int sought = source.SeekTo(track, target);
    if (sought != kOk) {
      Fail(sought, source.Error());
      return false;
    }
    bool overshot = false;
    for (;;) {
      Stream* record = nullptr;
      const int read = source.ReadNext(allocator, &record);
      if (read == kErrNothing) break;
      if (read != kOk) {
        ReleaseAll(out);
        Fail(read, read == kErrNoMemory ? "no record for a sample" : "read error: " + source.Error());
        return false;
      }
      const int64_t time = record->time;
      if (time < group.keyTime) {
        allocator.Release(record);
        continue;
      }
      if (out.empty() && (time != group.keyTime || record->desc.videoEnc.frameType != kKeyFrame)) {
        allocator.Release(record);
        overshot = true;
        break;
      }
      if (time > group.lastTime) {
        allocator.Release(record);
        break;
      }
      if (!out.empty() && time <= out.back()->time) {
        allocator.Release(record);  // out of order: left out, as the index left it out
        continue;
      }
      out.push_back(record);
      if (out.size() >= limit) break;
    }
    if (!overshot && !out.empty()) return true;
    ReleaseAll(out);
    if (!overshot) break;  // the group is not where the index has it
  }
  Fail(kErrMissing, "cannot find the pictures at " + std::to_string(group.keyTime) + " ms again");
  return false;
}

bool StreamPusher::RunBackwardKeyFrames(const Job& job, uint64_t g) {
  if (index == nullptr) {
    Fail(kErrInvalidArg, "backward play needs an index of the pictures");
    return PushEnd(kBackward, g);
  }
  // The key frames shown from `from` down to `to`, newest first; the
  // end-of-stream record after the last one ends the playback.
  std::vector<Stream*> key;
  for (int group = index->KeyGroupAt(job.from); group >= 0; --group) {
    if (!Live(g)) return false;
    if (index->Groups()[size_t(group)].keyShown < job.to) break;
    if (index->Pictures()[index->Groups()[size_t(group)].first].hidden) continue;  // never shown
    if (!ReadGroup(group, 1, key)) break;
    Stream* record = key.front();
    key.clear();
    record->direction = kBackward;
    Count(*record);
    if (Push(record, g) == Pushed::kJobGone) return false;
  }
  return PushEnd(kBackward, g);
}

bool StreamPusher::RunStepBackward(const Job& job, uint64_t g) {
  if (index == nullptr) {
    Fail(kErrInvalidArg, "backward play needs an index of the pictures");
    return PushEnd(kBackward, g);
  }
  std::vector<Stream*> pictures;
  bool lastGroup = false;  // the group before an open one that reaches `to`
  for (int group = index->GroupAt(job.from); group >= 0; --group) {
    if (!Live(g)) return false;
    if (!ReadGroup(group, SIZE_MAX, pictures)) break;
    // Newest first, the key frame last: the client rebuilds the group.
    // Pictures shown after `from` go too: with reordered pictures they may
    // be references of earlier ones; the client does not show them.
    for (size_t i = pictures.size(); i-- > 0;) {
      Stream* record = pictures[i];
      pictures[i] = nullptr;
      record->direction = kBackward;
      Count(*record);
      if (Push(record, g) == Pushed::kJobGone) {
        for (size_t j = 0; j < i; ++j) allocator.Release(pictures[j]);
        pictures.clear();
        return false;
      }
    }
    pictures.clear();
    // Done once the group's key frame is shown at or before `to`. An open
    // group (one with leading pictures) needs the group before for them,
    // and a decoder may not trust the pictures after its key frame either
    // until it has had them: that group goes too, and then it is done.
    const GopIndex::Group& done = index->Groups()[size_t(group)];
    if (lastGroup) break;
    if (done.keyShown <= job.to) {
      if (done.leadingShown == INT64_MIN) break;
      lastGroup = true;
    }
  }
  return PushEnd(kBackward, g);
}

}  // namespace Tamrel
