// A small player of a synthetic raw clip, written against the public
// interface only.
//
// The clip has three video streams (25 frames per second, grey pictures
// whose first bytes carry the frame time), one audio stream (PCM, 100 ms
// per sample) and one data stream (one sample per 500 ms). A host thread
// streams it into a search client the way a recorder would, honouring the
// client's pause and resume requests, and the player prints what arrives
// and when, for several ways of playing: forward and backward, fast, slow,
// frame by frame, and one stream with its audio and video in sync.
#include <Platform/MediaClient/interface/TamrelMediaClient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Tamrel::Stream;
using Tamrel::StreamId;

constexpr int64_t kClipStart = 1000;       // media time of the first sample, ms
constexpr int64_t kFrameInterval = 40;     // 25 frames per second
constexpr int kWidth = 16;
constexpr int kHeight = 8;

// Ids built here share guid bytes 1 to 15 (0xA1 to 0xAF) and differ only in byte 0 and number, so
// with number at 0 each stream of the clip needs its own source.
StreamId MakeStreamId(uint8_t source, uint8_t number) {
  StreamId id;
  for (int i = 0; i < 16; ++i) id.guid.bytes[i] = uint8_t(0xA0 + i);
  id.guid.bytes[0] = source;
  id.number = number;
  return id;
}

const StreamId kCameras[3] = {MakeStreamId(1, 0), MakeStreamId(2, 0), MakeStreamId(3, 0)};
const StreamId kEvents = MakeStreamId(9, 0);

// Returns string literals, so an Arrival can keep the bare pointer after its record is gone. An id
// outside the clip gives a placeholder name and still shows up in the timeline.
const char* NameOf(const StreamId& id) {
  if (id == kCameras[0]) return "cam1";
  if (id == kCameras[1]) return "cam2";
  if (id == kCameras[2]) return "cam3";
  if (id == kEvents) return "data";
  return "????";
}

// Records come from the heap; the client gives every one back exactly once,
// which the counters prove at the end.
class HeapAllocator : public Tamrel::StreamAllocator {
 public:
  // The memory must come back cleared: MakeSample sets only the header fields it needs, so state,
  // tag and extensionLength rely on starting at zero. A request smaller than a Stream is raised to
  // a whole one, so the header always fits.
  Stream* Allocate(const uint64_t& size) override {
    ++allocated;
    return static_cast<Stream*>(std::calloc(1, size < sizeof(Stream) ? sizeof(Stream) : size));
  }
  void Release(Stream* stream) override {
    ++released;
    std::free(stream);
  }
  // Two separate loads, so the difference is exact only while no other thread allocates or
  // releases; main reads it after the client is deleted.
  long Outstanding() const { return allocated.load() - released.load(); }

 private:
  // Atomic because records are allocated on the pushing threads and may be released on the
  // client's own.
  std::atomic<long> allocated{0};
  std::atomic<long> released{0};
};

// One sample of the synthetic clip.
Stream* MakeSample(HeapAllocator& allocator, uint8_t type, const StreamId& id, int64_t time, uint8_t direction) {
  // Payload bytes by type: 16 x 8 = 128 for a grey picture, 1600 for sound (8000 samples a second
  // x 2 bytes x 0.1 s), and 8 for data, just enough for the time.
  const uint32_t payload = type == Tamrel::kStreamVideo ? kWidth * kHeight : type == Tamrel::kStreamAudio ? 1600 : 8;
  const uint64_t size = sizeof(Stream) + payload;
  Stream* s = allocator.Allocate(size);
  s->headerLength = Tamrel::kStreamHeaderLength;
  s->type = type;
  s->direction = direction;
  s->streamId = id;
  s->time = time;
  s->payloadLength = payload;
  if (type == Tamrel::kStreamVideo) {
    s->desc.videoRaw.video.width = kWidth;
    s->desc.videoRaw.video.height = kHeight;
    s->desc.videoRaw.pixelFormat = Tamrel::kPixelFormatGray8;
  } else if (type == Tamrel::kStreamAudio) {
    s->desc.audioRaw.channels = 1;
    s->desc.audioRaw.sampleRate = 8000;
    s->desc.audioRaw.bitsPerSample = 16;
  }
  // The smallest payload is 8 bytes, so the whole time fits in each type; the size check matters
  // only if a payload is made shorter.
  std::memcpy(s->Payload(), &time, sizeof(time) < payload ? sizeof(time) : payload);
  // The record belongs to the caller until PushStream accepts it; after a refusal the caller must
  // release it or push it again.
  return s;
}

