// A host that sees only the installed package: it creates both clients and
// plays a few raw frames through the search client.
#include <Platform/MediaClient/interface/TamrelMediaClient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Records on the heap, counted so that the host can tell every one came back.
class HeapAllocator : public Tamrel::StreamAllocator {
 public:
  // Gives zeroed memory, so a field that RawFrame does not set reads as 0. Only a successful
  // allocation is counted, which lets live return to 0 once each record has gone through Release.
  Tamrel::Stream* Allocate(const uint64_t& size) override {
    void* memory = std::calloc(1, size_t(size));
    if (memory != nullptr) ++live;
    return static_cast<Tamrel::Stream*>(memory);
  }
  void Release(Tamrel::Stream* stream) override {
    // Counts down without looking at the pointer, so it must be called exactly once per record
    // that Allocate gave out.
    --live;
    std::free(stream);
  }
  std::atomic<int> live{0};
};

// Keeps the times of the frames shown, in the order they came.
class FrameLog : public Tamrel::SearchMediaClientObserver {
 public:
  int OnVideo(Tamrel::SearchMediaClient*, Tamrel::Stream* frame) override {
    // Only the time is copied out, because the frame is not the host's to keep after the return.
    // The lock pairs with WaitFor, which reads times from the host's own thread.
    std::lock_guard<std::mutex> hold(mutex);
    times.push_back(frame->time);
    changed.notify_all();
    return 0;  // the client gives the frame back
  }
  int OnAudio(Tamrel::SearchMediaClient*, Tamrel::Stream*) override { return 0; }
  void OnData(Tamrel::SearchMediaClient*, Tamrel::Stream*) override {}
  void OnPlaybackEnd(Tamrel::SearchMediaClient*, const uint8_t&, uint32_t) override {}
  void OnStartStreaming(Tamrel::SearchMediaClient*, const int64_t&, const int64_t&) override {}
  void OnStopStreaming(Tamrel::SearchMediaClient*) override {}
  void OnResumeStreaming(Tamrel::SearchMediaClient*) override {}
  void OnPauseStreaming(Tamrel::SearchMediaClient*) override {}

  // The times once count frames have come, or fewer after ten seconds.
  std::vector<int64_t> WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mutex);
    // The condition is tested before the first wait and after each wake-up, so frames that came
    // before this call count too. A timeout is not reported here; the caller sees it as a shorter
    // list.
    changed.wait_for(hold, std::chrono::seconds(10), [&] { return times.size() >= count; });
    return times;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int64_t> times;
};

// A raw 4x2 grey picture of the stream at the given time.
Tamrel::Stream* RawFrame(Tamrel::StreamAllocator& allocator, int64_t time) {
  // Gray8 takes one byte per pixel, so this is also the payload's length: 8 bytes after the
  // header.
  const uint32_t pixels = 4 * 2;
  Tamrel::Stream* s = allocator.Allocate(uint64_t(Tamrel::kStreamHeaderLength) + pixels);
  if (s == nullptr) return nullptr;
  s->headerLength = Tamrel::kStreamHeaderLength;
  s->type = Tamrel::kStreamVideo;
  s->direction = Tamrel::kForward;
  s->desc.videoRaw.video.width = 4;
  s->desc.videoRaw.video.height = 2;
  s->desc.videoRaw.pixelFormat = Tamrel::kPixelFormatGray8;
  s->streamId.guid.bytes[0] = 0x42;
  s->streamId.number = 1;
  s->time = time;
  s->payloadLength = pixels;
  // The fill value is the low byte of the time: 100 gives 100, while 260 gives 4.
  std::memset(s->Payload(), int(time & 0xFF), pixels);
  return s;
}

// Each failing step has its own code from 10 to 15, apart from the 1 to 6 of main, so the exit
// code alone tells where the run stopped.
int PlayRawFrames() {
  HeapAllocator allocator;
  FrameLog log;
  Tamrel::SearchMediaClient* client = nullptr;
  if (Tamrel::CreateSearchMediaClient(client) != 0) return 10;
  client->SetStreamAllocator(&allocator);
  client->SetObserver(&log);
  Tamrel::MediaClient::StreamingControl control;
  control.allVideo = 1;
  control.beginTime = 100;
  control.endTime = 1000;
  if (client->Initialize(1) != 0 || client->Open() != 0 || client->SetStreamingControl(control) != 0 ||
      client->SetSpeed(0) != 0 || client->Start() != 0)
    return 11;
  // All times lie within the control's 100 to 1000, the first one exactly on its begin time.
  const std::vector<int64_t> pushed = {100, 140, 180, 220, 260};
  for (int64_t t : pushed) {
    Tamrel::Stream* s = RawFrame(allocator, t);
    if (s == nullptr) return 12;
    if (client->PushStream(s) != 0) {
      // A refused record still belongs to the host; after a successful push the host no longer
      // touches it.
      allocator.Release(s);
      return 13;
    }
  }
  const std::vector<int64_t> shown = log.WaitFor(pushed.size());
  client->Stop();
  // The client holds pointers to the allocator and the log, so it must go before they do. The live
  // count is read only after this, when records the client still held have had their chance to
  // come back.
  delete client;
  // Compares order as well as number, so the printed counts can be equal on a failure.
  if (shown != pushed) {
    std::printf("frames shown: %zu of %zu\n", shown.size(), pushed.size());
    return 14;
  }
  if (allocator.live.load() != 0) return 15;
  return 0;
}

}  // namespace

int main() {
  Tamrel::SearchMediaClient* client = nullptr;
  if (Tamrel::CreateSearchMediaClient(client) != 0 || client == nullptr) return 1;
  if (client->GetClientType() != 2 || client->GetMediaId() == 0) return 2;
  if (client->Start() != Tamrel::kErrNotOpen) return 3;
  delete client;

  Tamrel::PreviewMediaClient* preview = nullptr;
  if (Tamrel::CreatePreviewMediaClient(preview) != 0 || preview == nullptr) return 4;
  if (preview->GetClientType() != 4 || preview->GetMediaId() == 0) return 5;
  delete preview;

  // A record with one end value extension record.
  std::vector<uint8_t> bytes(sizeof(Tamrel::Stream) + 6 + 10, 0);
  auto* s = reinterpret_cast<Tamrel::Stream*>(bytes.data());
  s->headerLength = 109;
  // The 6 bytes in front of the record plus the record's own 10.
  s->extensionLength = 16;
  uint8_t* block = bytes.data() + 109;
  block[0] = 1;
  block[6] = 5;
  block[8] = 10;
  // The record starts at offset 6 and ends at 16, so its value fills bytes 12 to 15; with the low
  // byte first and the rest zero it reads as 42.
  block[12] = 42;
  const Tamrel::ExtensionRecord* r = Tamrel::FindExtension(s, Tamrel::kExtensionEndValue);
  if (r == nullptr || Tamrel::GetEndValue(s) != 42) return 6;

  if (const int played = PlayRawFrames(); played != 0) return played;
  std::puts("package host ok: both clients made, 5 raw frames played");
  return 0;
}
