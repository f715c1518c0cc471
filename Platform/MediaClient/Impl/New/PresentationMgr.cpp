/*
 * Queues waiting samples in one array, kept as a heap or, with random on, shuffled. Push appends
 * and OnPushed restores the order; Top and Pop go through PrepareTop, which leaves the next entry
 * at the back, where both read it. While topParked is set the whole array is no longer a heap, so
 * a Push then rebuilds it, whereas Pop just drops the back and clears the flag.
 */
#include "PresentationMgr.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace Tamrel {

namespace {

constexpr uint8_t kAudio = 2;

// Forward order: true when a comes before b.
bool BeforeForward(const PresentationEntry& a, const PresentationEntry& b) {
  if (a.time != b.time) return a.time < b.time;
  const int c = a.stream.guid.Compare(b.stream.guid);
  if (c != 0) return c < 0;
  if (a.stream.number != b.stream.number) return a.stream.number < b.stream.number;
  // Kinds other than audio tie with each other: 1 against 2 gives true, 2 against 1 and 1 against
  // 3 give false.
  return a.kind != kAudio && b.kind == kAudio;
}

}  // namespace

PresentationMgr::PresentationMgr() = default;

PresentationMgr::~PresentationMgr() = default;

bool PresentationMgr::ComesAfter(const PresentationEntry& a, const PresentationEntry& b) const {
  // Backward is the exact reverse of forward in every step, so "a comes after
  // b" backward is "a comes before b" forward.
  return direction == 1 ? BeforeForward(b, a) : BeforeForward(a, b);
}

void PresentationMgr::SetOrder(uint8_t newDirection, int32_t newRandom) {
  direction = newDirection;
  random = newRandom;
  // Seeds the process-wide rand sequence that Shuffle draws from.
  if (random != 0) std::srand(static_cast<unsigned>(std::time(nullptr)));
}

int PresentationMgr::Push(const StreamId& stream, const char& kind, const int64_t& time) {
  entries.push_back(PresentationEntry{stream, static_cast<uint8_t>(kind), time});
  OnPushed();
  return 1;
}

int PresentationMgr::Top(StreamId& stream, char& kind, int64_t& time) {
  if (entries.empty()) return 0;
  PrepareTop();
  const PresentationEntry& e = entries.back();
  stream = e.stream;
  kind = static_cast<char>(e.kind);
  time = e.time;
  return 1;
}

int PresentationMgr::Find(const StreamId& stream, char& kind, int64_t& time) {
  for (const PresentationEntry& e : entries) {
    if (e.stream == stream) {
      kind = static_cast<char>(e.kind);
      time = e.time;
      return 1;
    }
  }
  return 0;
}

int PresentationMgr::Contains(const StreamId& stream, const char& kind) {
  const uint8_t k = static_cast<uint8_t>(kind);
  for (const PresentationEntry& e : entries)
    if (e.stream == stream && e.kind == k) return 1;
  return 0;
}

int PresentationMgr::Pop(StreamId& stream, char& kind, int64_t& time) {
  if (entries.empty()) return 0;
  PrepareTop();
  const PresentationEntry& e = entries.back();
  stream = e.stream;
  kind = static_cast<char>(e.kind);
  time = e.time;
  entries.pop_back();
  // The entries before the popped one are already in order, so nothing needs repair.
  topParked = 0;
  return 1;
}

int PresentationMgr::Remove(const StreamId& stream, char& kind, int64_t& time) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const PresentationEntry& e) { return e.stream == stream; });
  if (it == entries.end()) return 0;
  // Copied out before erase, which invalidates the iterator.
  kind = static_cast<char>(it->kind);
  time = it->time;
  entries.erase(it);
  Rebuild();
  return 1;
}

// Leaves topParked as it was: if set, the next Push goes through Rebuild, which clears it.
void PresentationMgr::Clear() { entries.clear(); }

void PresentationMgr::RemoveAll(const StreamId& stream) {
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const PresentationEntry& e) { return e.stream == stream; }),
                entries.end());
  // Runs even when nothing matched, so with random on the remaining entries are reshuffled anyway.
  Rebuild();
}

void PresentationMgr::Rebuild() {
  if (entries.empty()) return;
  if (random != 0)
    Shuffle();
  else if (entries.size() > 1)
    Heapify();
  topParked = 0;
}

void PresentationMgr::OnPushed() {
  if (entries.empty()) return;
  if (topParked != 0) {
    // The parked entry sits outside the heap; both it and the new one have to
    // take part again.
    Rebuild();
    return;
  }
  if (random != 0) {
    Shuffle();
  } else {
    // Only the last element is out of place here, so sifting it up is enough.
    std::push_heap(entries.begin(), entries.end(),
                   [this](const PresentationEntry& a, const PresentationEntry& b) { return ComesAfter(a, b); });
  }
  topParked = 0;
}

// Forward with times 10, 40 and 30, pop_heap moves 10 to the back and leaves 30 as the root of the
// rest. In random order the back entry is simply taken as it lies.
void PresentationMgr::PrepareTop() {
  if (topParked != 0 || entries.empty()) return;
  if (random == 0 && entries.size() > 1) {
    std::pop_heap(entries.begin(), entries.end(),
                  [this](const PresentationEntry& a, const PresentationEntry& b) { return ComesAfter(a, b); });
  }
  topParked = 1;
}

size_t PresentationMgr::GetCount() const { return entries.size(); }

uint8_t PresentationMgr::GetDirection() const { return direction; }

void PresentationMgr::Heapify() {
  std::make_heap(entries.begin(), entries.end(),
                 [this](const PresentationEntry& a, const PresentationEntry& b) { return ComesAfter(a, b); });
}

void PresentationMgr::Shuffle() {
  // rand gives at least 15 random bits per draw; draws are chained 15 bits at
  // a time until the range covers every place up to i.
  constexpr uint64_t kBits = 15;
  constexpr uint64_t kMask = (uint64_t(1) << kBits) - 1;
  const size_t n = entries.size();
  for (size_t i = 1; i < n; ++i) {
    uint64_t r = static_cast<uint64_t>(std::rand()) & kMask;
    // One draw covers 0 to 32767, enough while i + 1 is at most 32767; at i = 32767 a second draw
    // widens the range to 30 bits.
    for (uint64_t range = kMask; range < i + 1; range = (range << kBits) | kMask)
      r = (r << kBits) + (static_cast<uint64_t>(std::rand()) & kMask);
    // The remainder lies in 0 to i, so an entry may stay in place: i = 3 and r = 10 swap places 3
    // and 2.
    std::swap(entries[i], entries[static_cast<size_t>(r % (i + 1))]);
  }
}

}  // namespace Tamrel