// What the observer keeps of a record: copied numbers and pointers to literals, nothing that
// reaches into the record itself.
struct Arrival {
  double wallMs;
  const char* what;
  const char* stream;
  int64_t time;
};

// Collects what the client reports and lets the demo's threads wait for it. One mutex guards the
// whole state, and one condition variable serves three different waits, so a callback wakes every
// waiter and each checks its own condition again.
class Player : public Tamrel::SearchMediaClientObserver {
 public:
  // Called between Start and the first push of a run, so that times count from the start and an
  // end seen in the previous run cannot satisfy WaitEnd. The pause count is kept because it is
  // reported for the whole demo, and a pending restart request is kept too.
  void Reset(Clock::time_point start) {
    std::lock_guard<std::mutex> hold(mutex);
    arrivals.clear();
    begin = start;
    ended = false;
    paused = false;
  }
  int OnVideo(Tamrel::SearchMediaClient*, Stream* f) override { return Note("video", f); }
  int OnAudio(Tamrel::SearchMediaClient*, Stream* f) override { return Note("audio", f); }
  void OnData(Tamrel::SearchMediaClient*, Stream* s) override { Note("data", s); }
  void OnPlaybackEnd(Tamrel::SearchMediaClient*, const uint8_t& tag, uint32_t endValue) override {
    std::lock_guard<std::mutex> hold(mutex);
    ended = true;
    endTag = tag;
    endNumber = endValue;
    changed.notify_all();
  }
  // Only notes the request, overwriting an unread earlier one; the streaming itself is done by
  // main once TakeRestart hands the range over.
  void OnStartStreaming(Tamrel::SearchMediaClient*, const int64_t& from, const int64_t& to) override {
    std::lock_guard<std::mutex> hold(mutex);
    streamFrom = from;
    streamTo = to;
    restartRequested = true;
    changed.notify_all();
  }
  void OnStopStreaming(Tamrel::SearchMediaClient*) override {}
  void OnResumeStreaming(Tamrel::SearchMediaClient*) override {
    std::lock_guard<std::mutex> hold(mutex);
    paused = false;
    changed.notify_all();
  }
  // Needs no notify: the waiters look for an open stream, an end or more arrivals, and a pause
  // brings none of these about.
  void OnPauseStreaming(Tamrel::SearchMediaClient*) override {
    std::lock_guard<std::mutex> hold(mutex);
    paused = true;
    ++pauses;
  }

  // The host's pusher waits here while the client asked it to pause.
  void WaitWhilePaused() {
    std::unique_lock<std::mutex> hold(mutex);
    // After 5 seconds this returns even if still paused. The pusher then tries again and, if the
    // queue is still full, comes back here, so a late resume costs a few tries and loses no
    // record.
    changed.wait_for(hold, std::chrono::seconds(5), [&] { return !paused; });
  }
  bool WaitEnd(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex);
    // The condition is tested before sleeping, so an end reported while the pusher was still
    // running is not missed. False means the limit passed first.
    return changed.wait_for(hold, limit, [&] { return ended; });
  }
  // May return fewer than n when the limit passes; the caller has to compare if it matters.
  size_t WaitArrivals(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait_for(hold, limit, [&] { return arrivals.size() >= n; });
    return arrivals.size();
  }
  std::vector<Arrival> Arrivals() {
    std::lock_guard<std::mutex> hold(mutex);
    return arrivals;
  }
  // Hands over a request once and clears it, so one request leads to one new stream. When there is
  // none, from and to keep their old values.
  bool TakeRestart(int64_t& from, int64_t& to) {
    std::lock_guard<std::mutex> hold(mutex);
    if (!restartRequested) return false;
    restartRequested = false;
    from = streamFrom;
    to = streamTo;
    return true;
  }
  // Fills tag and value even when playback has not ended; they are then left from an earlier run
  // or zero, so the result must be checked first.
  bool Ended(uint8_t& tag, uint32_t& value) {
    std::lock_guard<std::mutex> hold(mutex);
    tag = endTag;
    value = endNumber;
    return ended;
  }
  int Pauses() {
    std::lock_guard<std::mutex> hold(mutex);
    return pauses;
  }

 private:
  // Runs inside the client's callback, so it only copies a few fields and returns. The wall time
  // is taken under the mutex, which keeps the list in order of arrival time.
  int Note(const char* what, Stream* s) {
    std::lock_guard<std::mutex> hold(mutex);
    arrivals.push_back({std::chrono::duration<double, std::milli>(Clock::now() - begin).count(), what,
                        NameOf(s->streamId), s->time});
    changed.notify_all();
    return 0;  // the client gives the record back
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Arrival> arrivals;
  Clock::time_point begin = Clock::now();
  bool paused = false;
  int pauses = 0;
  bool ended = false;
  uint8_t endTag = 0;
  uint32_t endNumber = 0;
  bool restartRequested = false;
  int64_t streamFrom = 0;
  int64_t streamTo = 0;
};

