// The smallest complete host of the search client: an allocator, an
// observer, one stream of raw grey pictures pushed in and received back,
// the end of the playback, and a clean shutdown. Exit status 0 when every
// picture came back and every record was given back.
#include <Platform/MediaClient/interface/TamrelMediaClient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Records come from the heap. The client calls Allocate and Release from
// its own threads too, so both must be thread-safe.
class HeapAllocator : public Tamrel::StreamAllocator {
 public:
  Tamrel::Stream* Allocate(const uint64_t& size) override {
    void* memory = std::calloc(1, size_t(size));
    if (memory != nullptr) ++outstanding;
    return static_cast<Tamrel::Stream*>(memory);
  }
  void Release(Tamrel::Stream* record) override {
    --outstanding;
    std::free(record);
  }
  std::atomic<long> outstanding{0};
};

// Counts the pictures shown and waits for the end of the playback.
class Viewer : public Tamrel::SearchMediaClientObserver {
 public:
  int OnVideo(Tamrel::SearchMediaClient*, Tamrel::Stream* frame) override {
    std::printf("picture at %lld ms, %u bytes\n", static_cast<long long>(frame->time),
                unsigned(frame->payloadLength));
    std::lock_guard<std::mutex> hold(mutex);
    ++shown;
    return 0;  // not kept: the client gives the record back
  }
  int OnAudio(Tamrel::SearchMediaClient*, Tamrel::Stream*) override { return 0; }
  void OnData(Tamrel::SearchMediaClient*, Tamrel::Stream*) override {}
  void OnPlaybackEnd(Tamrel::SearchMediaClient*, const uint8_t&, uint32_t) override {
    std::lock_guard<std::mutex> hold(mutex);
    ended = true;
    changed.notify_all();
  }
  void OnStartStreaming(Tamrel::SearchMediaClient*, const int64_t&, const int64_t&) override {}
  void OnStopStreaming(Tamrel::SearchMediaClient*) override {}
  void OnResumeStreaming(Tamrel::SearchMediaClient*) override {}
  void OnPauseStreaming(Tamrel::SearchMediaClient*) override {}

  // The number of pictures shown once the playback has ended (or after
  // five seconds), -1 when it did not end.
  int WaitForEnd() {
    std::unique_lock<std::mutex> hold(mutex);
    if (!changed.wait_for(hold, std::chrono::seconds(5), [&] { return ended; })) return -1;
    return shown;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int shown = 0;
  bool ended = false;
};

constexpr int32_t kWidth = 8;
constexpr int32_t kHeight = 4;

// A raw 8 x 4 grey picture of stream 1 of source 0x42, at time ms.
Tamrel::Stream* MakePicture(Tamrel::StreamAllocator& allocator, int64_t time) {
  const uint32_t bytes = uint32_t(Tamrel::GetPictureSize(Tamrel::kPixelFormatGray8, kWidth, kHeight));
  Tamrel::Stream* s = allocator.Allocate(Tamrel::kStreamHeaderLength + bytes);
  if (s == nullptr) return nullptr;
  s->headerLength = Tamrel::kStreamHeaderLength;
  s->type = Tamrel::kStreamVideo;
  s->direction = Tamrel::kForward;
  s->encoded = 0;
  s->desc.videoRaw.video.width = kWidth;
  s->desc.videoRaw.video.height = kHeight;
  s->desc.videoRaw.pixelFormat = Tamrel::kPixelFormatGray8;
  s->streamId.guid.bytes[0] = 0x42;
  s->streamId.number = 1;
  s->time = time;
  s->payloadLength = bytes;
  s->extensionLength = 0;
  std::memset(s->Payload(), 0x80, bytes);
  return s;
}

}  // namespace

int main() {
  HeapAllocator allocator;  // outlives the client
  Viewer viewer;            // outlives the client

  Tamrel::SearchMediaClient* client = nullptr;
  if (Tamrel::CreateSearchMediaClient(client) != Tamrel::kOk) return 1;
  client->SetStreamAllocator(&allocator);
  client->SetObserver(&viewer);

  // Every video stream, from 1000 ms to 2000 ms. Both times must be above 0.
  Tamrel::MediaClient::StreamingControl control;
  control.allVideo = 1;
  control.beginTime = 1000;
  control.endTime = 2000;
  int result = client->Initialize(1);
  if (result == Tamrel::kOk) result = client->Open();
  if (result == Tamrel::kOk) result = client->SetStreamingControl(control);
  if (result == Tamrel::kOk) result = client->Start();
  if (result != Tamrel::kOk) {
    std::printf("the client did not start: %d\n", result);
    delete client;
    return 1;
  }

  // Five pictures 40 ms apart, then the end of the stream.
  int pushed = 0;
  for (int64_t time = 1000; time <= 1160; time += 40) {
    Tamrel::Stream* picture = MakePicture(allocator, time);
    if (picture == nullptr) break;
    result = client->PushStream(picture);
    if (result != Tamrel::kOk) {
      allocator.Release(picture);  // refused: still ours
      std::printf("picture at %lld ms refused: %d\n", static_cast<long long>(time), result);
      continue;
    }
    ++pushed;
  }
  if (Tamrel::Stream* end = MakePicture(allocator, 1200)) {
    end->state = Tamrel::kStateEndOfStream;
    end->payloadLength = 0;
    if (client->PushStream(end) != Tamrel::kOk) allocator.Release(end);
  }

  const int shown = viewer.WaitForEnd();
  client->Stop();
  delete client;

  std::printf("%d of %d pictures shown, %ld records not given back\n", shown, pushed,
              allocator.outstanding.load());
  return shown == pushed && pushed == 5 && allocator.outstanding.load() == 0 ? 0 : 1;
}
