// 1080p H.264 decoded through the search client (the FFmpeg plug-in loaded
// from the build tree, no pacing, raw I420 pictures delivered to a counting
// host) against decoding the very same samples with libavcodec directly,
// with the plug-in's thread settings, in the same run:
//   forward   the client in continuous play, pushed by a host thread that
//             honours pause and resume; libavcodec decoding in order and
//             draining at the end.
//   backward  the client in step mode, one Step per picture, the host
//             pushing each group of pictures newest first (in decoding
//             order) and its key frame last; libavcodec decoding each group
//             once from its key frame, draining it, keeping every picture
//             and handing them out newest first.
//
// Clips, made at start with the ffmpeg program (libx264, preset veryfast,
// 25 pictures a second, no scene cuts) in a temporary directory and read
// into memory once, so no benchmark reads files:
//   Gop25           4 s, a key frame every 25, no reordered pictures
//   BFrames/Gop25   4 s, a key frame every 25, up to 3 B-frames
//   BFrames/Gop250  10 s, one group of 250, up to 3 B-frames
// Each sample carries its decoding time in the header and its display time
// in a display time record, as a host of reordered pictures must.
//
// Memory, for the clips with B-frames:
//   Budget  the host's allocator gives every record asked for, the host
//           gives each picture back as OnVideo returns: backward play keeps
//           pictures within the library's default per-stream budget.
//   Pool4   the host's allocator holds 4 decoded pictures in all and refuses
//           a picture-size record while 4 are out; the host keeps the
//           picture it was shown last, as a display would, and gives it
//           back when the next one comes, so the library has 3 at most.
//
// Counters of each client run (means over the runs):
//   pictures        pictures delivered
//   expected        pictures the clip holds (its samples)
//   missing         display times of the clip never delivered
//   disorder        pictures delivered out of display order (forward: not
//                   later than the one before; backward: not earlier)
//   calls_per_pic   picture-size records the library took from the
//                   allocator (one per decoder call, drains included) per
//                   picture delivered
//   refused         picture-size records the allocator refused (Pool4)
//   x_libavcodec    wall time over libavcodec alone doing the same
//                   direction on the same samples, pictures copied
//   bwd_over_fwd    backward only: wall time over forward's, same clip and
//                   memory
//   x_lavc_best     forward only: wall time over libavcodec alone with
//                   frame threads (Forward/LibavcodecFrameThreads: the
//                   faster of libavcodec's own thread count and one per
//                   core), pictures copied the same way
// A run that does not deliver every picture of the clip, or stalls, is
// reported on the standard error as a defect, with its numbers.
//
// Streams16: the BFrames/Gop25 clip pushed as 16 streams, interleaved in
// decoding order by one host thread, into a client with 1, 4, 8 or 15
// media threads (pacing off), against the floor of 16 libavcodec decoders
// of one thread each pinned to as many threads (stream n on thread
// n % threads, each thread decoding its streams interleaved and copying
// every picture). Timed until every stream has shown all but its last 20
// pictures, which a decoder may hold until an end of stream the client is
// not given. Beside it a second floor, the pool: the same 16 decoders of
// one thread each, copying every picture the same way, taken by as many
// worker threads from one shared pool (a worker takes the least advanced
// decoder that has a sample left and that no other worker is decoding,
// decodes one sample and puts it back), which is what the machine gives
// when no stream is tied to a thread. Each repetition runs the client and
// both floors one after the other, in an order that turns. Counters:
// x_floor (client wall time over the pinned floor's, same repetition),
// x_pool (the same over the pool's), client_fps, pinned_fps and pool_fps
// (pictures a second over all streams), client_x1, pinned_x1 and pool_x1
// (over the same at one thread); aggregates with the smallest and largest;
// a table at the end.
//
// OneStream: each clip forward, in every repetition libavcodec with frame
// threads (its own count and one per core), the plug-in alone and the
// client, the client once with a new host pool and once with the host's
// pool kept across runs (as the floors keep their picture buffers), in an
// order that turns. Counters: x_best (client, new pool, over the faster
// libavcodec, same repetition), x_best_kept (the same with the kept pool),
// plugin_x_best (the plug-in alone over the same), x_plugin (client, new
// pool, over the plug-in alone: what the library adds), cores_x_own
// (libavcodec one thread per core over its own count).
//
// BackwardOverForward: each clip forward in continuous play and backward in
// step play (Budget), in every repetition, in an order that turns; backward
// twice: the host's thread stepping once each picture has come (as the
// Backward/SearchClientSteps runs do), and the host stepping from OnVideo.
// Both with a new host pool for each run, as the other client runs have;
// and forward and backward once more with the host's pool kept across the
// runs (its blocks already touched, as a player's pool is after its first
// clip; the libavcodec floors keep their buffers in the same way).
// Counters: bwd_over_fwd and bwd_cb_over_fwd (each backward wall time over
// forward's, same repetition), bwd_kept_over_fwd_kept (the same with the
// kept pool), fwd_fps.
#include <benchmark/benchmark.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Codec.h"
#include "CodecTypes.h"
#include "PausingHost.h"
#include "PixelFormat.h"
#include "PluginLoader.h"
#include "PluginModule.h"
#include "ResultCodes.h"
#include "SearchMediaClient.h"
#include "VideoDecoder.h"

namespace {

using namespace Tamrel;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// A step or the end that takes longer than this has stalled.
constexpr auto kStall = std::chrono::seconds(60);

struct ClipRecipe {
  const char* name;
  int seconds;
  int gop;
  int bframes;
};
constexpr std::array<ClipRecipe, 3> kClips = {{
    {"Gop25", 4, 25, 0},
    {"BFrames/Gop25", 4, 25, 3},
    {"BFrames/Gop250", 10, 250, 3},
}};
constexpr int kNoBFrames = 0;
constexpr int kBFramesGop25 = 1;
constexpr int kBFramesGop250 = 2;

struct Sample {
  int64_t time = 0;   // decoding time, ms
  int64_t shown = 0;  // display time, ms
  bool key = false;
  std::vector<uint8_t> bytes;
};

struct Clip {
  std::vector<Sample> samples;                     // in decoding order
  std::vector<std::pair<size_t, size_t>> groups;   // [first, last] sample of each group of pictures
  std::vector<int64_t> shownTimes;                 // every display time, ascending
  StreamId id;
  std::string error;
};

// Records from the heap, kept for reuse by capacity, so that the host side
// costs next to nothing. Each block starts with its capacity and whether it
// is a picture-size record. Counts the picture-size records it gives (one
// per decoder call: the library takes the record before it calls the
// decoder) and, with a limit, refuses one while that many are out.
// Thread-safe.
class PoolAllocator : public StreamAllocator {
 public:
  PoolAllocator() = default;
  PoolAllocator(uint64_t pictureRecordSize, uint64_t pictureLimit)
      : pictureSize(pictureRecordSize), limit(pictureLimit) {}
  ~PoolAllocator() {
    for (auto& [capacity, blocks] : free)
      for (uint8_t* block : blocks) std::free(block);
  }
  Stream* Allocate(const uint64_t& size) override {
    const bool picture = size >= pictureSize;
    uint8_t* block = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (picture) {
        if (limit != 0 && picturesOut >= limit) {
          ++refused;
          return nullptr;
        }
        ++picturesOut;
        ++pictureAllocations;
      }
      // A free block that is large enough without wasting much.
      auto it = free.lower_bound(size);
      if (it != free.end() && it->first <= size + size / 4 + 4096 && !it->second.empty()) {
        block = it->second.back();
        it->second.pop_back();
      }
    }
    if (block == nullptr) {
      block = static_cast<uint8_t*>(std::malloc(size_t(size) + kHead));
      if (block == nullptr) {
        if (picture) {
          std::lock_guard<std::mutex> hold(mutex);
          --picturesOut;
          --pictureAllocations;
        }
        return nullptr;
      }
      std::memcpy(block, &size, sizeof size);
    }
    block[8] = picture ? 1 : 0;
    return reinterpret_cast<Stream*>(block + kHead);
  }
  void Release(Stream* s) override {
    uint8_t* block = reinterpret_cast<uint8_t*>(s) - kHead;
    uint64_t capacity;
    std::memcpy(&capacity, block, sizeof capacity);
    std::lock_guard<std::mutex> hold(mutex);
    if (block[8] != 0) --picturesOut;
    free[capacity].push_back(block);
  }
  uint64_t PictureAllocations() {
    std::lock_guard<std::mutex> hold(mutex);
    return pictureAllocations;
  }
  uint64_t Refused() {
    std::lock_guard<std::mutex> hold(mutex);
    return refused;
  }
  uint64_t PicturesOut() {
    std::lock_guard<std::mutex> hold(mutex);
    return picturesOut;
  }

