// The search client's push path, driven by the input: a client opened and
// started with an input-chosen number of media threads, play mode, speed,
// direction and range takes records of every kind (raw video, raw audio,
// data, encoded video and audio through the scripted test codec, and wholly
// input-made headers) interleaved with control calls, while its callbacks
// keep frames or give them back and call the client themselves. Each record
// is exactly as long as its lengths state. At the end the client is stopped
// (or closed) and deleted, the frames the host kept go back, and the ledger
// must balance: every record released exactly once, nothing foreign.
//
// Callbacks may stop the client, re-initialise it, change its play mode or
// flush it from inside the media thread that calls them, and times reach
// the very ends of the time line: each of these once broke the client.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "FuzzInput.h"
#include "FuzzLedger.h"
#include "PixelFormat.h"
#include "ResultCodes.h"
#include "ScriptedCodecControl.h"
#include "SearchMediaClient.h"
#include "StreamBuilder.h"

namespace {

using namespace Tamrel;
using Fuzz::FuzzInput;
using Fuzz::FuzzLedger;
using Test::StreamBuilder;

const Guid kVideoCodec = StreamBuilder::MakeGuid(0xF022C0DE);
const Guid kAudioCodec = StreamBuilder::MakeGuid(0xF022A0D1);
const StreamId kIds[4] = {StreamBuilder::MakeId(1), StreamBuilder::MakeId(2), StreamBuilder::MakeId(3),
                          StreamBuilder::MakeId(4)};
const uint32_t kFormats[] = {kPixelFormatI420, kPixelFormatYV12, kPixelFormatNV12, kPixelFormatYUY2,
                             kPixelFormatUYVY, kPixelFormatYUV24, kPixelFormatGray8, kPixelFormatRGB565,
                             kPixelFormatRGB555, kPixelFormatRGB24, kPixelFormatBGRA, 0x12345};

enum Callback : int { kOnVideo, kOnAudio, kOnData, kOnEnd, kOnStart, kOnStopStreaming, kOnResume, kOnPause, kCallbacks };
enum Action : int { kNothing, kFlush, kSetSpeed, kStep, kStop, kInitialize, kSetPlayMode, kActions };

// What one callback does, a limited number of times.
struct Reaction {
  std::atomic<int> action{kNothing};
  std::atomic<int> times{0};
  std::atomic<uint32_t> argument{0};
};

class Observer : public SearchMediaClientObserver {
 public:
  explicit Observer(FuzzLedger& ledger) : ledger(ledger) {}

  Reaction reactions[kCallbacks];
  std::atomic<int> keepFrames{0};  // non-zero: OnVideo and OnAudio keep every other frame

  int OnVideo(SearchMediaClient* client, Stream* frame) override { return Frame(client, frame, kOnVideo); }
  int OnAudio(SearchMediaClient* client, Stream* frame) override { return Frame(client, frame, kOnAudio); }
  void OnData(SearchMediaClient* client, Stream*) override { React(client, kOnData); }
  void OnPlaybackEnd(SearchMediaClient* client, const uint8_t&, uint32_t) override { React(client, kOnEnd); }
  void OnStartStreaming(SearchMediaClient* client, const int64_t&, const int64_t&) override { React(client, kOnStart); }
  void OnStopStreaming(SearchMediaClient* client) override { React(client, kOnStopStreaming); }
  void OnResumeStreaming(SearchMediaClient* client) override { React(client, kOnResume); }
  void OnPauseStreaming(SearchMediaClient* client) override { React(client, kOnPause); }

  // The frames the host kept, given back.
  void ReleaseKept() {
    std::lock_guard<std::mutex> hold(mutex);
    for (Stream* s : kept) ledger.Release(s);
    kept.clear();
  }

 private:
  int Frame(SearchMediaClient* client, Stream* frame, int which) {
    React(client, which);
    if (keepFrames.load() == 0 || (counter.fetch_add(1) & 1) == 0) return 0;
    if (!ledger.IsOutstanding(frame)) Fuzz::Fail("a frame handed to the host is not a live record");
    std::lock_guard<std::mutex> hold(mutex);
    kept.push_back(frame);
    return 1;
  }

