#include "DecoderThreads.h"

#include <algorithm>

#include "MutexLocker.h"

namespace Tamrel {

Mutex DecoderThreads::registryLock;
std::map<std::thread::id, int> DecoderThreads::decoders;
unsigned DecoderThreads::cores = 0;
std::map<std::thread::id, int> DecoderThreads::queued;
std::map<std::thread::id, int> DecoderThreads::turns;

namespace {

// One decoder more (delta 1) or less (-1) in a per-thread count; a thread
// whose count reaches zero leaves the map.
void Tally(std::map<std::thread::id, int>& counts, std::thread::id thread, int delta) {
  int& n = counts[thread];
  n += delta;
  if (n <= 0) counts.erase(thread);
}

}  // namespace

int DecoderThreads::ShareOf(unsigned machineCores, int count) {
  if (machineCores == 0) machineCores = 1;
  if (count < 1) count = 1;
  return std::clamp(int(machineCores) / count, 1, kMaxThreads);
}

int DecoderThreads::ShareOf(unsigned machineCores, const std::vector<int>& perThread, int onThread, int unplaced) {
  if (machineCores == 0) machineCores = 1;
  int total = 0;
  int feeders = 0;
  int borrowed = 0;  // threads added if every shared feeder's decoders borrowed
  for (const int n : perThread) {
    if (n <= 0) continue;
    total += n;
    ++feeders;
    if (n > 1) borrowed += 2 * n - 1;
  }
  unplaced = std::max(unplaced, 0);
  const int share = ShareOf(machineCores, total + unplaced);
  // Streams queued for a thread not started yet may make any thread one
  // that feeds several: borrowing waits until each is counted where it is fed.
  if (share > 1 || onThread < 2 || unplaced > 0) return share;
  // Every decoder has one thread. Those of a thread feeding several take
  // turns on one core: they borrow when every such thread can, from the
  // cores no feeding thread occupies plus a quarter of the machine, since a
  // borrowed thread waits for its feeder part of the time.
  const int cores = int(machineCores);
  const int spare = std::max(cores - feeders, 0) + cores / 4;
  return borrowed <= spare ? 2 : 1;
}

bool DecoderThreads::OneBorrows(unsigned machineCores, const std::vector<int>& perThread, int onThread,
                                int unplaced) {
  if (onThread < 2 || unplaced > 0 || ShareOf(machineCores, perThread, onThread, unplaced) != 1) return false;
  if (machineCores == 0) machineCores = 1;
  int feeders = 0;
  int shared = 0;
  for (const int n : perThread) {
    if (n <= 0) continue;
    ++feeders;
    if (n > 1) ++shared;
  }
  const int cores = int(machineCores);
  return shared <= std::max(cores - feeders, 0) + cores / 4;
}

bool DecoderThreads::WorthReopening(int opened, int now) {
  if (opened < 1 || now < 1) return false;
  return now >= 2 * opened || opened >= 2 * now;
}

DecoderThreads::Inputs DecoderThreads::InputsLocked(std::thread::id feeder) {
  // Each feeding thread decodes the more of its decoders and its queued
  // streams: a stream usually has both, one of them for a moment alone.
  std::map<std::thread::id, int> streams = decoders;
  Inputs in;
  for (const auto& [thread, n] : queued) {
    if (thread == std::thread::id()) {
      in.unplaced += n;
      continue;
    }
    int& counted = streams[thread];
    counted = std::max(counted, n);
  }
  in.perThread.reserve(streams.size());
  for (const auto& [thread, n] : streams) in.perThread.push_back(n);
  const auto own = streams.find(feeder);
  in.onThread = own != streams.end() ? std::max(own->second, 1) : 1;
  in.cores = cores != 0 ? cores : std::thread::hardware_concurrency();
  return in;
}

int DecoderThreads::ShareLocked(std::thread::id feeder, bool borrowing) {
  const Inputs in = InputsLocked(feeder);
  const int share = ShareOf(in.cores, in.perThread, in.onThread, in.unplaced);
  if (!OneBorrows(in.cores, in.perThread, in.onThread, in.unplaced)) return share;
  const auto held = turns.find(feeder);
  const int holders = held != turns.end() ? held->second : 0;
  // The turn's holder keeps it (one of two that met on a thread gives it
  // up); another decoder of the thread gets it once it is free.
  return (borrowing ? holders <= 1 : holders == 0) ? 2 : share;
}

int DecoderThreads::Join(bool mayBorrow, bool& borrowing) {
  const std::thread::id self = std::this_thread::get_id();
  MutexLocker hold(registryLock);
  ++decoders[self];
  borrowing = false;
  const Inputs in = InputsLocked(self);
  const int share = ShareOf(in.cores, in.perThread, in.onThread, in.unplaced);
  // A decoder that cannot take a thread count leaves the turn to the
  // others of its thread.
  if (mayBorrow && turns.count(self) == 0 && OneBorrows(in.cores, in.perThread, in.onThread, in.unplaced)) {
    borrowing = true;
    Tally(turns, self, 1);
    return 2;
  }
  return share;
}

void DecoderThreads::Leave(std::thread::id feeder, bool borrowing) {
  MutexLocker hold(registryLock);
  if (decoders.count(feeder) == 0) return;
  Tally(decoders, feeder, -1);
  if (borrowing) Tally(turns, feeder, -1);
}

void DecoderThreads::Move(std::thread::id feeder, bool borrowing) {
  const std::thread::id self = std::this_thread::get_id();
  if (feeder == self) return;
  MutexLocker hold(registryLock);
  if (decoders.count(feeder) == 0) return;
  Tally(decoders, feeder, -1);
  ++decoders[self];
  if (borrowing) {
    Tally(turns, feeder, -1);
    Tally(turns, self, 1);
  }
}

int DecoderThreads::ShareNow(std::thread::id feeder, bool borrowing) {
  MutexLocker hold(registryLock);
  return ShareLocked(feeder, borrowing);
}

int DecoderThreads::Count() {
  MutexLocker hold(registryLock);
  int n = 0;
  for (const auto& [thread, count] : decoders) n += count;
  return n;
}

void DecoderThreads::Expect(std::thread::id feeder, int delta) {
  MutexLocker hold(registryLock);
  int& n = queued[feeder];
  n += delta;
  if (n <= 0) queued.erase(feeder);
}

int DecoderThreads::Expected() {
  MutexLocker hold(registryLock);
  int n = 0;
  for (const auto& [thread, count] : queued) n += count;
  return n;
}

void DecoderThreads::SetCores(unsigned fixed) {
  MutexLocker hold(registryLock);
  cores = fixed;
}

}  // namespace Tamrel