// Streams the clip between two media times into the client, in the
// direction of play, from its own thread.
class Recorder {
 public:
  Recorder(Tamrel::SearchMediaClient& client, HeapAllocator& allocator, Player& player)
      : client(client), allocator(allocator), player(player) {}

  // Returns once the last record has been accepted or refused, which can be well before playback
  // ends; callers follow it with WaitEnd. For backward play, from must be the later time.
  void Play(int64_t from, int64_t to, uint8_t direction, bool withAudio, uint32_t endValue) {
    std::thread pusher([&] {
      const bool forward = direction == Tamrel::kForward;
      const int64_t step = forward ? kFrameInterval : -kFrameInterval;
      // Both ends are included: 1000 to 2000 in steps of 40 gives 26 times, so 78 pictures from
      // the three cameras.
      for (int64_t t = from; forward ? t <= to : t >= to; t += step) {
        for (const StreamId& cam : kCameras) Push(MakeSample(allocator, Tamrel::kStreamVideo, cam, t, direction));
        if (withAudio && forward && (t - kClipStart) % 120 == 0)
          Push(MakeSample(allocator, Tamrel::kStreamAudio, kCameras[0], t, direction));
        // 520 is 13 frame steps, so the loop lands on it exactly; a period that is not a multiple
        // of 40 would be hit less often. From 1000 to 2000 this gives data at 1000 and 1520.
        if ((t - kClipStart) % 520 == 0) Push(MakeSample(allocator, Tamrel::kStreamData, kEvents, t, direction));
      }
      // The recording ends: an end-of-stream record carrying an end value.
      Tamrel::Stream* end = MakeSample(allocator, Tamrel::kStreamVideo, kCameras[0], to, direction);
      end->state = Tamrel::kStateEndOfStream;
      end->tag = 7;
      // Replaces end with a larger copy, so pointers to the old record are invalid afterwards;
      // state and tag are carried over with the header.
      AppendEndValue(end, endValue);
      Push(end);
    });
    // The thread's lambda holds references to this call's parameters, so it must finish before
    // they go out of scope.
    pusher.join();
  }

 private:
  // Takes over the record: it ends up with the client or is released here, and the caller must not
  // touch it afterwards.
  void Push(Tamrel::Stream* s) {
    for (;;) {
      player.WaitWhilePaused();
      const int r = client.PushStream(s);
      if (r == Tamrel::kOk) return;
      if (r == Tamrel::kErrQueueFull) continue;  // still ours: push again after the resume
      allocator.Release(s);                       // refused for good (not wanted, wrong direction...)
      return;
    }
  }
  // A record cannot grow in place, so a larger one is allocated, the old bytes are copied and the
  // old one is released. The extra 16 bytes hold the extension block behind the payload.
  void AppendEndValue(Tamrel::Stream*& s, uint32_t value) {
    const uint64_t size = s->TotalSize() + 16;
    Tamrel::Stream* grown = allocator.Allocate(size);
    std::memcpy(grown, s, s->TotalSize());
    allocator.Release(s);
    uint8_t* block = grown->Extensions();
    // Little-endian layout: a 6-byte block head with a count of 1, a 6-byte record head with type
    // 5 and length 10 (head plus data), then the 4-byte value. An end value of 101 is stored as
    // 101, 0, 0, 0.
    const uint8_t ext[16] = {1, 0, 0, 0, 0, 0, 5, 0, 10, 0, 0, 0, uint8_t(value), uint8_t(value >> 8),
                             uint8_t(value >> 16), uint8_t(value >> 24)};
    std::memcpy(block, ext, sizeof(ext));
    grown->extensionLength = sizeof(ext);
    s = grown;
  }

  Tamrel::SearchMediaClient& client;
  HeapAllocator& allocator;
  Player& player;
};

