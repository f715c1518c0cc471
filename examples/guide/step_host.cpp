// Steps backward, picture by picture, through two groups of pictures of the
// guide's grey codec (plug-in directory as the first argument). The host
// answers the client's request to stream by sending the groups newest
// first, each in reverse decoding order with its key frame last. Exit
// status 0 when every Step showed the next older picture.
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

class StepViewer : public Tamrel::SearchMediaClientObserver {
 public:
  explicit StepViewer(guide::StreamGate& gate) : gate(gate) {}
  int OnVideo(Tamrel::SearchMediaClient*, Tamrel::Stream* frame) override {
    const int64_t time = frame->time;  // a packed field: copied, never bound to a reference
    std::lock_guard<std::mutex> hold(mutex);
    shown.push_back(time);
    changed.notify_all();
    return 0;
  }
  int OnAudio(Tamrel::SearchMediaClient*, Tamrel::Stream*) override { return 0; }
  void OnData(Tamrel::SearchMediaClient*, Tamrel::Stream*) override {}
  void OnPlaybackEnd(Tamrel::SearchMediaClient*, const uint8_t&, uint32_t) override {}
  // The client wants streaming from `from` towards `to`: noted here, done
  // by the pushing thread.
  void OnStartStreaming(Tamrel::SearchMediaClient*, const int64_t& from, const int64_t& to) override {
    std::lock_guard<std::mutex> hold(mutex);
    requested = {from, to};
  }
  void OnStopStreaming(Tamrel::SearchMediaClient*) override {}
  void OnResumeStreaming(Tamrel::SearchMediaClient*) override { gate.Open(); }
  void OnPauseStreaming(Tamrel::SearchMediaClient*) override { gate.Close(); }

  // True once count pictures have been shown, false after five seconds.
  bool WaitForShown(size_t count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(5), [&] { return shown.size() >= count; });
  }

  std::mutex mutex;
  std::vector<int64_t> shown;
  std::vector<int64_t> requested;

 private:
  guide::StreamGate& gate;
  std::condition_variable changed;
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
  StepViewer viewer(gate);
  Tamrel::SearchMediaClient* client = nullptr;
  if (Tamrel::CreateSearchMediaClient(client) != Tamrel::kOk) return 1;
  client->SetStreamAllocator(&allocator);
  client->SetObserver(&viewer);
  client->SetPluginDir(std::wstring(dir.begin(), dir.end()));
  client->SetOutputFormats({Tamrel::kPixelFormatGray8});

  // Step mode, backward: beginTime is the later end of the range.
  Tamrel::MediaClient::StreamingControl control;
  control.direction = Tamrel::kBackward;
  control.videoStreams = {guide::VideoStream()};
  control.beginTime = 100000;
  control.endTime = 1;
  int result = client->Initialize(1);
  if (result == Tamrel::kOk) result = client->SetPlayMode(Tamrel::SearchMediaClient::kStep);
  if (result == Tamrel::kOk) result = client->Open();
  if (result == Tamrel::kOk) result = client->SetStreamingControl(control);
  if (result == Tamrel::kOk) result = client->Start();
  // From 460 ms backward, within 50 to 1000 ms.
  if (result == Tamrel::kOk) result = client->SetStepRange(50, 460, 1000);
  if (result == Tamrel::kOk) result = client->Step({guide::VideoStream()}, Tamrel::kBackward);
  if (result != Tamrel::kOk) return 1;

  // The first Step asked for streaming from 460 ms down to 50 ms. Two
  // groups of five pictures, key frames at 100 and 300 ms: the newer
  // group first, each from its newest picture to its key frame.
  std::vector<int64_t> requested;
  {
    std::lock_guard<std::mutex> hold(viewer.mutex);
    requested = viewer.requested;
  }
  if (requested != std::vector<int64_t>{460, 50}) return 1;
  for (int64_t time = 460; time >= 100; time -= 40) {
    const bool key = time == 100 || time == 300;
    const uint8_t payload[2] = {uint8_t(time / 10), 0};
    Tamrel::Stream* s = guide::MakeEncodedPicture(allocator, guide::kCodecTypeGrey, key, time, payload, 2);
    if (s == nullptr) return 1;
    s->direction = Tamrel::kBackward;
    if (guide::PushSample(*client, gate, allocator, s) != Tamrel::kOk) return 1;
  }

  // One picture for the first Step, one more for each further Step.
  bool stepped = viewer.WaitForShown(1);
  for (size_t count = 2; stepped && count <= 10; ++count)
    stepped = client->Step({guide::VideoStream()}, Tamrel::kBackward) == Tamrel::kOk && viewer.WaitForShown(count);

  client->Stop();
  delete client;
  std::lock_guard<std::mutex> hold(viewer.mutex);
  bool right = stepped && viewer.shown.size() == 10;
  for (size_t i = 0; i < viewer.shown.size(); ++i) {
    std::printf("step %zu: picture at %lld ms\n", i + 1, static_cast<long long>(viewer.shown[i]));
    right = right && viewer.shown[i] == 460 - 40 * int64_t(i);
  }
  std::printf("%ld records out\n", allocator.Outstanding());
  return right && allocator.Outstanding() == 0 ? 0 : 1;
}