 private:
  static constexpr size_t kHead = 16;  // keeps records 16-byte aligned
  const uint64_t pictureSize = UINT64_MAX;
  const uint64_t limit = 0;
  std::mutex mutex;
  std::map<uint64_t, std::vector<uint8_t*>> free;
  uint64_t picturesOut = 0;
  uint64_t pictureAllocations = 0;
  uint64_t refused = 0;
};

uint64_t PictureRecordSize() { return uint64_t(kStreamHeaderLength) + GetPictureSize(kPixelFormatI420, kWidth, kHeight); }

int64_t Milliseconds(int64_t stamp, AVRational base) { return av_rescale_q(stamp, base, AVRational{1, 1000}); }

// The clip of that recipe, made with the ffmpeg program as MPEG-TS (H.264 in
// Annex B with its parameter sets in every key frame, and both time stamps
// of every packet) and read with libavformat.
Clip MakeClip(const ClipRecipe& recipe) {
  Clip clip;
  char dir[] = "/tmp/tamrel-decode-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    clip.error = "no temporary directory";
    return clip;
  }
  const std::string path = std::string(dir) + "/clip.ts";
  const std::string command = std::string("'" TAMREL_FFMPEG_PROGRAM "' -nostdin -y -v error -f lavfi -i testsrc2=size=") +
                              std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=25 -t " +
                              std::to_string(recipe.seconds) + " -c:v libx264 -preset veryfast -g " +
                              std::to_string(recipe.gop) + " -bf " + std::to_string(recipe.bframes) +
                              " -x264-params scenecut=0 -pix_fmt yuv420p -f mpegts '" + path + "'";
  const int made = std::system(command.c_str());
  auto cleanUp = [&] {
    std::remove(path.c_str());
    ::rmdir(dir);
  };
  if (made != 0) {
    clip.error = "ffmpeg could not make the clip";
    cleanUp();
    return clip;
  }
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(format, nullptr) < 0) {
    clip.error = "cannot read the clip";
    if (format != nullptr) avformat_close_input(&format);
    cleanUp();
    return clip;
  }
  const int track = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  Guid source;
  source.bytes[0] = 0x7a;  // any value: the benchmark's one source
  clip.id = StreamId(source, 1);
  AVPacket* packet = av_packet_alloc();
  bool stamped = true;
  while (track >= 0 && av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == track && packet->size > 0) {
      if (packet->dts == AV_NOPTS_VALUE || packet->pts == AV_NOPTS_VALUE) stamped = false;
      const AVRational base = format->streams[track]->time_base;
      Sample sample;
      sample.time = Milliseconds(packet->dts, base);
      sample.shown = Milliseconds(packet->pts, base);
      sample.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      sample.bytes.assign(packet->data, packet->data + packet->size);
      if (sample.key) clip.groups.push_back({clip.samples.size(), clip.samples.size()});
      else if (!clip.groups.empty()) clip.groups.back().second = clip.samples.size();
      clip.samples.push_back(std::move(sample));
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  cleanUp();
  if (clip.samples.empty() || clip.groups.empty() || clip.groups.front().first != 0) {
    clip.error = "the clip has no pictures, or does not start with a key frame";
    return clip;
  }
  if (!stamped) {
    clip.error = "the clip has packets without time stamps";
    return clip;
  }
  for (size_t i = 0; i < clip.samples.size(); ++i) {
    if (clip.samples[i].time <= 0 || (i > 0 && clip.samples[i].time <= clip.samples[i - 1].time)) {
      clip.error = "the clip's decoding times are not positive and rising";
      return clip;
    }
    clip.shownTimes.push_back(clip.samples[i].shown);
  }
  std::sort(clip.shownTimes.begin(), clip.shownTimes.end());
  if (std::adjacent_find(clip.shownTimes.begin(), clip.shownTimes.end()) != clip.shownTimes.end())
    clip.error = "two pictures of the clip have the same display time";
  return clip;
}

const Clip& TheClip(int index) {
  static std::map<int, Clip> clips;
  static std::mutex mutex;
  std::lock_guard<std::mutex> hold(mutex);
  auto it = clips.find(index);
  if (it == clips.end()) it = clips.emplace(index, MakeClip(kClips[size_t(index)])).first;
  return it->second;
}

// A sample's record, with its display time record.
Stream* MakeRecord(StreamAllocator& allocator, const Clip& clip, const Sample& sample, uint8_t direction) {
  const uint32_t extensionLength = kExtensionBlockHead + kExtensionDisplayTimeLength;
  Stream* s = allocator.Allocate(kStreamHeaderLength + sample.bytes.size() + extensionLength);
  if (s == nullptr) return nullptr;
  std::memset(static_cast<void*>(s), 0, kStreamHeaderLength);
  s->headerLength = kStreamHeaderLength;
  s->type = kStreamVideo;
  s->direction = direction;
  s->encoded = 1;
  s->desc.videoEnc.video.width = kWidth;
  s->desc.videoEnc.video.height = kHeight;
  s->desc.videoEnc.codecType = kCodecTypeH264;
  s->desc.videoEnc.frameType = sample.key ? kKeyFrame : 1;
  s->streamId = clip.id;
  s->time = sample.time;
  s->payloadLength = uint32_t(sample.bytes.size());
  s->extensionLength = extensionLength;
  std::memcpy(s->Payload(), sample.bytes.data(), sample.bytes.size());
  uint8_t* e = s->Extensions();
  std::memset(e, 0, kExtensionBlockHead);
  e[0] = 1;  // one record
  uint8_t* r = e + kExtensionBlockHead;
  r[0] = uint8_t(kExtensionDisplayTime);
  r[1] = uint8_t(kExtensionDisplayTime >> 8);
  for (int i = 0; i < 4; ++i) r[2 + i] = uint8_t(kExtensionDisplayTimeLength >> (8 * i));
  for (int i = 0; i < 8; ++i) r[6 + i] = uint8_t(uint64_t(sample.shown) >> (8 * i));
  return s;
}

Stream* MakeEnd(StreamAllocator& allocator, const Clip& clip, int64_t time, uint8_t direction) {
  Stream* s = allocator.Allocate(kStreamHeaderLength);
  if (s == nullptr) return nullptr;
  std::memset(static_cast<void*>(s), 0, kStreamHeaderLength);
  s->headerLength = kStreamHeaderLength;
  s->type = kStreamVideo;
  s->direction = direction;
  s->state = kStateEndOfStream;
  s->streamId = clip.id;
  s->time = time;
  return s;
}

