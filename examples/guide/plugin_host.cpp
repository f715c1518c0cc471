// Plays seven pictures of the guide's grey codec through the plug-in module
// of my_codec.cpp, loaded from the directory given as the first argument.
// The samples go in decoding order with their display times; the pictures
// must come out in display order, carrying those times, in the one picture
// format asked for. Exit status 0 when they do.
#include <Platform/MediaClient/interface/TamrelMediaClient.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "HeapAllocator.h"
#include "StreamGate.h"
#include "grey_codec.h"
#include "push.h"
#include "records.h"

namespace {

struct Shown {
  int64_t time;
  uint32_t pixelFormat;
  uint8_t grey;
};

class Viewer : public Tamrel::SearchMediaClientObserver {
 public:
  explicit Viewer(guide::StreamGate& gate) : gate(gate) {}
  int OnVideo(Tamrel::SearchMediaClient*, Tamrel::Stream* frame) override {
    std::lock_guard<std::mutex> hold(mutex);
    shown.push_back({frame->time, frame->desc.videoRaw.pixelFormat,
                     frame->payloadLength != 0 ? frame->Payload()[0] : uint8_t(0)});
    return 0;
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
  void OnResumeStreaming(Tamrel::SearchMediaClient*) override { gate.Open(); }
  void OnPauseStreaming(Tamrel::SearchMediaClient*) override { gate.Close(); }

  std::vector<Shown> WaitForEnd() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait_for(hold, std::chrono::seconds(20), [&] { return ended; });
    return shown;
  }

 private:
  guide::StreamGate& gate;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Shown> shown;
  bool ended = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: %s PLUGIN_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];

  guide::HeapAllocator allocator;
  guide::StreamGate gate;
  Viewer viewer(gate);
  Tamrel::SearchMediaClient* client = nullptr;
  if (Tamrel::CreateSearchMediaClient(client) != Tamrel::kOk) return 1;
  client->SetStreamAllocator(&allocator);
  client->SetObserver(&viewer);
  // Plug-ins: where the modules are (any path, as a wide string), which
  // class to try first for the codec type, and the picture formats wanted
  // in order of preference.
  client->SetPluginDir(std::wstring(dir.begin(), dir.end()));
  client->SetDecoderPreferences({{guide::kCodecTypeGrey, {guide::kGreyDecoderClassId}}});
  client->SetOutputFormats({Tamrel::kPixelFormatGray8});
  Tamrel::MediaClient::StreamingControl control;
  control.videoStreams = {guide::VideoStream()};
  control.beginTime = 1000;
  control.endTime = 1000000;
  int result = client->Initialize(1);
  if (result == Tamrel::kOk) result = client->Open();
  if (result == Tamrel::kOk) result = client->SetStreamingControl(control);
  if (result == Tamrel::kOk) result = client->SetSpeed(0);
  if (result == Tamrel::kOk) result = client->Start();
  if (result != Tamrel::kOk) return 1;

  // Decoding order I0 P3 B1 B2 P6 B4 B5: decoding times 40 ms apart, each
  // picture's display time from its place in display order.
  struct Coded {
    int shownAt;
    bool reference;
  };
  const Coded order[] = {{0, true}, {3, true}, {1, false}, {2, false}, {6, true}, {4, false}, {5, false}};
  int64_t decodeTime = 1000;
  for (const Coded& c : order) {
    const uint8_t payload[2] = {uint8_t(10 + 10 * c.shownAt), uint8_t(c.reference ? 1 : 0)};
    Tamrel::Stream* s = guide::MakeReorderedPicture(allocator, guide::kCodecTypeGrey, c.shownAt == 0, decodeTime,
                                                    1040 + 40 * c.shownAt, payload, sizeof payload);
    if (s == nullptr || guide::PushSample(*client, gate, allocator, s) != Tamrel::kOk) return 1;
    decodeTime += 40;
  }
  // The end of the stream also drains the picture the decoder still holds.
  if (guide::PushSample(*client, gate, allocator, guide::MakeEndOfStream(allocator, Tamrel::kForward, 0, 0)) !=
      Tamrel::kOk)
    return 1;

  const std::vector<Shown> shown = viewer.WaitForEnd();
  client->Stop();
  delete client;

  bool right = shown.size() == 7;
  for (size_t i = 0; i < shown.size(); ++i) {
    std::printf("picture at %lld ms, format 0x%x, grey %d\n", static_cast<long long>(shown[i].time),
                unsigned(shown[i].pixelFormat), int(shown[i].grey));
    right = right && shown[i].time == 1040 + 40 * int64_t(i) && shown[i].pixelFormat == Tamrel::kPixelFormatGray8 &&
            shown[i].grey == 10 + 10 * i;
  }
  std::printf("%zu of 7 pictures in display order, %ld records out\n", shown.size(), allocator.Outstanding());
  return right && allocator.Outstanding() == 0 ? 0 : 1;
}
