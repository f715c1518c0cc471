// The library's own cost per sample: raw video samples pushed by one host
// thread into a search client with pacing off, until the observer has seen
// every one of them. No decoding is involved, so what is measured is the
// queueing, ordering, hand-over and release path.
//
// HandOffFloor runs the same records, allocator and observer through the
// same thread layout without the library: the host thread hands each record
// to the worker thread of its stream through a locked queue and a condition;
// with two or more workers each worker hands it on in the same way to one
// presenting thread that calls the observer. What the library costs is the
// difference between the two at equal arguments, measured in the same run.
//
// Both run with each of two allocators: PoolAllocator, a free list under a
// mutex that the host's Allocate and the releasing thread's Release both
// take for every record, and FreeListAllocator, whose two sides do not
// contend (one atomic exchange per refill on the host side, one
// compare-and-swap per release). Comparing them shows how much of either
// figure is the host allocator's own locking rather than the path measured.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PausingHost.h"
#include "ResultCodes.h"
#include "SearchMediaClient.h"

namespace {

using namespace Tamrel;

// A pool of equally sized records: the host side costs next to nothing.
class PoolAllocator : public StreamAllocator {
 public:
  explicit PoolAllocator(size_t recordSize) : recordSize(recordSize) {}
  ~PoolAllocator() {
    for (Stream* s : free) std::free(s);
  }
  Stream* Allocate(const uint64_t& size) override {
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (size <= recordSize && !free.empty()) {
        Stream* s = free.back();
        free.pop_back();
        return s;
      }
    }
    return static_cast<Stream*>(std::malloc(size < recordSize ? recordSize : size));
  }
  void Release(Stream* s) override {
    std::lock_guard<std::mutex> hold(mutex);
    free.push_back(s);
  }

 private:
  const size_t recordSize;
  std::mutex mutex;
  std::vector<Stream*> free;
};

// A pool that the host thread and the releasing threads share without a
// lock: Release pushes the record onto an atomic list; Allocate takes from a
// list only the host thread touches and, when that is empty, takes the whole
// shared list in one exchange. Only one thread ever takes from the shared
// list, and it takes all of it, so a record cannot come back under a
// compare-and-swap that read it (no ABA). The link lives in the free
// record's own first bytes. A record the library itself asks for on one of
// its threads is simply allocated afresh.
class FreeListAllocator : public StreamAllocator {
 public:
  explicit FreeListAllocator(size_t recordSize) : recordSize(recordSize) {}
  ~FreeListAllocator() {
    FreeAll(local);
    FreeAll(shared.exchange(nullptr));
  }
  Stream* Allocate(const uint64_t& size) override {
    if (size <= recordSize && std::this_thread::get_id() == host) {
      if (local == nullptr) local = shared.exchange(nullptr, std::memory_order_acquire);
      if (local != nullptr) {
        Link* record = local;
        local = record->next;
        return reinterpret_cast<Stream*>(record);
      }
    }
    return static_cast<Stream*>(std::malloc(size < recordSize ? recordSize : size));
  }
  void Release(Stream* s) override {
    Link* record = reinterpret_cast<Link*>(s);
    record->next = shared.load(std::memory_order_relaxed);
    while (!shared.compare_exchange_weak(record->next, record, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

 private:
  struct Link {
    Link* next;
  };
  static void FreeAll(Link* list) {
    while (list != nullptr) {
      Link* next = list->next;
      std::free(list);
      list = next;
    }
  }
  const size_t recordSize;
  const std::thread::id host = std::this_thread::get_id();  // the one thread that takes from the lists
  Link* local = nullptr;                                     // the host thread's own
  std::atomic<Link*> shared{nullptr};
};

// Counts frames. The host thread is woken only when what it waits for has
// come (the batch delivered, or a resume), not for every frame: a wake-up per
// frame would cost more than the path being measured.
class CountingObserver : public PausingHost {
 public:
  int OnVideo(SearchMediaClient*, Stream*) override {
    Count();
    return 0;
  }
  void WaitFor(uint64_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    target.store(n);
    changed.wait(hold, [&] { return delivered.load() >= n; });
  }
  // Called before every push: the mutex only while paused, as a host that
  // pushes from its own thread would, rather than taking it for every
  // sample.
  void WaitWhilePaused() {
    if (!paused.load()) return;
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return !paused; });
  }

 private:
  void Count() {
    // Frames may be counted from several threads at once: only the one that
    // reaches the target wakes the waiter, under the mutex so that the
    // wake-up cannot fall between its look and its sleep.
    if (delivered.fetch_add(1) + 1 != target.load()) return;
    std::lock_guard<std::mutex> hold(mutex);
    changed.notify_all();
  }
  // On a cache line of its own: the delivering thread writes it for every
  // frame, and the pushing thread reads the pause flag beside the mutex for
  // every sample.
  alignas(64) std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> target{0};
};

StreamId Id(int n) {
  StreamId id;
  id.guid.bytes[0] = uint8_t(n + 1);
  return id;
}

constexpr uint32_t kPayload = 64;
constexpr int kBatch = 1000;

// Fills a record as the host would: stream n of streams, each time once per
// stream, in time order.
Stream* MakeSample(StreamAllocator& allocator, uint64_t pushed, int streams, int64_t& time) {
  Stream* s = allocator.Allocate(sizeof(Stream) + kPayload);
  std::memset(static_cast<void*>(s), 0, sizeof(Stream));
  s->headerLength = kStreamHeaderLength;
  s->type = kStreamVideo;
  s->direction = kForward;
  s->streamId = Id(static_cast<int>(pushed % streams));
  s->time = time;
  s->payloadLength = kPayload;
  if (pushed % streams == uint64_t(streams) - 1) ++time;
  return s;
}

// A plain hand-off between two threads: a locked queue and a condition.
class HandOff {
 public:
  void Put(Stream* s) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      queue.push_back(s);
    }
    ready.notify_one();
  }
  // Null once closed and empty.
  Stream* Take() {
    std::unique_lock<std::mutex> hold(mutex);
    ready.wait(hold, [&] { return !queue.empty() || closed; });
    if (queue.empty()) return nullptr;
    Stream* s = queue.front();
    queue.pop_front();
    return s;
  }
  void Close() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      closed = true;
    }
    ready.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Stream*> queue;
  bool closed = false;
};