// Counts pictures and notes their times, honours pause and resume, and
// streams on request. With holdOne it keeps the picture shown last, as a
// display would, and gives it back when the next one comes.
class CountingHost : public PausingHost {
 public:
  CountingHost(StreamAllocator& a, bool keepLast) : allocator(a), holdOne(keepLast) {}
  ~CountingHost() {
    if (held != nullptr) allocator.Release(held);
  }
  // Backward step play driven from the callback: each picture's OnVideo
  // asks for the next, as a host that plays a clip backward as fast as it
  // decodes would, with no thread of its own between the pictures.
  void StepFromCallback(const StreamId& id) { stepId = id; }

  int OnVideo(SearchMediaClient* client, Stream* frame) override {
    Stream* previous = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex);
      ++frames;
      times.push_back(frame->time);
      if (holdOne) {
        previous = held;
        held = frame;
      }
      // Only a waiter whose count has come is woken: a wake-up for every
      // picture would cost the media thread that delivers it a system call,
      // and at times its core, for a waiter with nothing to do yet.
      if (frames > wakeBeyond) changed.notify_all();
    }
    if (previous != nullptr) allocator.Release(previous);
    if (!stepId.IsNull()) client->Step({stepId}, kBackward);
    return holdOne ? 1 : 0;
  }
  void OnPlaybackEnd(SearchMediaClient*, const uint8_t&, uint32_t) override {
    std::lock_guard<std::mutex> hold(mutex);
    ended = true;
    changed.notify_all();
  }
  void OnStartStreaming(SearchMediaClient*, const int64_t&, const int64_t&) override {
    std::lock_guard<std::mutex> hold(mutex);
    streamRequested = true;
    paused = false;
    changed.notify_all();
  }

  // A record the allocator refused (null) is not pushed: the run then
  // misses its picture, which the defect check reports.
  void Push(SearchMediaClient& client, Stream* s) {
    if (s == nullptr) return;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return !paused || abandoned; });
        if (abandoned) {
          allocator.Release(s);
          return;
        }
      }
      const int r = client.PushStream(s);
      if (r == kOk) return;
      if (r != kErrQueueFull) {
        allocator.Release(s);
        std::lock_guard<std::mutex> hold(mutex);
        ++refusedPushes;
        return;
      }
    }
  }
  // Lets a pusher that waits for a resume go: the run is given up.
  void Abandon() {
    std::lock_guard<std::mutex> hold(mutex);
    abandoned = true;
    changed.notify_all();
  }
  void WaitStreamRequest() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return streamRequested || abandoned; });
  }
  // Waits for more than n frames, or the end; false when neither came in
  // time.
  bool WaitBeyond(uint64_t n, uint64_t& now) {
    std::unique_lock<std::mutex> hold(mutex);
    wakeBeyond = n;
    const bool came = changed.wait_for(hold, kStall, [&] { return frames > n || ended; });
    wakeBeyond = UINT64_MAX;
    now = frames;
    return came;
  }
  bool WaitEnd() {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, kStall, [&] { return ended; });
  }
  uint64_t Frames() {
    std::lock_guard<std::mutex> hold(mutex);
    return frames;
  }
  std::vector<int64_t> Times() {
    std::lock_guard<std::mutex> hold(mutex);
    return times;
  }
  uint64_t RefusedPushes() {
    std::lock_guard<std::mutex> hold(mutex);
    return refusedPushes;
  }

 private:
  StreamAllocator& allocator;
  const bool holdOne;
  uint64_t frames = 0;
  // The count WaitBeyond waits to pass: OnVideo wakes it only then.
  uint64_t wakeBeyond = UINT64_MAX;
  StreamId stepId;  // set before the first Step, read on the media thread after it
  std::vector<int64_t> times;
  Stream* held = nullptr;
  bool ended = false;
  bool streamRequested = false;
  bool abandoned = false;
  uint64_t refusedPushes = 0;
};

// A started client decoding through the plug-in into I420 pictures, with
// threads media threads; continuous play runs with pacing off.
SearchMediaClient* StartClient(PoolAllocator& allocator, SearchMediaClientObserver& host, uint64_t threads, bool step,
                               const MediaClient::StreamingControl& control) {
  SearchMediaClient* client = nullptr;
  CreateSearchMediaClient(client);
  client->SetStreamAllocator(&allocator);
  client->SetObserver(&host);
  client->SetPluginDir(L"" TAMREL_CODEC_PLUGIN_DIR);
  client->SetOutputFormats({kPixelFormatI420});
  client->Initialize(threads);
  if (step) client->SetPlayMode(SearchMediaClient::kStep);
  client->Open();
  client->SetStreamingControl(control);
  if (!step) client->SetSpeed(0);
  client->Start();
  return client;
}

SearchMediaClient* NewClient(const Clip& clip, PoolAllocator& allocator, CountingHost& host, bool step) {
  MediaClient::StreamingControl control;
  control.direction = step ? kBackward : kForward;
  control.videoStreams = {clip.id};
  control.beginTime = step ? clip.shownTimes.back() : 1;
  control.endTime = step ? clip.shownTimes.front() : INT64_MAX / 4;
  return StartClient(allocator, host, 1, step, control);
}

// Wall time of the runs of one configuration, for the ratios between
// benchmarks of the same run (the process).
std::map<std::string, std::pair<double, uint64_t>>& Timings() {
  static std::map<std::string, std::pair<double, uint64_t>> timings;
  return timings;
}
void NoteTime(const std::string& key, double seconds, uint64_t runs) {
  auto& entry = Timings()[key];
  entry.first += seconds;
  entry.second += runs;
}
bool MeanTime(const std::string& key, double& seconds) {
  auto it = Timings().find(key);
  if (it == Timings().end() || it->second.second == 0) return false;
  seconds = it->second.first / double(it->second.second);
  return true;
}
std::string Key(const char* who, int clip, bool backward, int pool) {
  return std::string(who) + "/" + kClips[size_t(clip)].name + (backward ? "/backward/" : "/forward/") +
         std::to_string(pool);
}

// What each client benchmark measured, for the summary at the end: sums
// over its repetitions.
struct Figures {
  uint64_t repetitions = 0;
  double pictures = 0;
  double callsPerPicture = 0;
  double overLibavcodec = 0;
  double overForward = 0;  // backward only
  double overBest = 0;     // forward only: over libavcodec with frame threads
  double Mean(double sum) const { return repetitions != 0 ? sum / double(repetitions) : 0.0; }
};
std::map<std::string, Figures>& Summary() {
  static std::map<std::string, Figures> summary;
  return summary;
}

struct ClientRun {
  double seconds = 0;  // the timed part: pushing, decoding, delivering
  uint64_t pictures = 0;
  uint64_t calls = 0;  // picture-size records taken from the allocator
  uint64_t missing = 0;
  std::vector<int64_t> missingTimes;  // the first few
  uint64_t disorder = 0;
  uint64_t refusedPushes = 0;
  uint64_t refusedRecords = 0;
  uint64_t leaked = 0;  // picture records out once the client is gone
  bool stalled = false;
};

// One run of the clip through a new client: forward in continuous play, or
// backward in step mode. Creating and deleting the client is not timed.
// How backward step play asks for its pictures: the host's own thread
// steps once each picture has come, or the host steps from OnVideo.
enum class Steps { kHostThread, kInCallback };

