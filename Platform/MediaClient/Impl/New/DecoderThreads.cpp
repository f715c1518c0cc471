#include "DecoderThreads.h"

#include <algorithm>

#include "MutexLocker.h"

namespace Tamrel {

Mutex DecoderThreads::registryLock;
std::map<std::thread::id, int> DecoderThreads::decoders;
unsigned DecoderThreads::cores = 0;
std::map<std::thread::id, int> DecoderThreads::queued;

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

bool DecoderThreads::WorthReopening(int opened, int now) {
  if (opened < 1 || now < 1) return false;
  return now >= 2 * opened || opened >= 2 * now;
}

int DecoderThreads::ShareLocked(std::thread::id feeder) {
  // Each feeding thread decodes the more of its decoders and its queued
  // streams: a stream usually has both, one of them for a moment alone.
  std::map<std::thread::id, int> streams = decoders;
  int unplaced = 0;
  for (const auto& [thread, n] : queued) {
    if (thread == std::thread::id()) {
      unplaced += n;
      continue;
    }
    int& counted = streams[thread];
    counted = std::max(counted, n);
  }
  std::vector<int> perThread;
  perThread.reserve(streams.size());
  for (const auto& [thread, n] : streams) perThread.push_back(n);
  const auto own = streams.find(feeder);
  const unsigned machine = cores != 0 ? cores : std::thread::hardware_concurrency();
  return ShareOf(machine, perThread, own != streams.end() ? std::max(own->second, 1) : 1, unplaced);
}

int DecoderThreads::Join() {
  const std::thread::id self = std::this_thread::get_id();
  MutexLocker hold(registryLock);
  ++decoders[self];
  return ShareLocked(self);
}

void DecoderThreads::Leave(std::thread::id feeder) {
  MutexLocker hold(registryLock);
  const auto it = decoders.find(feeder);
  if (it == decoders.end()) return;
  if (--it->second <= 0) decoders.erase(it);
}

void DecoderThreads::Move(std::thread::id feeder) {
  const std::thread::id self = std::this_thread::get_id();
  if (feeder == self) return;
  MutexLocker hold(registryLock);
  const auto it = decoders.find(feeder);
  if (it == decoders.end()) return;
  if (--it->second <= 0) decoders.erase(it);
  ++decoders[self];
}

int DecoderThreads::ShareNow(std::thread::id feeder) {
  MutexLocker hold(registryLock);
  return ShareLocked(feeder);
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
