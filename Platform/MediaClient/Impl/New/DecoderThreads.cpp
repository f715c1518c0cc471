#include "DecoderThreads.h"

#include <algorithm>

#include "MutexLocker.h"

namespace Tamrel {

Mutex DecoderThreads::registryLock;
std::map<std::thread::id, int> DecoderThreads::decoders;
unsigned DecoderThreads::cores = 0;

int DecoderThreads::ShareOf(unsigned machineCores, int count) {
  if (machineCores == 0) machineCores = 1;
  if (count < 1) count = 1;
  return std::clamp(int(machineCores) / count, 1, kMaxThreads);
}

int DecoderThreads::ShareOf(unsigned machineCores, const std::vector<int>& perThread, int onThread) {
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
  const int share = ShareOf(machineCores, total);
  if (share > 1 || onThread < 2) return share;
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
  std::vector<int> perThread;
  perThread.reserve(decoders.size());
  for (const auto& [thread, n] : decoders) perThread.push_back(n);
  const auto own = decoders.find(feeder);
  const unsigned machine = cores != 0 ? cores : std::thread::hardware_concurrency();
  return ShareOf(machine, perThread, own != decoders.end() ? own->second : 1);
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

void DecoderThreads::SetCores(unsigned fixed) {
  MutexLocker hold(registryLock);
  cores = fixed;
}

}  // namespace Tamrel