// kept: the host's allocator kept across runs (its free blocks already
// touched), as a player keeps its pool from clip to clip; by default each
// run has a new one.
ClientRun RunClient(const Clip& clip, bool backward, int pool, benchmark::State* state,
                    Steps steps = Steps::kHostThread, PoolAllocator* kept = nullptr) {
  auto pause = [&] {
    if (state != nullptr) state->PauseTiming();
  };
  auto resume = [&] {
    if (state != nullptr) state->ResumeTiming();
  };
  ClientRun run;
  PoolAllocator own(PictureRecordSize(), uint64_t(pool));
  PoolAllocator& allocator = kept != nullptr ? *kept : own;
  {
    CountingHost host(allocator, pool != 0);
    pause();
    SearchMediaClient* client = NewClient(clip, allocator, host, backward);
    if (backward) client->SetStepRange(clip.shownTimes.front(), clip.shownTimes.back(), clip.shownTimes.back());
    const uint64_t callsBefore = allocator.PictureAllocations();
    resume();
    const Clock::time_point start = Clock::now();
    std::thread pusher;
    if (!backward) {
      pusher = std::thread([&] {
        for (const Sample& sample : clip.samples) host.Push(*client, MakeRecord(allocator, clip, sample, kForward));
        host.Push(*client, MakeEnd(allocator, clip, clip.samples.back().time, kForward));
      });
      run.stalled = !host.WaitEnd();
    } else {
      // The first Step asks for the streaming; the host then pushes group by
      // group, newest first, key frame last.
      pusher = std::thread([&] {
        host.WaitStreamRequest();
        for (size_t g = clip.groups.size(); g-- > 0;)
          for (size_t i = clip.groups[g].second + 1; i-- > clip.groups[g].first;)
            host.Push(*client, MakeRecord(allocator, clip, clip.samples[i], kBackward));
        host.Push(*client, MakeEnd(allocator, clip, clip.samples.front().time, kBackward));
      });
      uint64_t seen = 0;
      if (steps == Steps::kInCallback) {
        host.StepFromCallback(clip.id);
        client->Step({clip.id}, kBackward);
        run.stalled = !host.WaitEnd();
      }
      while (steps == Steps::kHostThread) {
        client->Step({clip.id}, kBackward);
        uint64_t now = 0;
        if (!host.WaitBeyond(seen, now)) {
          run.stalled = true;
          break;
        }
        if (now == seen) break;  // the end
        seen = now;
      }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pause();
    if (run.stalled) {
      host.Abandon();
      client->Stop();
    }
    pusher.join();
    run.calls = allocator.PictureAllocations() - callsBefore;
    run.refusedRecords = allocator.Refused();
    run.refusedPushes = host.RefusedPushes();
    delete client;
    const std::vector<int64_t> times = host.Times();
    run.pictures = times.size();
    for (size_t i = 1; i < times.size(); ++i)
      if (backward ? times[i] >= times[i - 1] : times[i] <= times[i - 1]) ++run.disorder;
    const std::set<int64_t> delivered(times.begin(), times.end());
    for (int64_t t : clip.shownTimes) {
      if (delivered.count(t) != 0) continue;
      ++run.missing;
      if (run.missingTimes.size() < 8) run.missingTimes.push_back(t);
    }
  }
  run.leaked = allocator.PicturesOut();
  resume();
  return run;
}

// libavcodec, by default with the plug-in's own settings (slice threads,
// min(cores, 4)); otherwise with the thread type and count given (count 0:
// libavcodec chooses).
class DirectDecoder {
 public:
  DirectDecoder() : DirectDecoder(FF_THREAD_SLICE, std::clamp(int(std::thread::hardware_concurrency()), 1, 4)) {}
  DirectDecoder(int threadType, int threadCount) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context = avcodec_alloc_context3(codec);
    context->thread_count = threadCount;
    context->thread_type = threadType;
    avcodec_open2(context, codec, nullptr);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
  }
  ~DirectDecoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
  // Decodes one sample; calls take(frame) for each picture that comes out.
  template <typename Take>
  void Decode(const Sample& sample, Take take) {
    av_new_packet(packet, int(sample.bytes.size()));
    std::memcpy(packet->data, sample.bytes.data(), sample.bytes.size());
    if (sample.key) packet->flags |= AV_PKT_FLAG_KEY;
    avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    while (avcodec_receive_frame(context, frame) == 0) {
      take(frame);
      av_frame_unref(frame);
    }
  }
  template <typename Take>
  void Drain(Take take) {
    avcodec_send_packet(context, nullptr);
    while (avcodec_receive_frame(context, frame) == 0) {
      take(frame);
      av_frame_unref(frame);
    }
    avcodec_flush_buffers(context);
  }

 private:
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

void Pack(const AVFrame* f, std::vector<uint8_t>& out) {
  out.resize(size_t(GetPictureSize(kPixelFormatI420, f->width, f->height)));
  av_image_copy_to_buffer(out.data(), int(out.size()), f->data, f->linesize, AVPixelFormat(f->format), f->width,
                          f->height, 1);
}

// libavcodec alone, forward: every sample in order, drained at the end.
// Returns the pictures it gave.
uint64_t LibavcodecForwardRun(const Clip& clip, bool copy, std::vector<uint8_t>& picture,
                              DirectDecoder&& decoder = DirectDecoder()) {
  uint64_t frames = 0;
  auto take = [&](const AVFrame* f) {
    if (copy) Pack(f, picture);
    ++frames;
  };
  for (const Sample& sample : clip.samples) decoder.Decode(sample, take);
  decoder.Drain(take);
  return frames;
}

// libavcodec alone, backward: each group, newest first, decoded once from
// its key frame and drained, every picture kept (packed, or referenced
// without a copy) and handed out newest first.
uint64_t LibavcodecBackwardRun(const Clip& clip, bool copy, std::deque<std::vector<uint8_t>>& kept) {
  DirectDecoder decoder;
  uint64_t frames = 0;
  std::vector<AVFrame*> refs;
  for (size_t g = clip.groups.size(); g-- > 0;) {
    size_t n = 0;
    auto take = [&](const AVFrame* f) {
      if (copy) {
        if (kept.size() <= n) kept.emplace_back();
        Pack(f, kept[n]);
      } else {
        refs.push_back(av_frame_clone(f));
      }
      ++n;
    };
    for (size_t i = clip.groups[g].first; i <= clip.groups[g].second; ++i) decoder.Decode(clip.samples[i], take);
    decoder.Drain(take);
    for (size_t k = n; k-- > 0;) {
      if (copy) benchmark::DoNotOptimize(kept[k].data());
      ++frames;
    }
    for (AVFrame* f : refs) av_frame_free(&f);
    refs.clear();
  }
  return frames;
}

// libavcodec alone copying pictures, the peer of the client: the mean time
// its benchmark measured in this run, or measured now (two runs) when that
// benchmark did not run.
double LibavcodecSeconds(int clipIndex, bool backward) {
  const std::string key = Key("libavcodec", clipIndex, backward, 0);
  double seconds = 0;
  if (MeanTime(key, seconds)) return seconds;
  const Clip& clip = TheClip(clipIndex);
  std::vector<uint8_t> picture;
  std::deque<std::vector<uint8_t>> kept;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 2; ++i) {
    if (backward) LibavcodecBackwardRun(clip, true, kept);
    else LibavcodecForwardRun(clip, true, picture);
  }
  NoteTime(key, std::chrono::duration<double>(Clock::now() - start).count(), 2);
  MeanTime(key, seconds);
  return seconds;
}

// libavcodec alone forward with frame threads, libavcodec choosing their
// number (0) and one per core: the mean of the faster, per clip.
std::map<int, double>& BestSeconds() {
  static std::map<int, double> best;
  return best;
}