void PrintTimeline(const char* title, const std::vector<Arrival>& arrivals, double wallMs) {
  std::map<std::string, int> counts;
  for (const Arrival& a : arrivals) counts[std::string(a.what) + " " + a.stream]++;
  std::printf("\n== %s: %zu arrivals in %.0f ms ==\n", title, arrivals.size(), wallMs);
  for (const auto& [what, n] : counts) std::printf("   %-11s %3d\n", what.c_str(), n);
  // A short timeline: the first arrivals, then every few, then the last.
  const size_t n = arrivals.size();
  // With 80 arrivals the stride is 6: the first six lines, then each index divisible by 6, then
  // the last three. Up to 24 arrivals the stride is 1 and the whole list is printed.
  const size_t every = n > 24 ? n / 12 : 1;
  for (size_t i = 0; i < n; ++i) {
    if (i >= 6 && i + 3 < n && i % every != 0) continue;
    const Arrival& a = arrivals[i];
    std::printf("   %7.1f ms  %-5s %s  t=%lld\n", a.wallMs, a.what, a.stream, static_cast<long long>(a.time));
  }
}

// One pass of continuous play. When direction is backward, from lies after to, matching the order
// in which Recorder::Play walks the clip.
struct Run {
  const char* title;
  uint8_t direction;
  int32_t speed;
  int64_t from;
  int64_t to;
};

}  // namespace