  void React(SearchMediaClient* client, int which) {
    Reaction& r = reactions[which];
    if (r.times.load() <= 0 || r.times.fetch_sub(1) <= 0) return;
    const uint32_t a = r.argument.load();
    switch (r.action.load()) {
      case kFlush: client->Flush(); break;
      case kSetSpeed: client->SetSpeed(int32_t(a % 17) - 8); break;
      case kStep: client->Step({kIds[a % 4]}, uint8_t(1 + (a >> 8) % 2)); break;
      case kStop: client->Stop(); break;
      case kInitialize: client->Initialize(1 + a % 4); break;
      case kSetPlayMode: client->SetPlayMode(a % 2); break;
      default: break;
    }
  }

  FuzzLedger& ledger;
  std::mutex mutex;
  std::vector<Stream*> kept;
  std::atomic<uint32_t> counter{0};
};

// A time: mostly a small step from the last one, sometimes any value.
int64_t NextTime(FuzzInput& in, int64_t& last) {
  const uint8_t how = in.Byte();
  if (how < 8) {
    last = int64_t(in.U64());
    return last;
  }
  const int64_t delta = int64_t(how % 64) - 8;
  if (last < (int64_t(1) << 61) && last > -(int64_t(1) << 61)) last += delta * 10;
  return last;
}

std::vector<uint8_t> MarkerPayload(FuzzInput& in, size_t extra) {
  std::vector<uint8_t> p(4 + extra);
  in.Fill(p.data(), 4);
  for (size_t i = 4; i < p.size(); ++i) p[i] = uint8_t(i);
  return p;
}

// One record as the host pushes it, made from the input.
std::vector<uint8_t> MakeRecord(FuzzInput& in, int64_t& lastTime, uint8_t direction) {
  const uint8_t kind = in.Byte();
  const StreamId& id = kIds[(kind >> 4) % 4];
  StreamBuilder b;
  b.Id(id).Direction(direction);
  switch (kind % 6) {
    case 0: {  // raw video
      const uint32_t format = kFormats[in.Below(12)];
      const int32_t w = int32_t(in.Below(9)), h = int32_t(in.Below(9));
      const int32_t bytes = GetPictureSize(format, w, h);
      b.Video().Raw().PixelFormat(format).Size(w, h).FrameType(in.Below(4));
      b.Payload(MarkerPayload(in, bytes > 4 ? size_t(bytes - 4) : in.Below(8)));
      break;
    }
    case 1:  // raw audio
      b.Audio().Raw().Payload(MarkerPayload(in, in.Below(32)));
      break;
    case 2:  // data
      b.Data().Payload(in.Bytes(32));
      break;
    case 3: {  // encoded video, decoded by the scripted codec
      const uint8_t f = in.Byte();
      b.Video().Encoded().Codec(f & 0x80 ? StreamBuilder::MakeGuid(f) : kVideoCodec).Size(1 + f % 16, 1 + in.Below(16));
      b.FrameType(f & 0x40 ? kKeyFrame : uint16_t(f & 0x20 ? 0 : 1 + in.Below(3)));
      if (f & 0x10) {
        const int32_t first = int32_t(in.Below(8)) - 2;
        const int32_t second = int32_t(in.Below(8));
        b.Prefixes(first, second, 0, int32_t(in.U32()));
      }
      b.Payload(MarkerPayload(in, in.Below(16)));
      break;
    }
    case 4:  // encoded audio
      b.Audio().Encoded().Codec(kAudioCodec).Payload(MarkerPayload(in, in.Below(16)));
      break;
    default: {  // a header made wholly of input, but for its lengths
      std::vector<uint8_t> header(kStreamHeaderLength);
      in.Fill(header.data(), header.size());
      std::vector<uint8_t> payload = in.Bytes(48);
      std::vector<uint8_t> record = header;
      record.insert(record.end(), payload.begin(), payload.end());
      std::vector<uint8_t> block = in.Bytes(40);
      record.insert(record.end(), block.begin(), block.end());
      Stream s;
      std::memcpy(&s, record.data(), sizeof(s));
      s.payloadLength = uint32_t(payload.size());
      s.extensionLength = uint32_t(block.size());
      if (in.Bit()) s.headerLength = kStreamHeaderLength;
      std::memcpy(record.data(), &s, sizeof(s));
      return record;
    }
  }
  b.Time(NextTime(in, lastTime)).Tag(in.Byte());
  const uint8_t extras = in.Byte();
  if (extras & 1) b.EndValue(in.U32());
  if (extras & 2) b.Watermark((extras & 4) != 0);
  if (extras & 8) {
    std::vector<uint8_t> t(8);
    int64_t display = NextTime(in, lastTime);
    std::memcpy(t.data(), &display, 8);
    b.Extension(kExtensionDisplayTime, t);
  }
  if (extras & 16) {
    const uint16_t type = in.U16();
    b.Extension(type, in.Bytes(12));
  }
  if (extras & 32) b.RawExtensionBlock(in.Bytes(40));
  if (extras & 64) b.EndOfStream();
  if (extras & 128) b.Direction(uint8_t(in.Below(4)));
  std::vector<uint8_t> record = b.Build();
  // A header length other than 109 is another thing a host may get wrong.
  if ((extras & 0xC0) == 0xC0) record[0] = in.Byte();
  return record;
}

MediaClient::StreamingControl MakeControl(FuzzInput& in, uint8_t direction) {
  MediaClient::StreamingControl c;
  const uint8_t f = in.Byte();
  c.direction = direction;
  c.allVideo = f & 1;
  c.allAudio = f & 2;
  for (int i = 0; i < 4; ++i) {
    if (f & (4 << i)) c.videoStreams.insert(kIds[i]);
    if (f & (0x40 << (i % 2))) c.audioStreams.insert(kIds[i]);
  }
  if (in.Byte() < 16) {
    c.beginTime = int64_t(in.U64());
    c.endTime = int64_t(in.U64());
  } else {
    c.beginTime = 1 + int64_t(in.U16());
    c.endTime = c.beginTime + int64_t(in.U16()) * 16;
    if (direction == kBackward) std::swap(c.beginTime, c.endTime);
  }
  return c;
}

void ScriptTheCodec(FuzzInput& in) {
  Scripted::Control* control = Scripted::OpenControl();
  if (control == nullptr) Fuzz::Fail("the scripted codec module cannot be opened");
  control->Reset();
  Scripted::ClassScript& video = (*control)[Scripted::kVideoA];
  video.Accept(kVideoCodec);
  const uint8_t f = in.Byte();
  for (int i = 0; i < 11; ++i)
    if (i == 0 || (f & (1 << (i % 8)))) video.Support(kFormats[i]);
  video.reportsIdentity = f & 1;
  video.delayDepth = (f >> 1) % 4;
  video.lengthDelta = (f & 0x80) ? -int64_t(in.Below(8)) : 0;
  for (int i = 0, n = in.Below(4); i < n; ++i) {
    static const int results[] = {kErrNoOutput, -1, kErrInvalidArg, kErrNoMemory};
    const uint8_t marker = in.Byte();
    video.ResultOnMarker(marker, results[in.Below(4)]);
  }
  Scripted::ClassScript& audio = (*control)[Scripted::kAudio];
  audio.Accept(kAudioCodec);
  audio.audioOutputBytes = in.Below(128);
  audio.ready = in.Byte() < 240 ? 1 : 0;
  audio.fillsDesc = in.Byte() < 240 ? 1 : 0;
}

}  // namespace