void Client(benchmark::State& state, const std::string& name, int clipIndex, bool backward, int pool) {
  const Clip& clip = TheClip(clipIndex);
  if (!clip.error.empty()) {
    state.SkipWithError(clip.error.c_str());
    return;
  }
  ClientRun total;
  uint64_t runs = 0;
  for (auto _ : state) {
    const ClientRun run = RunClient(clip, backward, pool, &state);
    total.seconds += run.seconds;
    total.pictures += run.pictures;
    total.calls += run.calls;
    total.missing += run.missing;
    if (total.missingTimes.empty()) total.missingTimes = run.missingTimes;
    total.disorder += run.disorder;
    total.refusedPushes += run.refusedPushes;
    total.refusedRecords += run.refusedRecords;
    total.leaked += run.leaked;
    total.stalled = total.stalled || run.stalled;
    ++runs;
  }
  if (runs == 0) return;
  NoteTime(Key("client", clipIndex, backward, pool), total.seconds, runs);
  const double n = double(runs);
  const double mean = total.seconds / n;
  state.counters["pictures"] = double(total.pictures) / n;
  state.counters["expected"] = double(clip.samples.size());
  state.counters["missing"] = double(total.missing) / n;
  state.counters["disorder"] = double(total.disorder) / n;
  state.counters["calls_per_pic"] = total.pictures != 0 ? double(total.calls) / double(total.pictures) : 0.0;
  state.counters["refused"] = double(total.refusedRecords) / n;
  state.counters["x_libavcodec"] = mean / LibavcodecSeconds(clipIndex, backward);
  if (!backward && BestSeconds().count(clipIndex) != 0) state.counters["x_lavc_best"] = mean / BestSeconds()[clipIndex];
  if (backward) {
    double forward = 0;
    if (!MeanTime(Key("client", clipIndex, false, pool), forward)) {
      const ClientRun run = RunClient(clip, false, pool, nullptr);
      NoteTime(Key("client", clipIndex, false, pool), run.seconds, 1);
      forward = run.seconds;
    }
    state.counters["bwd_over_fwd"] = mean / forward;
  }
  state.counters["fps"] = benchmark::Counter(double(total.pictures), benchmark::Counter::kIsRate);
  Figures& figures = Summary()[Key("client", clipIndex, backward, pool)];
  ++figures.repetitions;
  figures.pictures += state.counters["pictures"];
  figures.callsPerPicture += state.counters["calls_per_pic"];
  figures.overLibavcodec += state.counters["x_libavcodec"];
  if (backward) figures.overForward += state.counters["bwd_over_fwd"];
  else if (state.counters.count("x_lavc_best") != 0) figures.overBest += state.counters["x_lavc_best"];

  const uint64_t expected = uint64_t(clip.samples.size()) * runs;
  if (total.pictures != expected || total.missing != 0 || total.disorder != 0 || total.stalled ||
      total.refusedPushes != 0 || total.leaked != 0) {
    std::string where;
    for (int64_t t : total.missingTimes) where += " " + std::to_string(t);
    if (!where.empty())
      where = "; missing in the first run that lost any (the clip is shown from " +
              std::to_string(clip.shownTimes.front()) + " to " + std::to_string(clip.shownTimes.back()) +
              " ms):" + where;
    std::fprintf(stderr,
                 "DEFECT %s: %llu of %llu pictures delivered over %llu runs, %llu display times missing, %llu out "
                 "of order, %llu samples refused by PushStream, %llu picture records still out after the "
                 "client was deleted%s%s\n",
                 name.c_str(), static_cast<unsigned long long>(total.pictures),
                 static_cast<unsigned long long>(expected), static_cast<unsigned long long>(runs),
                 static_cast<unsigned long long>(total.missing), static_cast<unsigned long long>(total.disorder),
                 static_cast<unsigned long long>(total.refusedPushes), static_cast<unsigned long long>(total.leaked),
                 total.stalled ? ", and a run stalled" : "", where.c_str());
  }
}

void Libavcodec(benchmark::State& state, int clipIndex, bool backward, bool copy) {
  const Clip& clip = TheClip(clipIndex);
  if (!clip.error.empty()) {
    state.SkipWithError(clip.error.c_str());
    return;
  }
  uint64_t frames = 0;
  uint64_t runs = 0;
  double seconds = 0;
  std::vector<uint8_t> picture;
  std::deque<std::vector<uint8_t>> kept;  // a group's pictures, packed
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    frames += backward ? LibavcodecBackwardRun(clip, copy, kept) : LibavcodecForwardRun(clip, copy, picture);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ++runs;
  }
  if (runs == 0) return;
  if (copy) NoteTime(Key("libavcodec", clipIndex, backward, 0), seconds, runs);
  state.counters["pictures"] = double(frames) / double(runs);
  state.counters["expected"] = double(clip.samples.size());
  if (backward && copy) {
    double forward = 0;
    if (MeanTime(Key("libavcodec", clipIndex, false, 0), forward))
      state.counters["bwd_over_fwd"] = seconds / double(runs) / forward;
  }
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------------------
// One stream against libavcodec's best threaded decoding, and 16 streams on
// 1 to 15 media threads against 16 pinned decoders.

void LibavcodecBest(benchmark::State& state, int clipIndex) {
  const Clip& clip = TheClip(clipIndex);
  if (!clip.error.empty()) {
    state.SkipWithError(clip.error.c_str());
    return;
  }
  const int counts[2] = {0, int(std::thread::hardware_concurrency())};
  double seconds[2] = {0, 0};
  uint64_t runs = 0, frames = 0;
  std::vector<uint8_t> picture;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const Clock::time_point start = Clock::now();
      frames += LibavcodecForwardRun(clip, true, picture, DirectDecoder(FF_THREAD_FRAME, counts[k]));
      seconds[k] += std::chrono::duration<double>(Clock::now() - start).count();
    }
    ++runs;
  }
  if (runs == 0) return;
  const double n = double(runs);
  state.counters["fps_auto"] = double(clip.samples.size()) / (seconds[0] / n);
  state.counters["fps_cores"] = double(clip.samples.size()) / (seconds[1] / n);
  state.counters["pictures"] = double(frames) / (2 * n);
  // Over every repetition so far: the faster setting's mean.
  NoteTime(Key("frame-threads-auto", clipIndex, false, 0), seconds[0], runs);
  NoteTime(Key("frame-threads-cores", clipIndex, false, 0), seconds[1], runs);
  double autoMean = 0, coresMean = 0;
  MeanTime(Key("frame-threads-auto", clipIndex, false, 0), autoMean);
  MeanTime(Key("frame-threads-cores", clipIndex, false, 0), coresMean);
  BestSeconds()[clipIndex] = std::min(autoMean, coresMean);
}

// One stream, the gap taken apart: in every repetition, in an order that
// turns with the repetition, libavcodec with frame threads (its own count
// and one per core), the plug-in driven alone the way the codec manager
// drives it (one sample in, at most one picture out into a record of its
// own, frame threads one per core, drained at the end), and the client.
// Each ratio is of the same repetition, so that the load other programs put
// on the machine weighs on both sides alike.
class PluginAlone {
 public:
  PluginAlone() {
    loader.SetDir(L"" TAMREL_CODEC_PLUGIN_DIR, L"");
    if (loader.LoadFromTypeId(kCodecPluginTypeId) != 0) return;
    plugin = loader.NewPlugin(kFfmpegH264DecoderClassId);
    Codec* codec = plugin != nullptr ? plugin->AsCodec() : nullptr;
    decoder = codec != nullptr ? codec->AsVideoDecoder() : nullptr;
  }
  ~PluginAlone() {
    if (plugin != nullptr) {
      plugin->Shutdown();
      delete plugin;
    }
  }
  // Decodes the clip forward with that many frame threads; the pictures it
  // gave, or -1 when the plug-in is missing or refused a sample.
  int64_t Run(const Clip& clip, int threads) {
    if (decoder == nullptr) return -1;
    if (decoder->SetOption(kOptionPictureIdentity, "1") != kOk || decoder->SetOption("thread_type", "frame") != kOk ||
        decoder->SetOption("threads", std::to_string(threads).c_str()) != kOk)
      return -1;
    const int32_t size[2] = {kWidth, kHeight};
    const uint32_t capacity = uint32_t(GetPictureSize(kPixelFormatI420, kWidth, kHeight));
    int64_t pictures = 0;
    size_t next = 0;
    auto decode = [&](const uint8_t* bytes, uint32_t length, uint64_t identity, uint16_t frameType) {
      // Records taken in turn, as the host's allocator gives back the ones
      // released before.
      uint8_t* record = records[next++ % records.size()].data();
      uint32_t written = 0;
      uint64_t shown = 0;
      const int r = decoder->DecodePicture(bytes, length, identity, size, frameType, record, capacity, &written,
                                           kPixelFormatI420, &shown);
      if (r == kOk) {
        benchmark::DoNotOptimize(record);
        ++pictures;
      }
      return r;
    };
    for (const Sample& sample : clip.samples) {
      const int r = decode(sample.bytes.data(), uint32_t(sample.bytes.size()), uint64_t(sample.shown),
                           sample.key ? kKeyFrame : 1);
      if (r != kOk && r != kErrNoOutput) return -1;
    }
    while (decode(nullptr, 0, 0, 0) == kOk) {
    }
    return pictures;
  }
  // Closes the decoder, so that the next run opens it afresh as a new
  // stream does.
  void Close() {
    if (decoder != nullptr) decoder->Shutdown();
  }

