// Pacing and memory of the search client, each beside its floor in the same
// run.
//
// Pacing/...: 16 raw video streams at 25 or 100 frames a second for 20 s
// (by default; the first argument), played at speed 1 on 1 media thread
// (the media thread paces) or 4 (the presentation thread paces), pushed by
// one host thread that honours pause and resume. A frame of time t is due
// at T0 + (t - t0), T0 being when the first frame t0 was shown, or earlier
// by as much as the earliest frame came before that schedule, so that no
// frame counts as early; its lateness is when OnVideo got it less that.
// Counters (milliseconds):
//   p50, p99, max        lateness over every frame
//   early                the earliest frame against the first frame's
//                        schedule (negative: the schedule was moved back)
//   p99_first, p99_last  p99 of the frames of the first and of the last
//                        second: drift shows as a last second worse than
//                        the first
//   p99_wake             p99 over the due instants of the lateness of the
//                        first frame shown for it (how late the pacer woke)
//   p99_spread           p99 over the due instants of the time from its
//                        first to its last frame (the hand-out of the 16)
// Pacing/Floor: one plain thread sleeping until each due time of the same
// schedule (std::this_thread::sleep_until), with no library: the lateness
// the machine gives a wake-up, the least a pacer can have.
//
// Memory/...: one stream of 1080p I420 raw records (3 MB each, every byte
// written) played at speed 1, 25 frames a second, pushed as fast as
// the host can, by a host that ignores pause requests (a refused record is
// kept and pushed again) until 200 pushes have been refused or 10 s have
// passed, or, the floor, by one that honours them, for 10 s.
// Counters: peak_records (records out of the host's allocator at once),
// peak_rss_mb (resident memory above the start of the run), refused
// (pushes refused with 1713). The host stops pushing at 1600 records out
// (5 GB), so that a client without a bound cannot take the machine down;
// stopped=1 says it got there.
#include <benchmark/benchmark.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "PausingHost.h"
#include "PixelFormat.h"
#include "ResultCodes.h"
#include "SearchMediaClient.h"

namespace {

using namespace Tamrel;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 16;
int gSeconds = 20;

// Records from the heap; counts those out and the most ever out at once.
class CountingAllocator : public StreamAllocator {
 public:
  Stream* Allocate(const uint64_t& size) override {
    auto* s = static_cast<Stream*>(std::malloc(size_t(size)));
    if (s == nullptr) return nullptr;
    const uint64_t now = out.fetch_add(1) + 1;
    uint64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return s;
  }
  void Release(Stream* s) override {
    std::free(s);
    out.fetch_sub(1);
  }
  uint64_t Out() const { return out.load(); }
  uint64_t Peak() const { return peak.load(); }

 private:
  std::atomic<uint64_t> out{0};
  std::atomic<uint64_t> peak{0};
};

// Notes when each frame was shown; pause and resume for a host that
// honours them. Noting a frame takes no lock and wakes nobody (only the
// frame that completes the expected count does), so that the host's own cost
// at each frame stays near the floor's: a lock shared with the waiting
// threads, and a wake-up of each of them at every frame, would be charged
// to the client's lateness.
class TimingHost : public PausingHost {
 public:
  explicit TimingHost(size_t expected) : shown(expected), expected(expected) {}
  int OnVideo(SearchMediaClient*, Stream* frame) override {
    const Clock::time_point now = Clock::now();
    const size_t slot = next.fetch_add(1);
    if (slot < shown.size()) shown[slot] = {frame->time, now};
    if (noted.fetch_add(1) + 1 == expected) {
      std::lock_guard<std::mutex> hold(mutex);
      changed.notify_all();
    }
    return 0;
  }
  // Waits while paused, but no longer than until the deadline: a resume
  // that never comes must not hang the benchmark.
  void WaitWhilePaused(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait_until(hold, deadline, [&] { return !paused; });
  }
  bool WaitShown(std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, deadline, [&] { return noted.load() >= expected; });
  }
  struct Shown {
    int64_t time;
    Clock::time_point at;
  };
  // The frames noted so far; called once the client's threads have ended.
  std::vector<Shown> Taken() const {
    return {shown.begin(), shown.begin() + std::min(shown.size(), next.load())};
  }

 private:
  std::vector<Shown> shown;
  const size_t expected;
  std::atomic<size_t> next{0};   // the next free entry of shown
  std::atomic<size_t> noted{0};  // entries written
};

StreamId Id(int n) {
  StreamId id;
  id.guid.bytes[0] = uint8_t(n + 1);
  id.guid.bytes[1] = 0x5c;
  return id;
}