// The scripted codec module is opened before fuzzing starts, so that the
// fuzzer counts its code from the first input on, in every worker alike.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (Scripted::OpenControl() == nullptr) Fuzz::Fail("the scripted codec module cannot be opened");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  FuzzLedger ledger;
  Observer observer(ledger);
  ScriptTheCodec(in);

  SearchMediaClient* client = nullptr;
  if (CreateSearchMediaClient(client) != kOk || client == nullptr) Fuzz::Fail("no client");
  client->SetStreamAllocator(&ledger);
  client->SetObserver(&observer);
  client->SetPluginDir(Scripted::Directory());
  MediaClient::OutputFormats formats;
  for (int i = 0, n = 1 + in.Below(3); i < n; ++i) formats.push_back(kFormats[in.Below(12)]);
  client->SetOutputFormats(formats);

  const uint8_t setup = in.Byte();
  const uint8_t direction = setup & 1 ? kBackward : kForward;
  client->Initialize(setup & 0x80 ? in.Below(22) : 1 + (setup >> 1) % 4);
  client->Open();
  client->SetStreamingControl(MakeControl(in, direction));
  if (setup & 2) client->SetPlayMode(SearchMediaClient::kStep);
  client->SetSpeed(setup & 4 ? int32_t(in.Below(17)) - 8 : 0);
  observer.keepFrames = (setup >> 3) & 1;
  client->Start();

  int64_t lastTime = 1 + in.U16();
  for (int op = 0; op < 64 && !in.Empty(); ++op) {
    const uint8_t what = in.Byte();
    switch (what % 17) {
      case 0: case 1: case 2: case 3: case 4: case 5: {
        const std::vector<uint8_t> bytes = MakeRecord(in, lastTime, direction);
        Stream* s = ledger.Make(bytes.data(), bytes.size());
        // A refused record stays the host's.
        if (client->PushStream(s) != kOk) ledger.Release(s);
        break;
      }
      case 6: client->SetSpeed(int32_t(in.U16() % 65) - 32); break;
      case 7: client->SetStreamingControl(MakeControl(in, in.Bit() ? kBackward : kForward)); break;
      case 8: client->Flush(); break;
      case 9: client->SetPlayMode(in.Below(3)); break;
      case 10: {
        std::set<StreamId> streams;
        const uint8_t f = in.Byte();
        for (int i = 0; i < 4; ++i)
          if (f & (1 << i)) streams.insert(kIds[i]);
        if (in.Bit()) {
          const int64_t position = NextTime(in, lastTime);
          const int64_t before = int64_t(in.U16());
          const int64_t after = int64_t(in.U16());
          // Wrapping, as a host's own arithmetic might: any values may come.
          client->SetStepRange(int64_t(uint64_t(position) - uint64_t(before)), position,
                               int64_t(uint64_t(position) + uint64_t(after)));
        }
        client->Step(streams, uint8_t(1 + in.Below(2)));
        break;
      }
      case 11: client->SetKeyFramesOnly(in.Below(3)); break;
      case 12:
        if (in.Bit()) {
          client->Stop();
          client->Start();
        } else {
          client->Close();
          client->Initialize(1 + in.Below(4));
          client->Open();
          client->Start();
        }
        break;
      case 13: {
        Reaction& r = observer.reactions[in.Below(kCallbacks)];
        r.action = int(in.Below(kActions));
        r.argument = in.U32();
        r.times = int(in.Below(4));
        break;
      }
      case 14:
        if (in.Bit()) {
          const StreamId& id = kIds[in.Below(4)];
          client->SetAvSyncStream(id, int64_t(in.Below(4)));
        } else {
          client->ClearAvSyncStream();
        }
        break;
      case 15: {
        // A burst of one record at rising times: enough to fill the buffer
        // (30 samples in step mode) and make the client ask for a pause.
        std::vector<uint8_t> bytes = MakeRecord(in, lastTime, direction);
        const int count = 8 + int(in.Below(64));
        const int64_t stride = direction == kBackward ? -40 : 40;
        for (int i = 0; i < count; ++i) {
          Stream* s = ledger.Make(bytes.data(), bytes.size());
          if (s->headerLength == kStreamHeaderLength && s->time > INT64_MIN + 4096 && s->time < INT64_MAX - 4096)
            s->time += stride * i;
          if (client->PushStream(s) != kOk) ledger.Release(s);
        }
        break;
      }
      default:
        // Time for the media threads to work on what they hold.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * in.Below(40)));
        break;
    }
  }

  if (in.Bit()) client->Close(); else client->Stop();
  delete client;
  observer.ReleaseKept();
  ledger.ExpectBalanced("after the client was deleted");
  return 0;
}