 private:
  PluginLoader loader;
  Plugin* plugin = nullptr;
  VideoDecoder* decoder = nullptr;
  std::array<std::vector<uint8_t>, 4> records{
      std::vector<uint8_t>(size_t(GetPictureSize(kPixelFormatI420, kWidth, kHeight))),
      std::vector<uint8_t>(size_t(GetPictureSize(kPixelFormatI420, kWidth, kHeight))),
      std::vector<uint8_t>(size_t(GetPictureSize(kPixelFormatI420, kWidth, kHeight))),
      std::vector<uint8_t>(size_t(GetPictureSize(kPixelFormatI420, kWidth, kHeight)))};
};

template <typename Run>
double Timed(Run run) {
  const Clock::time_point start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void OneStream(benchmark::State& state, int clipIndex) {
  const Clip& clip = TheClip(clipIndex);
  if (!clip.error.empty()) {
    state.SkipWithError(clip.error.c_str());
    return;
  }
  const int cores = int(std::thread::hardware_concurrency());
  std::vector<uint8_t> picture;
  PluginAlone alone;
  static int turn = 0;  // the order turns over the repetitions
  double best = 0, pluginSeconds = 0, client = 0, clientKept = 0, own = 0, perCore = 0;
  bool defect = false;
  // The host's pool kept across runs, filled once untimed: the floors keep
  // their picture buffers from run to run, and so does a player's pool
  // after its first clip.
  PoolAllocator warm(PictureRecordSize(), 0);
  defect = RunClient(clip, false, 0, nullptr, Steps::kHostThread, &warm).pictures != clip.samples.size();
  for (auto _ : state) {
    double lavcOwn = 0, lavcCores = 0, plugin = 0, viaClient = 0, viaClientKept = 0;
    for (int k = 0; k < 5; ++k) {
      switch ((k + turn) % 5) {
        case 0:
          lavcOwn = Timed([&] { LibavcodecForwardRun(clip, true, picture, DirectDecoder(FF_THREAD_FRAME, 0)); });
          break;
        case 1:
          lavcCores = Timed([&] { LibavcodecForwardRun(clip, true, picture, DirectDecoder(FF_THREAD_FRAME, cores)); });
          break;
        case 2: {
          int64_t pictures = 0;
          plugin = Timed([&] { pictures = alone.Run(clip, cores); });
          alone.Close();
          defect = defect || pictures != int64_t(clip.samples.size());
          break;
        }
        default: {
          const bool kept = (k + turn) % 5 == 4;
          state.PauseTiming();
          const ClientRun run = RunClient(clip, false, 0, nullptr, Steps::kHostThread, kept ? &warm : nullptr);
          state.ResumeTiming();
          (kept ? viaClientKept : viaClient) = run.seconds;
          defect = defect || run.pictures != clip.samples.size() || run.stalled || run.leaked != 0;
          break;
        }
      }
    }
    ++turn;
    best = std::min(lavcOwn, lavcCores);
    pluginSeconds = plugin;
    client = viaClient;
    clientKept = viaClientKept;
    own = lavcOwn;
    perCore = lavcCores;
  }
  if (defect) {
    state.SkipWithError("a run did not deliver every picture of the clip");
    return;
  }
  state.counters["x_best"] = client / best;
  state.counters["x_best_kept"] = clientKept / best;
  state.counters["plugin_x_best"] = pluginSeconds / best;
  state.counters["x_plugin"] = client / pluginSeconds;
  state.counters["cores_x_own"] = perCore / own;
  state.counters["client_fps"] = double(clip.samples.size()) / client;
}

// Backward step play over forward continuous play of the same clip, the
// host's allocator giving every record (Budget), all five runs in every
// repetition in an order that turns, so that each ratio compares runs made
// moments apart: forward; backward with the host's thread stepping once
// each picture has come; backward with the host stepping from OnVideo; and
// forward and backward again with the host's pool kept across runs.
void BackwardOverForward(benchmark::State& state, int clipIndex) {
  const Clip& clip = TheClip(clipIndex);
  if (!clip.error.empty()) {
    state.SkipWithError(clip.error.c_str());
    return;
  }
  static int turn = 0;
  double forward = 0, hostSteps = 0, callbackSteps = 0, warmForward = 0, warmBackward = 0;
  bool defect = false;
  // The kept pool is filled once, untimed, by a backward run (the direction
  // that holds the most pictures at once).
  PoolAllocator warm(PictureRecordSize(), 0);
  defect = RunClient(clip, true, 0, nullptr, Steps::kHostThread, &warm).pictures != clip.samples.size();
  const struct {
    bool backward;
    Steps steps;
    PoolAllocator* kept;
    double* seconds;
  } ways[] = {{false, Steps::kHostThread, nullptr, &forward},
              {true, Steps::kHostThread, nullptr, &hostSteps},
              {true, Steps::kInCallback, nullptr, &callbackSteps},
              {false, Steps::kHostThread, &warm, &warmForward},
              {true, Steps::kHostThread, &warm, &warmBackward}};
  constexpr int kWays = int(sizeof ways / sizeof ways[0]);
  for (auto _ : state) {
    for (int k = 0; k < kWays; ++k) {
      const auto& way = ways[(k + turn) % kWays];
      state.PauseTiming();
      const ClientRun run = RunClient(clip, way.backward, 0, nullptr, way.steps, way.kept);
      state.ResumeTiming();
      *way.seconds = run.seconds;
      defect = defect || run.pictures != clip.samples.size() || run.missing != 0 || run.disorder != 0 ||
               run.stalled || run.leaked != 0;
    }
    ++turn;
  }
  if (defect) {
    state.SkipWithError("a run did not deliver every picture of the clip in order");
    return;
  }
  state.counters["bwd_over_fwd"] = hostSteps / forward;
  state.counters["bwd_cb_over_fwd"] = callbackSteps / forward;
  state.counters["bwd_kept_over_fwd_kept"] = warmBackward / warmForward;
  state.counters["fwd_fps"] = double(clip.samples.size()) / forward;
}

// 16 streams of one clip: what counts is when every stream has shown all
// its pictures but the last kTail (a frame-threaded decoder, like one with
// reordered pictures, holds its last pictures until the end of the stream,
// which the client is not given here: an end of stream ends a media
// thread's playback of all its streams).
constexpr int kManyStreams = 16;
constexpr size_t kTail = 20;

StreamId ManyId(int n) {
  Guid source;
  source.bytes[0] = 0x7b;
  source.bytes[1] = uint8_t(n + 1);
  return StreamId(source, 1);
}

// Counts pictures per stream (the second byte of the source), notes when
// every stream has reached its mark, honours pause and resume.
class StreamsHost : public PausingHost {
 public:
  explicit StreamsHost(size_t perStreamMark) : mark(perStreamMark) {}
  int OnVideo(SearchMediaClient*, Stream* frame) override {
    const int n = int(frame->streamId.guid.bytes[1]) - 1;
    std::lock_guard<std::mutex> hold(mutex);
    if (n >= 0 && n < kManyStreams && ++counts[size_t(n)] == mark && ++reached == kManyStreams) {
      reachedAt = Clock::now();
      changed.notify_all();
    }
    return 0;
  }
  // A resume that never comes must not hang the run: after a while the push
  // is tried anyway (and refused, or taken).
  void WaitWhilePaused() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait_for(hold, std::chrono::seconds(2), [&] { return !paused || stopped; });
  }
  bool WaitReached(Clock::time_point& at) {
    std::unique_lock<std::mutex> hold(mutex);
    const bool came = changed.wait_for(hold, kStall, [&] { return reached == kManyStreams; });
    at = reachedAt;
    return came;
  }
  void StopPushing() {
    std::lock_guard<std::mutex> hold(mutex);
    stopped = true;
    changed.notify_all();
  }
  bool Stopped() {
    std::lock_guard<std::mutex> hold(mutex);
    return stopped;
  }

 private:
  const size_t mark;
  std::array<size_t, kManyStreams> counts{};
  int reached = 0;
  Clock::time_point reachedAt;
  bool stopped = false;
};

