// Frames per second of a 1080p H.264 clip decoded through the search client
// (the FFmpeg plug-in loaded from the build tree, no pacing, raw I420
// frames delivered to a counting observer) against decoding the very same
// samples with libavcodec directly, with the plug-in's thread settings, in
// the same run:
//   forward   the client in continuous play, pushed by a host thread that
//             honours pause and resume; libavcodec decoding in order.
//   backward  the client in step mode, one Step per frame, the host pushing
//             each group of pictures newest first and its key frame last;
//             libavcodec decoding each group once from its key frame,
//             keeping its pictures and handing them out newest first.
// The libavcodec side is measured with and without copying each picture
// into a packed I420 buffer, which is what the plug-in writes.
//
// The clip (4 s, 25 frames a second, a key frame every 25, no reordered
// pictures) is made at start with the ffmpeg program in a temporary
// directory and read into memory once, so no benchmark reads files.
#include <benchmark/benchmark.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CodecTypes.h"
#include "MediaSource.h"
#include "PixelFormat.h"
#include "ResultCodes.h"
#include "SearchMediaClient.h"

namespace {

using namespace Tamrel;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Sample {
  int64_t time = 0;
  bool key = false;
  std::vector<uint8_t> bytes;
};

struct Clip {
  std::vector<Sample> samples;
  std::vector<std::pair<size_t, size_t>> groups;  // [first, last] sample of each group of pictures
  StreamId id;
  std::string error;
};

// Records from the heap, kept for reuse by capacity, so that the host side
// costs next to nothing. Each block starts with its capacity. Thread-safe.
class PoolAllocator : public StreamAllocator {
 public:
  ~PoolAllocator() {
    for (auto& [capacity, blocks] : free)
      for (uint8_t* block : blocks) std::free(block);
  }
  Stream* Allocate(const uint64_t& size) override {
    uint8_t* block = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex);
      // A free block that is large enough without wasting much.
      auto it = free.lower_bound(size);
      if (it != free.end() && it->first <= size + size / 4 + 4096 && !it->second.empty()) {
        block = it->second.back();
        it->second.pop_back();
      }
    }
    if (block == nullptr) {
      block = static_cast<uint8_t*>(std::malloc(size_t(size) + kHead));
      if (block == nullptr) return nullptr;
      std::memcpy(block, &size, sizeof size);
    }
    return reinterpret_cast<Stream*>(block + kHead);
  }
  void Release(Stream* s) override {
    uint8_t* block = reinterpret_cast<uint8_t*>(s) - kHead;
    uint64_t capacity;
    std::memcpy(&capacity, block, sizeof capacity);
    std::lock_guard<std::mutex> hold(mutex);
    free[capacity].push_back(block);
  }

 private:
  static constexpr size_t kHead = 16;  // keeps records 16-byte aligned
  std::mutex mutex;
  std::map<uint64_t, std::vector<uint8_t*>> free;
};

Clip MakeClip() {
  Clip clip;
  char dir[] = "/tmp/tamrel-decode-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    clip.error = "no temporary directory";
    return clip;
  }
  const std::string path = std::string(dir) + "/clip.mp4";
  const std::string command = std::string("'" TAMREL_FFMPEG_PROGRAM "' -nostdin -y -v error -f lavfi -i testsrc2=size=") +
                              std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                              ":rate=25 -t 4 -c:v libx264 -preset veryfast -g 25 "
                              "-x264-params bframes=0:scenecut=0 -pix_fmt yuv420p '" + path + "'";
  if (std::system(command.c_str()) != 0) {
    clip.error = "ffmpeg could not make the clip";
    return clip;
  }
  PoolAllocator allocator;
  MediaSource source;
  if (source.Open(path, MediaSource::SourceGuidFor("bench")) != kOk) {
    clip.error = "cannot read the clip: " + source.Error();
    return clip;
  }
  source.SetTimeOffset(1000);
  Stream* s = nullptr;
  while (source.ReadNext(allocator, &s) == kOk) {
    if (s->type == kStreamVideo) {
      clip.id = s->streamId;
      Sample sample;
      sample.time = s->time;
      sample.key = s->desc.videoEnc.frameType == kKeyFrame;
      sample.bytes.assign(s->Payload(), s->Payload() + s->payloadLength);
      if (sample.key) clip.groups.push_back({clip.samples.size(), clip.samples.size()});
      else if (!clip.groups.empty()) clip.groups.back().second = clip.samples.size();
      clip.samples.push_back(std::move(sample));
    }
    allocator.Release(s);
  }
  std::remove(path.c_str());
  ::rmdir(dir);
  if (clip.samples.empty() || clip.groups.empty()) clip.error = "the clip has no pictures";
  return clip;
}

