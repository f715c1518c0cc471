// A small host of the search client: creates a client through the public
// interface, walks it through its lifecycle and prints what it did.
#include <Platform/MediaClient/interface/TamrelMediaClient.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Records come from the heap; the client gives every one back exactly once.
class HeapAllocator : public Tamrel::StreamAllocator {
 public:
  Tamrel::Stream* Allocate(const uint64_t& size) override {
    std::lock_guard<std::mutex> hold(mutex);
    ++outstanding;
    return static_cast<Tamrel::Stream*>(std::calloc(1, size < sizeof(Tamrel::Stream) ? sizeof(Tamrel::Stream) : size));
  }
  void Release(Tamrel::Stream* stream) override {
    std::lock_guard<std::mutex> hold(mutex);
    --outstanding;
    std::free(stream);
  }
  long Outstanding() {
    std::lock_guard<std::mutex> hold(mutex);
    return outstanding;
  }

 private:
  std::mutex mutex;
  long outstanding = 0;
};

class PrintingObserver : public Tamrel::SearchMediaClientObserver {
 public:
  int OnVideo(Tamrel::SearchMediaClient*, Tamrel::Stream* f) override {
    std::printf("  video  t=%lld\n", static_cast<long long>(f->time));
    return 0;
  }
  int OnAudio(Tamrel::SearchMediaClient*, Tamrel::Stream* f) override {
    std::printf("  audio  t=%lld\n", static_cast<long long>(f->time));
    return 0;
  }
  void OnData(Tamrel::SearchMediaClient*, Tamrel::Stream* s) override {
    std::printf("  data   t=%lld\n", static_cast<long long>(s->time));
  }
  void OnPlaybackEnd(Tamrel::SearchMediaClient*, const uint8_t& tag, uint32_t endValue) override {
    std::printf("  end of playback (tag %u, end value %u)\n", tag, endValue);
  }
  void OnStartStreaming(Tamrel::SearchMediaClient*, const int64_t& from, const int64_t& to) override {
    std::printf("  host asked to stream %lld..%lld\n", static_cast<long long>(from), static_cast<long long>(to));
  }
  void OnStopStreaming(Tamrel::SearchMediaClient*) override { std::printf("  host asked to stop streaming\n"); }
  void OnResumeStreaming(Tamrel::SearchMediaClient*) override { std::printf("  host asked to resume\n"); }
  void OnPauseStreaming(Tamrel::SearchMediaClient*) override { std::printf("  host asked to pause\n"); }
};

int Check(const char* what, int result, int expected) {
  std::printf("%-44s -> %d%s\n", what, result, result == expected ? "" : "  (unexpected)");
  return result == expected ? 0 : 1;
}

}  // namespace

int main() {
  int failures = 0;
  Tamrel::SearchMediaClient* client = nullptr;
  failures += Check("CreateSearchMediaClient", Tamrel::CreateSearchMediaClient(client), Tamrel::kOk);
  if (client == nullptr) return 1;
  std::printf("client type %u, media id %llu\n", client->GetClientType(),
              static_cast<unsigned long long>(client->GetMediaId()));

  HeapAllocator allocator;
  PrintingObserver observer;
  failures += Check("Start before Open", client->Start(), Tamrel::kErrNotOpen);
  failures += Check("Initialize(0)", client->Initialize(0), Tamrel::kErrInvalidArg);
  failures += Check("Initialize(21)", client->Initialize(21), Tamrel::kErrInvalidArg);
  failures += Check("Initialize(4)", client->Initialize(4), Tamrel::kOk);
  failures += Check("Open", client->Open(), Tamrel::kOk);
  failures += Check("Start without allocator and observer", client->Start(), Tamrel::kErrInvalidArg);
  client->SetStreamAllocator(&allocator);
  client->SetObserver(&observer);
  failures += Check("Start", client->Start(), Tamrel::kOk);
  std::printf("IsOpen %d, IsStarted %d\n", client->IsOpen(), client->IsStarted());
  client->Stop();
  std::printf("after Stop: IsOpen %d, IsStarted %d\n", client->IsOpen(), client->IsStarted());
  client->Close();
  std::printf("after Close: IsOpen %d\n", client->IsOpen());
  delete client;
  std::printf("records outstanding: %ld\n", allocator.Outstanding());
  if (allocator.Outstanding() != 0) ++failures;
  std::printf("%s\n", failures == 0 ? "demo finished" : "demo finished with unexpected results");
  return failures == 0 ? 0 : 1;
}
