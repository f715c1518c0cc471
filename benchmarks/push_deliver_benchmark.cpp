// The library's own cost per sample: raw video samples pushed by one host
// thread into a search client with pacing off, until the observer has seen
// every one of them. No decoding is involved, so what is measured is the
// queueing, ordering, hand-over and release path.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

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

class CountingObserver : public SearchMediaClientObserver {
 public:
  int OnVideo(SearchMediaClient*, Stream*) override {
    Count();
    return 0;
  }
  int OnAudio(SearchMediaClient*, Stream*) override { return 0; }
  void OnData(SearchMediaClient*, Stream*) override {}
  void OnPlaybackEnd(SearchMediaClient*, const uint8_t&, uint32_t) override {}
  void OnStartStreaming(SearchMediaClient*, const int64_t&, const int64_t&) override {}
  void OnStopStreaming(SearchMediaClient*) override {}
  void OnResumeStreaming(SearchMediaClient*) override {
    std::lock_guard<std::mutex> hold(mutex);
    paused = false;
    changed.notify_all();
  }
  void OnPauseStreaming(SearchMediaClient*) override {
    std::lock_guard<std::mutex> hold(mutex);
    paused = true;
  }
  void WaitFor(uint64_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return delivered >= n; });
  }
  void WaitWhilePaused() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return !paused; });
  }

 private:
  void Count() {
    std::lock_guard<std::mutex> hold(mutex);
    ++delivered;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t delivered = 0;
  bool paused = false;
};

StreamId Id(int n) {
  StreamId id;
  id.guid.bytes[0] = uint8_t(n + 1);
  return id;
}

void PushToDeliver(benchmark::State& state) {
  const uint64_t threads = static_cast<uint64_t>(state.range(0));
  const int streams = static_cast<int>(state.range(1));
  constexpr uint32_t kPayload = 64;
  PoolAllocator allocator(sizeof(Stream) + kPayload);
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
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Stream* s = allocator.Allocate(sizeof(Stream) + kPayload);
      std::memset(static_cast<void*>(s), 0, sizeof(Stream));
      s->headerLength = kStreamHeaderLength;
      s->type = kStreamVideo;
      s->direction = kForward;
      // Every stream gets each time once, in time order.
      s->streamId = Id(static_cast<int>(pushed % streams));
      s->time = time;
      s->payloadLength = kPayload;
      if (pushed % streams == uint64_t(streams) - 1) ++time;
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

BENCHMARK(PushToDeliver)
    ->ArgNames({"threads", "streams"})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({8, 8})
    ->Args({8, 32})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