Stream* RawRecord(StreamAllocator& allocator, const StreamId& id, int64_t time, uint32_t width, uint32_t height,
                  uint32_t payload) {
  Stream* s = allocator.Allocate(uint64_t(kStreamHeaderLength) + payload);
  std::memset(s, 0, kStreamHeaderLength);
  s->headerLength = kStreamHeaderLength;
  s->type = kStreamVideo;
  s->direction = kForward;
  s->streamId = id;
  s->time = time;
  s->desc.videoRaw.video.width = width;
  s->desc.videoRaw.video.height = height;
  s->desc.videoRaw.pixelFormat = kPixelFormatI420;
  s->payloadLength = payload;
  return s;
}

struct Lateness {
  double p50 = 0, p99 = 0, max = 0, early = 0, p99First = 0, p99Last = 0;
  double p99Wake = 0, p99Spread = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// From (frame time, lateness ms) pairs of one schedule.
Lateness Figures(const std::vector<std::pair<int64_t, double>>& late, int64_t firstTime, int64_t lastTime) {
  Lateness f;
  std::vector<double> all, first, last;
  for (const auto& [time, ms] : late) {
    all.push_back(ms);
    if (time < firstTime + 1000) first.push_back(ms);
    if (time > lastTime - 1000) last.push_back(ms);
  }
  f.p50 = Percentile(all, 0.5);
  f.p99 = Percentile(all, 0.99);
  f.max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  f.early = all.empty() ? 0 : *std::min_element(all.begin(), all.end());
  f.p99First = Percentile(first, 0.99);
  f.p99Last = Percentile(last, 0.99);
  // Per due instant: how late its first frame came (the wake-up) and how
  // long its frames took to be handed out after that.
  std::map<int64_t, std::pair<double, double>> instants;
  for (const auto& [time, ms] : late) {
    auto [it, added] = instants.try_emplace(time, ms, ms);
    if (!added) {
      it->second.first = std::min(it->second.first, ms);
      it->second.second = std::max(it->second.second, ms);
    }
  }
  std::vector<double> wake, spread;
  for (const auto& [time, range] : instants) {
    wake.push_back(range.first);
    spread.push_back(range.second - range.first);
  }
  f.p99Wake = Percentile(wake, 0.99);
  f.p99Spread = Percentile(spread, 0.99);
  return f;
}

void Report(benchmark::State& state, const Lateness& f) {
  state.counters["p50"] = f.p50;
  state.counters["p99"] = f.p99;
  state.counters["max"] = f.max;
  state.counters["early"] = f.early;
  state.counters["p99_first"] = f.p99First;
  state.counters["p99_last"] = f.p99Last;
  state.counters["p99_wake"] = f.p99Wake;
  state.counters["p99_spread"] = f.p99Spread;
}

void PacingClient(benchmark::State& state, uint64_t threads, int fps) {
  const int64_t interval = 1000 / fps;
  const int perStream = gSeconds * fps;
  const size_t total = size_t(perStream) * kStreams;
  constexpr int64_t kFirst = 1000;
  for (auto _ : state) {
    CountingAllocator allocator;
    TimingHost host(total);
    SearchMediaClient* client = nullptr;
    CreateSearchMediaClient(client);
    client->SetStreamAllocator(&allocator);
    client->SetObserver(&host);
    client->Initialize(threads);
    client->Open();
    MediaClient::StreamingControl control;
    control.allVideo = 1;
    control.beginTime = 1;
    control.endTime = INT64_MAX / 4;
    client->SetStreamingControl(control);
    client->Start();
    std::thread pusher([&] {
      for (int k = 0; k < perStream; ++k) {
        for (int n = 0; n < kStreams; ++n) {
          Stream* s = RawRecord(allocator, Id(n), kFirst + k * interval, 16, 16, 64);
          for (;;) {
            host.WaitWhilePaused(Clock::now() + std::chrono::seconds(5));
            const int r = client->PushStream(s);
            if (r == kOk) break;
            if (r != kErrQueueFull) {
              allocator.Release(s);
              break;
            }
          }
        }
      }
    });
    const bool all = host.WaitShown(std::chrono::seconds(gSeconds * 3 + 30));
    pusher.join();
    client->Stop();
    delete client;
    const std::vector<TimingHost::Shown> shown = host.Taken();
    if (!all || shown.empty()) {
      state.SkipWithError("not every frame was shown");
      return;
    }
    std::vector<std::pair<int64_t, double>> late;
    const Clock::time_point t0 = shown.front().at;
    const int64_t first = shown.front().time;
    double earliest = 0;
    for (const auto& s : shown) {
      const Clock::time_point due = t0 + std::chrono::milliseconds(s.time - first);
      late.emplace_back(s.time, std::chrono::duration<double, std::milli>(s.at - due).count());
      earliest = std::min(earliest, late.back().second);
    }
    // Frames shown before the first frame's schedule (the pacer's reference
    // was taken before the first frame reached OnVideo): the schedule moves
    // back so that none is early, and every lateness counts from there.
    for (auto& [time, ms] : late) ms -= earliest;
    Lateness f = Figures(late, kFirst, kFirst + (perStream - 1) * interval);
    f.early = earliest;
    Report(state, f);
    state.counters["frames"] = double(shown.size());
  }
}

void PacingFloor(benchmark::State& state, int fps) {
  const int64_t interval = 1000 / fps;
  const int perStream = gSeconds * fps;
  for (auto _ : state) {
    std::vector<std::pair<int64_t, double>> late;
    late.reserve(size_t(perStream) * kStreams);
    const Clock::time_point t0 = Clock::now();
    for (int k = 0; k < perStream; ++k) {
      const Clock::time_point due = t0 + std::chrono::milliseconds(k * interval);
      for (int n = 0; n < kStreams; ++n) {
        std::this_thread::sleep_until(due);
        late.emplace_back(k * interval, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      }
    }
    Report(state, Figures(late, 0, (perStream - 1) * interval));
  }
}

// Resident memory in bytes.
uint64_t Rss() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * uint64_t(::sysconf(_SC_PAGESIZE)) : 0;
}

void Memory(benchmark::State& state, bool honour) {
  constexpr uint32_t kWidth = 1920, kHeight = 1080;
  constexpr uint64_t kStopAt = 1600;
  const uint32_t payload = uint32_t(GetPictureSize(kPixelFormatI420, kWidth, kHeight));
  for (auto _ : state) {
    CountingAllocator allocator;
    TimingHost host(4096);
    SearchMediaClient* client = nullptr;
    CreateSearchMediaClient(client);
    client->SetStreamAllocator(&allocator);
    client->SetObserver(&host);
    client->Initialize(1);
    client->Open();
    MediaClient::StreamingControl control;
    control.allVideo = 1;
    control.beginTime = 1;
    control.endTime = INT64_MAX / 4;
    client->SetStreamingControl(control);
    client->Start();
    const uint64_t rssBefore = Rss();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> peakRss{0};
    std::thread sampler([&] {
      while (!done.load()) {
        peakRss.store(std::max(peakRss.load(), Rss()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    uint64_t refused = 0;
    bool stopped = false;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    int64_t time = 1000;
    Stream* s = nullptr;
    while (Clock::now() < end) {
      if (allocator.Out() >= kStopAt) {
        stopped = true;
        break;
      }
      if (s == nullptr) {
        s = RawRecord(allocator, Id(0), time, kWidth, kHeight, payload);
        std::memset(s->Payload(), 0x40, payload);
        time += 40;
      }
      if (honour) host.WaitWhilePaused(end);
      const int r = client->PushStream(s);
      if (r == kOk) s = nullptr;
      else if (r == kErrQueueFull) ++refused;
      else break;
      // Refused for a good while: the bound holds.
      if (refused >= 200) break;
    }
    peakRss.store(std::max(peakRss.load(), Rss()));
    const uint64_t peakRecords = allocator.Peak();
    done.store(true);
    sampler.join();
    if (s != nullptr) allocator.Release(s);
    client->Stop();
    delete client;
    state.counters["peak_records"] = double(peakRecords);
    state.counters["peak_rss_mb"] = double(peakRss.load() > rssBefore ? peakRss.load() - rssBefore : 0) / 1048576.0;
    state.counters["refused"] = double(refused);
    state.counters["stopped"] = stopped ? 1 : 0;
  }
}

void Once(benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1); }

const bool registered = [] {
  for (int fps : {25, 100}) {
    Once(benchmark::RegisterBenchmark(("Pacing/Floor/fps:" + std::to_string(fps)).c_str(),
                                      [fps](benchmark::State& s) { PacingFloor(s, fps); }));
    for (uint64_t threads : {1, 4})
      Once(benchmark::RegisterBenchmark(
          ("Pacing/SearchClient/threads:" + std::to_string(threads) + "/fps:" + std::to_string(fps)).c_str(),
          [threads, fps](benchmark::State& s) { PacingClient(s, threads, fps); }));
  }
  Once(benchmark::RegisterBenchmark("Memory/HostHonouringPauses", [](benchmark::State& s) { Memory(s, true); }));
  Once(benchmark::RegisterBenchmark("Memory/HostIgnoringPauses", [](benchmark::State& s) { Memory(s, false); }));
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Large records straight from and back to the system, so that the
  // resident memory of one run is not what an earlier run left in the heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  benchmark::Initialize(&argc, argv);
  // What is left: the seconds of each pacing run.
  if (argc > 1) gSeconds = std::max(1, std::atoi(argv[1]));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