const Clip& TheClip() {
  static const Clip clip = MakeClip();
  return clip;
}

Stream* MakeRecord(StreamAllocator& allocator, const Clip& clip, const Sample& sample, uint8_t direction) {
  Stream* s = allocator.Allocate(kStreamHeaderLength + sample.bytes.size());
  std::memset(s, 0, kStreamHeaderLength);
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
  std::memcpy(s->Payload(), sample.bytes.data(), sample.bytes.size());
  return s;
}

Stream* MakeEnd(StreamAllocator& allocator, const Clip& clip, int64_t time, uint8_t direction) {
  Stream* s = allocator.Allocate(kStreamHeaderLength);
  std::memset(s, 0, kStreamHeaderLength);
  s->headerLength = kStreamHeaderLength;
  s->type = kStreamVideo;
  s->direction = direction;
  s->state = kStateEndOfStream;
  s->streamId = clip.id;
  s->time = time;
  return s;
}

// Counts frames, honours pause and resume, and streams on request.
class CountingHost : public SearchMediaClientObserver {
 public:
  int OnVideo(SearchMediaClient*, Stream*) override {
    std::lock_guard<std::mutex> hold(mutex);
    ++frames;
    changed.notify_all();
    return 0;
  }
  int OnAudio(SearchMediaClient*, Stream*) override { return 0; }
  void OnData(SearchMediaClient*, Stream*) override {}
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

  void Push(SearchMediaClient& client, StreamAllocator& allocator, Stream* s) {
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return !paused; });
      }
      const int r = client.PushStream(s);
      if (r == kOk) return;
      if (r != kErrQueueFull) {
        allocator.Release(s);
        return;
      }
    }
  }
  void WaitStreamRequest() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return streamRequested; });
  }
  // Waits for more than n frames, or the end.
  uint64_t WaitBeyond(uint64_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return frames > n || ended; });
    return frames;
  }
  void WaitEnd() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return ended; });
  }
  uint64_t Frames() {
    std::lock_guard<std::mutex> hold(mutex);
    return frames;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t frames = 0;
  bool ended = false;
  bool paused = false;
  bool streamRequested = false;
};

SearchMediaClient* NewClient(PoolAllocator& allocator, CountingHost& host, bool step) {
  SearchMediaClient* client = nullptr;
  CreateSearchMediaClient(client);
  client->SetStreamAllocator(&allocator);
  client->SetObserver(&host);
  client->SetPluginDir(L"" TAMREL_CODEC_PLUGIN_DIR);
  client->SetOutputFormats({kPixelFormatI420});
  client->Initialize(1);
  if (step) client->SetPlayMode(SearchMediaClient::kStep);
  client->Open();
  const Clip& clip = TheClip();
  MediaClient::StreamingControl control;
  control.direction = step ? kBackward : kForward;
  control.videoStreams = {clip.id};
  control.beginTime = step ? clip.samples.back().time : 1;
  control.endTime = step ? clip.samples.front().time : INT64_MAX / 4;
  client->SetStreamingControl(control);
  if (!step) client->SetSpeed(0);
  client->Start();
  return client;
}