template <class Allocator>
void PushToDeliver(benchmark::State& state) {
  const uint64_t threads = static_cast<uint64_t>(state.range(0));
  const int streams = static_cast<int>(state.range(1));
  Allocator allocator(sizeof(Stream) + kPayload);
  CountingObserver observer;
  SearchMediaClient* client = nullptr;
  CreateSearchMediaClient(client);
  client->SetStreamAllocator(&allocator);
  client->SetObserver(&observer);
  client->Initialize(threads);
  client->Open();
  MediaClient::StreamingControl control;
  control.allVideo = 1;
  control.beginTime = 1;
  control.endTime = INT64_MAX;
  client->SetStreamingControl(control);
  client->SetSpeed(0);
  client->Start();

  uint64_t pushed = 0;
  int64_t time = 1;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Stream* s = MakeSample(allocator, pushed, streams, time);
      for (;;) {
        observer.WaitWhilePaused();
        if (client->PushStream(s) == kOk) break;
      }
      ++pushed;
    }
    observer.WaitFor(pushed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(pushed));
  delete client;
}

template <class Allocator>
void HandOffFloor(benchmark::State& state) {
  const size_t workers = static_cast<size_t>(state.range(0));
  const int streams = static_cast<int>(state.range(1));
  Allocator allocator(sizeof(Stream) + kPayload);
  CountingObserver observer;
  std::vector<std::unique_ptr<HandOff>> inboxes;
  for (size_t i = 0; i < workers; ++i) inboxes.push_back(std::make_unique<HandOff>());
  HandOff presenting;
  auto show = [&](Stream* s) {
    if (observer.OnVideo(nullptr, s) == 0) allocator.Release(s);
  };
  std::vector<std::thread> running;
  for (size_t i = 0; i < workers; ++i) {
    running.emplace_back([&, i] {
      while (Stream* s = inboxes[i]->Take()) {
        if (workers > 1) {
          presenting.Put(s);
        } else {
          show(s);
        }
      }
    });
  }
  std::thread presenter;
  if (workers > 1) {
    presenter = std::thread([&] {
      while (Stream* s = presenting.Take()) show(s);
    });
  }

  uint64_t pushed = 0;
  int64_t time = 1;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const size_t worker = static_cast<size_t>(pushed % streams) % workers;
      inboxes[worker]->Put(MakeSample(allocator, pushed, streams, time));
      ++pushed;
    }
    observer.WaitFor(pushed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(pushed));
  for (auto& inbox : inboxes) inbox->Close();
  for (auto& t : running) t.join();
  presenting.Close();
  if (presenter.joinable()) presenter.join();
}

// Each pair of lines, library and floor at the same arguments, in one run.
void Layouts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "streams"});
  b->Args({1, 1});
  b->Args({1, 8});
  for (int64_t threads : {1, 2, 4, 8, 16, 20}) b->Args({threads, 20});
}

BENCHMARK(PushToDeliver<PoolAllocator>)
    ->Name("PushToDeliver")
    ->Apply(Layouts)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(HandOffFloor<PoolAllocator>)->Name("HandOffFloor")->Apply(Layouts)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PushToDeliver<FreeListAllocator>)
    ->Name("PushToDeliverFreeList")
    ->Apply(Layouts)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(HandOffFloor<FreeListAllocator>)
    ->Name("HandOffFloorFreeList")
    ->Apply(Layouts)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