std::string ManyKey(const char* who, int threads) { return std::string(who) + "/" + std::to_string(threads); }

// The client: one host thread pushes the 16 streams interleaved in decoding
// order; media threads as given, pacing off, I420 pictures. The seconds
// until every stream reached its mark, or a negative number when they did
// not all reach it.
double ManyClientRun(const Clip& clip, int threads) {
  const size_t mark = clip.samples.size() - kTail;
  double seconds = -1;
  PoolAllocator allocator(PictureRecordSize(), 0);
  {
    StreamsHost host(mark);
    MediaClient::StreamingControl control;
    control.allVideo = 1;
    control.beginTime = 1;
    control.endTime = INT64_MAX / 4;
    SearchMediaClient* client = StartClient(allocator, host, uint64_t(threads), false, control);
    const Clock::time_point start = Clock::now();
    std::thread pusher([&] {
      for (const Sample& sample : clip.samples) {
        for (int n = 0; n < kManyStreams; ++n) {
          Stream* s = MakeRecord(allocator, clip, sample, kForward);
          s->streamId = ManyId(n);
          for (;;) {
            if (host.Stopped()) {
              allocator.Release(s);
              return;
            }
            host.WaitWhilePaused();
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
    Clock::time_point at;
    const bool reached = host.WaitReached(at);
    host.StopPushing();
    client->Stop();
    pusher.join();
    delete client;
    if (reached) seconds = std::chrono::duration<double>(at - start).count();
  }
  if (allocator.PicturesOut() != 0) std::fprintf(stderr, "DEFECT Streams16: picture records left out\n");
  return seconds;
}

// The floor: 16 libavcodec decoders of one thread each, pinned to as many
// threads as the client has media threads (stream n on thread n % threads),
// each thread decoding its streams interleaved in decoding order and
// copying every picture as the client does.
double ManyPinnedRun(const Clip& clip, int threads) {
  const size_t mark = clip.samples.size() - kTail;
  std::vector<Clock::time_point> reachedAt(static_cast<size_t>(threads), Clock::time_point());
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      std::vector<std::unique_ptr<DirectDecoder>> decoders;
      for (int n = w; n < kManyStreams; n += threads)
        decoders.push_back(std::make_unique<DirectDecoder>(FF_THREAD_FRAME, 1));
      std::vector<size_t> shown(decoders.size(), 0);
      std::vector<uint8_t> picture;
      size_t reached = 0;
      for (const Sample& sample : clip.samples) {
        for (size_t d = 0; d < decoders.size(); ++d) {
          decoders[d]->Decode(sample, [&](const AVFrame* f) {
            Pack(f, picture);
            if (++shown[d] == mark && ++reached == decoders.size()) reachedAt[size_t(w)] = Clock::now();
          });
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  return std::chrono::duration<double>(*std::max_element(reachedAt.begin(), reachedAt.end()) - start).count();
}

// The pool floor: the same 16 decoders (one thread each, opened by the
// worker that first takes it), taken by that many workers from one pool. A
// worker takes the least advanced decoder that has a sample left and that
// no other worker holds, decodes its next sample, copying every picture as
// the client does, and puts it back; a worker that finds every decoder with
// samples left held waits until one is put back.
double ManyPoolRun(const Clip& clip, int threads) {
  const size_t mark = clip.samples.size() - kTail;
  struct Slot {
    std::unique_ptr<DirectDecoder> decoder;
    size_t next = 0;   // the sample it decodes next
    size_t shown = 0;  // pictures it gave
    bool held = false;
  };
  std::array<Slot, kManyStreams> slots;
  std::mutex mutex;
  std::condition_variable putBack;
  int reached = 0;
  Clock::time_point reachedAt;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&] {
      std::vector<uint8_t> picture;
      std::unique_lock<std::mutex> hold(mutex);
      for (;;) {
        Slot* taken = nullptr;
        bool left = false;
        for (Slot& slot : slots) {
          if (slot.next >= clip.samples.size()) continue;
          left = true;
          if (!slot.held && (taken == nullptr || slot.next < taken->next)) taken = &slot;
        }
        if (!left) return;
        if (taken == nullptr) {
          putBack.wait(hold);
          continue;
        }
        taken->held = true;
        const Sample& sample = clip.samples[taken->next];
        hold.unlock();
        if (!taken->decoder) taken->decoder = std::make_unique<DirectDecoder>(FF_THREAD_FRAME, 1);
        size_t pictures = 0;
        taken->decoder->Decode(sample, [&](const AVFrame* f) {
          Pack(f, picture);
          ++pictures;
        });
        hold.lock();
        taken->held = false;
        ++taken->next;
        const size_t before = taken->shown;
        taken->shown += pictures;
        if (before < mark && taken->shown >= mark && ++reached == kManyStreams) reachedAt = Clock::now();
        putBack.notify_all();
      }
    });
  }
  for (std::thread& t : workers) t.join();
  if (reached != kManyStreams) return -1;
  return std::chrono::duration<double>(reachedAt - start).count();
}

// The client and both floors at one count of threads, in each repetition
// one after the other in an order that turns, so that the ratios of a
// repetition compare runs made under the same load. Counters: x_floor and
// x_pool (the client's wall time over each floor's, this repetition), the
// fps of each, and the gain of each over its own one-thread figure (the
// means so far of the runs at one thread).
void Many(benchmark::State& state, int clipIndex, int threads) {
  const Clip& clip = TheClip(clipIndex);
  if (!clip.error.empty() || clip.samples.size() <= kTail) {
    state.SkipWithError(clip.error.empty() ? "clip too short" : clip.error.c_str());
    return;
  }
  static int turn = 0;
  double client = 0, pinned = 0, pool = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      switch ((k + turn) % 3) {
        case 0:
          client = ManyClientRun(clip, threads);
          break;
        case 1:
          pinned = ManyPinnedRun(clip, threads);
          break;
        default:
          pool = ManyPoolRun(clip, threads);
          break;
      }
    }
    ++turn;
  }
  if (client < 0 || pool < 0) {
    state.SkipWithError("the streams did not all reach their mark");
    return;
  }
  const size_t pictures = (clip.samples.size() - kTail) * kManyStreams;
  NoteTime(ManyKey("client", threads), client, 1);
  NoteTime(ManyKey("pinned", threads), pinned, 1);
  NoteTime(ManyKey("pool", threads), pool, 1);
  state.counters["x_floor"] = client / pinned;
  state.counters["x_pool"] = client / pool;
  state.counters["client_fps"] = double(pictures) / client;
  state.counters["pinned_fps"] = double(pictures) / pinned;
  state.counters["pool_fps"] = double(pictures) / pool;
  double one = 0;
  if (MeanTime(ManyKey("client", 1), one)) state.counters["client_x1"] = one / client;
  if (MeanTime(ManyKey("pinned", 1), one)) state.counters["pinned_x1"] = one / pinned;
  if (MeanTime(ManyKey("pool", 1), one)) state.counters["pool_x1"] = one / pool;
}

void PrintManySummary() {
  double any = 0;
  if (!MeanTime(ManyKey("client", 1), any) && !MeanTime(ManyKey("client", 15), any)) return;
  std::printf("\n16 streams of one clip (%zu pictures each, timed to %zu each; means over the repetitions)\n",
              TheClip(kBFramesGop25).samples.size(), TheClip(kBFramesGop25).samples.size() - kTail);
  std::printf("%-8s %11s %11s %11s %10s %10s %10s %11s %11s\n", "threads", "client fps", "pinned fps", "pool fps",
              "client x1", "pinned x1", "pool x1", "client/pin", "client/pool");
  const size_t pictures = (TheClip(kBFramesGop25).samples.size() - kTail) * kManyStreams;
  double c1 = 0, p1 = 0, q1 = 0;
  MeanTime(ManyKey("client", 1), c1);
  MeanTime(ManyKey("pinned", 1), p1);
  MeanTime(ManyKey("pool", 1), q1);
  for (int threads : {1, 4, 8, 15}) {
    double c = 0, p = 0, q = 0;
    if (!MeanTime(ManyKey("client", threads), c) || !MeanTime(ManyKey("pinned", threads), p) ||
        !MeanTime(ManyKey("pool", threads), q))
      continue;
    std::printf("%-8d %11.0f %11.0f %11.0f %10.2f %10.2f %10.2f %11.2f %11.2f\n", threads, double(pictures) / c,
                double(pictures) / p, double(pictures) / q, c1 > 0 ? c1 / c : 0.0, p1 > 0 ? p1 / p : 0.0,
                q1 > 0 ? q1 / q : 0.0, c / p, c / q);
  }
  std::printf("(client/pin, client/pool: the client's wall time over each floor's, at most 1 against the pinned "
              "floor is the goal; x1: throughput over the same at one thread)\n");
}

// Each run decodes the whole clip; a fixed number of runs, for figures
// comparable between benchmarks, and for a whole program that finishes in a
// few minutes on a 1080p decoder that manages about 200 pictures a second:
// three runs for the clips of 100 pictures, two for the group of 250, and
// one for backward play of it with a pool of 4, which decodes the group
// again for every few pictures.
void Runs(benchmark::internal::Benchmark* b, int runs) {
  b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(runs);
  if (runs > 1) b->ReportAggregatesOnly(true);
}
int RunsFor(int clip, bool backward, int pool) {
  if (kClips[size_t(clip)].gop <= 25) return 3;
  return backward && pool != 0 ? 1 : 2;
}

// For each clip, libavcodec alone before the client in each direction, and
// forward before backward: the ratios use the times measured before.
const bool registered = [] {
  auto libavcodec = [](int clip, bool backward, bool copy) {
    const std::string name = std::string(backward ? "Backward/LibavcodecGroups/" : "Forward/Libavcodec/") +
                             kClips[size_t(clip)].name + (copy ? "/copy" : "/nocopy");
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
      Libavcodec(state, clip, backward, copy);
    });
    Runs(b, RunsFor(clip, backward, 0));
  };
  auto client = [](int clip, bool backward, int pool) {
    const std::string name = std::string(backward ? "Backward/SearchClientSteps/" : "Forward/SearchClient/") +
                             kClips[size_t(clip)].name + (pool == 0 ? "/Budget" : "/Pool" + std::to_string(pool));
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
      Client(state, name, clip, backward, pool);
    });
    Runs(b, RunsFor(clip, backward, pool));
  };
  libavcodec(kNoBFrames, false, true);
  libavcodec(kNoBFrames, false, false);
  client(kNoBFrames, false, 0);
  libavcodec(kNoBFrames, true, true);
  libavcodec(kNoBFrames, true, false);
  client(kNoBFrames, true, 0);
  for (int clip : {kBFramesGop25, kBFramesGop250}) {
    libavcodec(clip, false, true);
    Runs(benchmark::RegisterBenchmark(
             (std::string("Forward/LibavcodecFrameThreads/") + kClips[size_t(clip)].name + "/copy").c_str(),
             [=](benchmark::State& state) { LibavcodecBest(state, clip); }),
         RunsFor(clip, false, 0));
    client(clip, false, 0);
    client(clip, false, 4);
    libavcodec(clip, true, true);
    client(clip, true, 0);
    client(clip, true, 4);
  }
  for (int clip : {kNoBFrames, kBFramesGop25, kBFramesGop250}) {
    benchmark::internal::Benchmark* b =
        benchmark::RegisterBenchmark((std::string("OneStream/") + kClips[size_t(clip)].name).c_str(),
                                     [=](benchmark::State& state) { OneStream(state, clip); });
    b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kClips[size_t(clip)].gop <= 25 ? 8 : 5);
    b->ReportAggregatesOnly(true);
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
  }
  for (int clip : {kNoBFrames, kBFramesGop25, kBFramesGop250}) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
        (std::string("BackwardOverForward/") + kClips[size_t(clip)].name).c_str(),
        [=](benchmark::State& state) { BackwardOverForward(state, clip); });
    b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kClips[size_t(clip)].gop <= 25 ? 8 : 5);
    b->ReportAggregatesOnly(true);
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
  }
  for (int threads : {1, 4, 8, 15}) {
    benchmark::internal::Benchmark* b =
        benchmark::RegisterBenchmark(("Streams16/threads:" + std::to_string(threads)).c_str(),
                                     [=](benchmark::State& state) { Many(state, kBFramesGop25, threads); });
    b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
  }
  return true;
}();