int main() {
  HeapAllocator allocator;
  Player player;
  int failures = 0;

  Tamrel::SearchMediaClient* client = nullptr;
  if (Tamrel::CreateSearchMediaClient(client) != Tamrel::kOk) return 1;
  std::printf("search client %llu (type %u)\n", static_cast<unsigned long long>(client->GetMediaId()),
              client->GetClientType());
  // Allocator and observer are set before the first Initialize. The client keeps using both until
  // it is deleted, so they must outlive it.
  client->SetStreamAllocator(&allocator);
  client->SetObserver(&player);
  Recorder recorder(*client, allocator, player);

  const Run runs[] = {
      {"forward, speed 1, 2 media threads", Tamrel::kForward, 1, kClipStart, kClipStart + 1000},
      {"forward, speed 4", Tamrel::kForward, 4, kClipStart, kClipStart + 2000},
      {"forward, speed 8", Tamrel::kForward, 8, kClipStart, kClipStart + 4000},
      {"backward, speed 1", Tamrel::kBackward, 1, kClipStart + 1000, kClipStart},
      {"forward, speed -2 (two times slower)", Tamrel::kForward, -2, kClipStart, kClipStart + 400},
  };
  // Raised before each run, giving 101 to 105. Player::Reset leaves the old end value in place, so
  // a distinct number per run shows that the end belongs to this one.
  uint32_t endValue = 100;
  for (const Run& run : runs) {
    client->Initialize(2);
    client->Open();
    Tamrel::MediaClient::StreamingControl control;
    control.direction = run.direction;
    control.allVideo = 1;
    control.beginTime = run.from;
    control.endTime = run.to;
    client->SetStreamingControl(control);
    client->SetSpeed(run.speed);
    if (client->Start() != Tamrel::kOk) return 1;
    const auto start = Clock::now();
    player.Reset(start);
    recorder.Play(run.from, run.to, run.direction, false, ++endValue);
    const bool ended = player.WaitEnd(std::chrono::seconds(20));
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    PrintTimeline(run.title, player.Arrivals(), wall);
    uint8_t tag;
    uint32_t value;
    // The order of the tests matters: tag and value are uninitialised until Ended fills them, and
    // the short circuit keeps value from being read before that.
    if (!ended || !player.Ended(tag, value) || value != endValue) {
      std::printf("   playback did not end as expected\n");
      ++failures;
    } else {
      std::printf("   end of playback: tag %u, end value %u\n", tag, value);
    }
    client->Stop();
  }

  // Frame by frame: ten steps forward, then ten back.
  {
    client->SetPlayMode(Tamrel::SearchMediaClient::kStep);
    Tamrel::MediaClient::StreamingControl control;
    control.videoStreams = {kCameras[0]};
    control.beginTime = kClipStart;
    control.endTime = kClipStart + 2000;
    client->SetStreamingControl(control);
    client->Start();
    client->SetStepRange(kClipStart, kClipStart + 400, kClipStart + 2000);
    const auto start = Clock::now();
    player.Reset(start);
    std::set<StreamId> one = {kCameras[0]};
    int64_t from = 0, to = 0;
    // Steps 0 to 9 go forward and 10 to 19 backward. Each is a round trip: step, stream anew if
    // asked, then wait for the picture.
    for (int i = 0; i < 20; ++i) {
      const uint8_t direction = i < 10 ? Tamrel::kForward : Tamrel::kBackward;
      client->Step(one, direction);
      if (player.TakeRestart(from, to)) {
        // The client asked to stream anew from the step position.
        std::thread([&] {
          const bool forward = direction == Tamrel::kForward;
          // Pushes at most 30 pictures per request, 1200 ms of clip, and fewer when to comes
          // first. The thread is joined before the loop goes on, so its references to locals stay
          // valid.
          for (int64_t t = from, n = 0; n < 30 && (forward ? t <= to : t >= to); t += forward ? 40 : -40, ++n) {
            // Rounds the requested time down to the frame grid, since a step position need not
            // fall on a frame: 1430 becomes 1000 + 430 / 40 * 40 = 1400.
            const int64_t aligned = kClipStart + (t - kClipStart) / 40 * 40;
            Tamrel::Stream* s = MakeSample(allocator, Tamrel::kStreamVideo, kCameras[0], aligned, direction);
            if (client->PushStream(s) != Tamrel::kOk) allocator.Release(s);
          }
        }).join();
      }
      // Waits until this step's picture is in before asking for the next, so steps and arrivals
      // stay paired. A picture that does not come within 5 seconds shows up in the count below.
      player.WaitArrivals(size_t(i + 1), std::chrono::seconds(5));
    }
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    PrintTimeline("ten steps forward, ten back (cam1)", player.Arrivals(), wall);
    if (player.Arrivals().size() != 20) ++failures;
    // The play mode outlasts this block, so it is set back for the continuous playback that
    // follows.
    client->SetPlayMode(Tamrel::SearchMediaClient::kContinuous);
  }

  // One stream with its audio and video in sync: slices of 1020 ms once one
  // second is buffered; each slice's audio first, then its paced video.
  {
    client->Initialize(1);
    // Camera 1 records its sound under its own stream id: its video and
    // audio samples share kCameras[0].
    Tamrel::MediaClient::StreamingControl control;
    control.videoStreams = {kCameras[0]};
    control.audioStreams = {kCameras[0]};
    control.beginTime = kClipStart;
    control.endTime = kClipStart + 3000;
    client->SetStreamingControl(control);
    client->SetSpeed(2);
    client->Start();
    // Adds 1 when the call fails, as the comparison yields a bool.
    failures += client->SetAvSyncStream(kCameras[0], 1) != Tamrel::kOk;
    const auto start = Clock::now();
    player.Reset(start);
    std::thread([&] {
      // Pushes 75 pictures, 1000 to 3960, and with each third one a sound sample, 25 in total.
      for (int64_t t = kClipStart; t <= kClipStart + 2960; t += 40) {
        Tamrel::Stream* v = MakeSample(allocator, Tamrel::kStreamVideo, kCameras[0], t, Tamrel::kForward);
        if (client->PushStream(v) != Tamrel::kOk) allocator.Release(v);
        if ((t - kClipStart) % 120 == 0) {
          Tamrel::Stream* a = MakeSample(allocator, Tamrel::kStreamAudio, kCameras[0], t, Tamrel::kForward);
          if (client->PushStream(a) != Tamrel::kOk) allocator.Release(a);
        }
      }
      Tamrel::Stream* end = MakeSample(allocator, Tamrel::kStreamVideo, kCameras[0], kClipStart + 3000, Tamrel::kForward);
      // This end carries no end value, unlike the one Recorder::Play sends; here only the fact
      // that playback ended is waited for.
      end->state = Tamrel::kStateEndOfStream;
      if (client->PushStream(end) != Tamrel::kOk) allocator.Release(end);
    }).join();
    player.WaitEnd(std::chrono::seconds(20));
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    PrintTimeline("cam1 with its sound in sync, speed 2", player.Arrivals(), wall);
    client->Stop();
  }

  std::printf("\nhost was asked to pause %d times\n", player.Pauses());
  // Must come before the count below, because the client may hold records until it is destroyed,
  // and before allocator and player go out of scope.
  delete client;
  std::printf("records outstanding after the client is gone: %ld\n", allocator.Outstanding());
  if (allocator.Outstanding() != 0) ++failures;
  std::printf("%s\n", failures == 0 ? "demo finished" : "demo finished with unexpected results");
  return failures == 0 ? 0 : 1;
}