void ClientForward(benchmark::State& state) {
  const Clip& clip = TheClip();
  if (!clip.error.empty()) {
    state.SkipWithError(clip.error.c_str());
    return;
  }
  PoolAllocator allocator;
  uint64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CountingHost host;
    SearchMediaClient* client = NewClient(allocator, host, false);
    state.ResumeTiming();
    std::thread pusher([&] {
      for (const Sample& sample : clip.samples) host.Push(*client, allocator, MakeRecord(allocator, clip, sample, kForward));
      host.Push(*client, allocator, MakeEnd(allocator, clip, clip.samples.back().time, kForward));
    });
    host.WaitEnd();
    pusher.join();
    frames += host.Frames();
    state.PauseTiming();
    delete client;
    state.ResumeTiming();
  }
  state.counters["frames"] = double(frames) / double(state.iterations());
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void ClientBackwardSteps(benchmark::State& state) {
  const Clip& clip = TheClip();
  if (!clip.error.empty()) {
    state.SkipWithError(clip.error.c_str());
    return;
  }
  PoolAllocator allocator;
  uint64_t frames = 0;
  const std::set<StreamId> streams = {clip.id};
  for (auto _ : state) {
    state.PauseTiming();
    CountingHost host;
    SearchMediaClient* client = NewClient(allocator, host, true);
    client->SetStepRange(clip.samples.front().time, clip.samples.back().time, clip.samples.back().time);
    state.ResumeTiming();
    // The first Step asks for the streaming; the host then pushes group by
    // group, newest first, key frame last.
    std::thread pusher([&] {
      host.WaitStreamRequest();
      for (size_t g = clip.groups.size(); g-- > 0;)
        for (size_t i = clip.groups[g].second + 1; i-- > clip.groups[g].first;)
          host.Push(*client, allocator, MakeRecord(allocator, clip, clip.samples[i], kBackward));
      host.Push(*client, allocator, MakeEnd(allocator, clip, clip.samples.front().time, kBackward));
    });
    uint64_t seen = 0;
    for (;;) {
      client->Step(streams, kBackward);
      const uint64_t now = host.WaitBeyond(seen);
      if (now == seen) break;  // the end
      seen = now;
    }
    pusher.join();
    frames += seen;
    state.PauseTiming();
    delete client;
    state.ResumeTiming();
  }
  state.counters["frames"] = double(frames) / double(state.iterations());
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// libavcodec with the plug-in's settings: slice threads, min(cores, 4).
class DirectDecoder {
 public:
  DirectDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context = avcodec_alloc_context3(codec);
    context->thread_count = std::clamp(int(std::thread::hardware_concurrency()), 1, 4);
    context->thread_type = FF_THREAD_SLICE;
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

void LibavcodecForward(benchmark::State& state) {
  const Clip& clip = TheClip();
  if (!clip.error.empty()) {
    state.SkipWithError(clip.error.c_str());
    return;
  }
  const bool copy = state.range(0) != 0;
  uint64_t frames = 0;
  std::vector<uint8_t> picture;
  for (auto _ : state) {
    state.PauseTiming();
    DirectDecoder decoder;
    state.ResumeTiming();
    auto take = [&](const AVFrame* f) {
      if (copy) Pack(f, picture);
      ++frames;
    };
    for (const Sample& sample : clip.samples) decoder.Decode(sample, take);
    decoder.Drain(take);
  }
  state.counters["frames"] = double(frames) / double(state.iterations());
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void LibavcodecBackwardGroups(benchmark::State& state) {
  const Clip& clip = TheClip();
  if (!clip.error.empty()) {
    state.SkipWithError(clip.error.c_str());
    return;
  }
  const bool copy = state.range(0) != 0;
  uint64_t frames = 0;
  std::deque<std::vector<uint8_t>> kept;  // the group's pictures, packed
  std::vector<AVFrame*> refs;             // or referenced, without a copy
  for (auto _ : state) {
    state.PauseTiming();
    DirectDecoder decoder;
    state.ResumeTiming();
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
      // Handed out newest first.
      for (size_t k = n; k-- > 0;) {
        if (copy) benchmark::DoNotOptimize(kept[k].data());
        ++frames;
      }
      for (AVFrame* f : refs) av_frame_free(&f);
      refs.clear();
    }
  }
  state.counters["frames"] = double(frames) / double(state.iterations());
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// Each run decodes the whole clip; a few runs each, repeated, for stable
// figures on a shared machine.
void Settings(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3)->ReportAggregatesOnly(true);
}

BENCHMARK(ClientForward)->Name("Forward/SearchClient")->Apply(Settings);
BENCHMARK(LibavcodecForward)->Name("Forward/Libavcodec")->ArgName("copy")->Arg(1)->Arg(0)->Apply(Settings);
BENCHMARK(ClientBackwardSteps)->Name("Backward/SearchClientSteps")->Apply(Settings);
BENCHMARK(LibavcodecBackwardGroups)->Name("Backward/LibavcodecGroups")->ArgName("copy")->Arg(1)->Arg(0)->Apply(Settings);

}  // namespace