// One line per clip and memory: backward against forward, and each against
// libavcodec alone.
void PrintSummary() {
  if (Summary().empty()) return;
  std::printf("\n%-16s %-7s %9s %9s %9s %8s %8s %10s %9s %9s %9s\n", "clip", "memory", "expected", "fwd pics",
              "bwd pics", "fwd c/p", "bwd c/p", "bwd/fwd", "fwd/lavc", "bwd/lavc", "fwd/best");
  for (size_t clip = 0; clip < kClips.size(); ++clip) {
    for (int pool : {0, 4}) {
      auto forward = Summary().find(Key("client", int(clip), false, pool));
      auto backward = Summary().find(Key("client", int(clip), true, pool));
      if (forward == Summary().end() && backward == Summary().end()) continue;
      const Figures none;
      const Figures& f = forward != Summary().end() ? forward->second : none;
      const Figures& b = backward != Summary().end() ? backward->second : none;
      std::printf("%-16s %-7s %9zu %9.1f %9.1f %8.2f %8.2f %10.2f %9.2f %9.2f %9.2f\n", kClips[clip].name,
                  pool == 0 ? "Budget" : "Pool4", TheClip(int(clip)).samples.size(), f.Mean(f.pictures),
                  b.Mean(b.pictures), f.Mean(f.callsPerPicture), b.Mean(b.callsPerPicture), b.Mean(b.overForward),
                  f.Mean(f.overLibavcodec), b.Mean(b.overLibavcodec), f.Mean(f.overBest));
    }
  }
  std::printf("(means over the repetitions; c/p: decoder calls per delivered picture; bwd/fwd, fwd/lavc, "
              "bwd/lavc: ratios of wall time, lavc with the plug-in's slice threads; fwd/best: over libavcodec "
              "with frame threads, the faster of its own choice and one per core; a benchmark left out shows "
              "0)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  PrintManySummary();
  return 0;
}
