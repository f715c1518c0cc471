#include "DecoderThreads.h"

#include <algorithm>

#include "MutexLocker.h"

namespace Tamrel {

Mutex DecoderThreads::registryLock;
std::map<std::thread::id, DecoderThreads::Fed> DecoderThreads::decoders;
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

int DecoderThreads::Capped(int share, unsigned machineCores, int occupied) {
  if (machineCores == 0) machineCores = 1;
  if (share <= 1) return 1;
  const int room = int(machineCores + machineCores / 4) - occupied;
  if (room >= share) return share;
  return room >= 2 ? room : 1;
}

bool DecoderThreads::WorthReopening(int opened, int now) {
  if (opened < 1 || now < 1) return false;
  return now >= 2 * opened || opened >= 2 * now;
}

void DecoderThreads::Add(Fed& fed, int threads) {
  if (threads > 1) fed.heldThreads += threads;
  else ++fed.onFeeder;
}

void DecoderThreads::Remove(Fed& fed, int threads) {
  if (threads > 1) fed.heldThreads = std::max(fed.heldThreads - threads, 0);
  else fed.onFeeder = std::max(fed.onFeeder - 1, 0);
}

int DecoderThreads::ShareLocked(std::thread::id feeder) {
  std::vector<int> perThread;
  perThread.reserve(decoders.size());
  int occupied = 0;
  for (const auto& [thread, fed] : decoders) {
    perThread.push_back(fed.decoders);
    occupied += fed.heldThreads + (fed.onFeeder > 0 ? 1 : 0);
  }
  const auto own = decoders.find(feeder);
  const unsigned machine = cores != 0 ? cores : std::thread::hardware_concurrency();
  const int share = ShareOf(machine, perThread, own != decoders.end() ? own->second.decoders : 1);
  return Capped(share, machine, occupied);
}

int DecoderThreads::Join() { return Join(std::this_thread::get_id()); }

int DecoderThreads::Join(std::thread::id feeder) {
  MutexLocker hold(registryLock);
  Fed& fed = decoders[feeder];
  ++fed.decoders;
  const int share = ShareLocked(feeder);
  Add(fed, share);
  return share;
}

void DecoderThreads::Leave(std::thread::id feeder, int threads) {
  MutexLocker hold(registryLock);
  const auto it = decoders.find(feeder);
  if (it == decoders.end()) return;
  Remove(it->second, threads);
  if (--it->second.decoders <= 0) decoders.erase(it);
}

void DecoderThreads::Move(std::thread::id feeder, int threads) {
  const std::thread::id self = std::this_thread::get_id();
  if (feeder == self) return;
  MutexLocker hold(registryLock);
  const auto it = decoders.find(feeder);
  if (it == decoders.end()) return;
  Remove(it->second, threads);
  if (--it->second.decoders <= 0) decoders.erase(it);
  Fed& fed = decoders[self];
  ++fed.decoders;
  Add(fed, threads);
}

int DecoderThreads::ShareNow(std::thread::id feeder, int threads) {
  MutexLocker hold(registryLock);
  const auto own = decoders.find(feeder);
  if (own == decoders.end()) return ShareLocked(feeder);
  // Asked without the threads it holds itself: they are what it would give
  // back when reopened.
  Remove(own->second, threads);
  const int share = ShareLocked(feeder);
  Add(own->second, threads);
  return share;
}

int DecoderThreads::Count() {
  MutexLocker hold(registryLock);
  int n = 0;
  for (const auto& [thread, fed] : decoders) n += fed.decoders;
  return n;
}

int DecoderThreads::HeldThreads() {
  MutexLocker hold(registryLock);
  int n = 0;
  for (const auto& [thread, fed] : decoders) n += fed.heldThreads;
  return n;
}

void DecoderThreads::SetCores(unsigned fixed) {
  MutexLocker hold(registryLock);
  cores = fixed;
}

}  // namespace Tamrel
