// Plays a record of every raw kind through a search client: 600 raw
// pictures (more than the buffer holds, so the client asks to pause and
// resume), raw sound, data samples, and the end-of-stream record with a tag
// and an end value. Exit status 0 when everything came back as the host
// guide says it does.
#include <Platform/MediaClient/interface/TamrelMediaClient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "HeapAllocator.h"
#include "StreamGate.h"
#include "push.h"
#include "records.h"

namespace {

// Counts what the client hands over and waits for the end of the playback.
class Recorder : public Tamrel::SearchMediaClientObserver {
 public:
  explicit Recorder(guide::StreamGate& gate) : gate(gate) {}

  int OnVideo(Tamrel::SearchMediaClient*, Tamrel::Stream* frame) override {
    std::lock_guard<std::mutex> hold(mutex);
    if (frame->time <= lastPicture) ++outOfOrder;
    lastPicture = frame->time;
    ++pictures;
    return 0;
  }
  int OnAudio(Tamrel::SearchMediaClient*, Tamrel::Stream*) override {
    std::lock_guard<std::mutex> hold(mutex);
    ++sounds;
    return 0;
  }
  void OnData(Tamrel::SearchMediaClient*, Tamrel::Stream* sample) override {
    // The sample stays the client's: copy what is needed now. Header
    // fields are packed: read into a local before passing by reference.
    const uint32_t length = sample->payloadLength;
    std::lock_guard<std::mutex> hold(mutex);
    data.emplace_back(reinterpret_cast<const char*>(sample->Payload()), length);
  }
  void OnPlaybackEnd(Tamrel::SearchMediaClient*, const uint8_t& tag, uint32_t endValue) override {
    std::lock_guard<std::mutex> hold(mutex);
    endTag = tag;
    endReported = endValue;
    ended = true;
    changed.notify_all();
  }
  void OnStartStreaming(Tamrel::SearchMediaClient*, const int64_t&, const int64_t&) override {}
  void OnStopStreaming(Tamrel::SearchMediaClient*) override {}
  void OnResumeStreaming(Tamrel::SearchMediaClient*) override {
    ++resumes;
    gate.Open();
  }
  void OnPauseStreaming(Tamrel::SearchMediaClient*) override {
    ++pauses;
    gate.Close();
  }

  bool WaitForEnd() {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(20), [&] { return ended; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  int pictures = 0, sounds = 0, outOfOrder = 0;
  int64_t lastPicture = 0;
  std::vector<std::string> data;
  bool ended = false;
  uint8_t endTag = 0;
  uint32_t endReported = 0;
  std::atomic<int> pauses{0}, resumes{0};

 private:
  guide::StreamGate& gate;
};

int Fail(const char* what) {
  std::printf("records_host: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  guide::HeapAllocator allocator;
  guide::StreamGate gate;
  Recorder recorder(gate);

  // The records the library reads back: the display time and the end value.
  {
    const uint8_t unit[] = {0, 0, 0, 1, 0x65};
    Tamrel::Stream* picture =
        guide::MakeReorderedPicture(allocator, Tamrel::kCodecTypeH264, false, 1040, 1120, unit, sizeof unit);
    Tamrel::Stream* end = guide::MakeEndOfStream(allocator, Tamrel::kForward, 9, 77);
    if (picture == nullptr || end == nullptr) return Fail("no memory");
    int64_t shown = 0;
    const bool timed = Tamrel::GetDisplayTime(picture, shown);
    const uint32_t value = Tamrel::GetEndValue(end);
    allocator.Release(picture);
    allocator.Release(end);
    if (!timed || shown != 1120) return Fail("the display time record is not found");
    if (value != 77) return Fail("the end value record is not found");
  }

  Tamrel::SearchMediaClient* client = nullptr;
  if (Tamrel::CreateSearchMediaClient(client) != Tamrel::kOk) return Fail("no client");
  client->SetStreamAllocator(&allocator);
  int result = client->Initialize(1);
  if (result == Tamrel::kOk) result = client->Open();
  // Start needs an observer and an allocator.
  if (result != Tamrel::kOk || client->Start() != Tamrel::kErrInvalidArg) return Fail("Start without an observer");
  client->SetObserver(&recorder);
  Tamrel::MediaClient::StreamingControl control;
  control.allVideo = 1;  // video and data streams
  control.allAudio = 1;
  control.beginTime = 1000;
  control.endTime = 1000000;
  result = client->SetStreamingControl(control);
  if (result == Tamrel::kOk) result = client->Start();
  if (result != Tamrel::kOk) return Fail("the client did not start");

  int pushedPictures = 0, pushedSounds = 0, pushedData = 0;
  for (int i = 0; i < 600; ++i) {
    // 1 ms apart at speed 1: pushing outruns the playback, so the buffer
    // fills within the first 500 samples.
    const int64_t time = 1000 + i;
    if (guide::PushSample(*client, gate, allocator, guide::MakeRawPicture(allocator, time)) == Tamrel::kOk)
      ++pushedPictures;
    if (i % 2 == 0 &&
        guide::PushSample(*client, gate, allocator, guide::MakeRawSound(allocator, time)) == Tamrel::kOk)
      ++pushedSounds;
    if (i % 300 == 0 &&
        guide::PushSample(*client, gate, allocator, guide::MakeData(allocator, time, "marker")) == Tamrel::kOk)
      ++pushedData;
  }
  const int endPushed =
      guide::PushSample(*client, gate, allocator, guide::MakeEndOfStream(allocator, Tamrel::kForward, 9, 77));

  const bool ended = endPushed == Tamrel::kOk && recorder.WaitForEnd();
  client->Stop();
  delete client;

  std::lock_guard<std::mutex> hold(recorder.mutex);
  std::printf("pictures %d of %d, sounds %d of %d, data %zu of %d, pauses %d, resumes %d, end tag %d value %u, "
              "%ld records out\n",
              recorder.pictures, pushedPictures, recorder.sounds, pushedSounds, recorder.data.size(), pushedData,
              recorder.pauses.load(), recorder.resumes.load(), int(recorder.endTag), recorder.endReported,
              allocator.Outstanding());
  if (!ended) return Fail("the playback did not end");
  if (pushedPictures != 600 || recorder.pictures != 600 || recorder.outOfOrder != 0)
    return Fail("pictures lost or out of order");
  if (recorder.sounds != pushedSounds || pushedSounds != 300) return Fail("sound lost");
  if (recorder.data != std::vector<std::string>{"marker", "marker"}) return Fail("data lost");
  if (recorder.pauses.load() == 0 || recorder.resumes.load() == 0) return Fail("the buffer never filled");
  if (recorder.endTag != 9 || recorder.endReported != 77) return Fail("wrong end");
  if (allocator.Outstanding() != 0) return Fail("records not given back");
  return 0;
}
