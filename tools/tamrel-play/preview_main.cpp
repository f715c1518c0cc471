// tamrel-preview: renders a preview of the built-in clip (or a file)
// through the preview client: the first pictures of its video track are
// pushed, the client decodes them on its worker, and the picture it reports
// at the end of the stream is written as a PNG.
//
// The preview client frees the samples it is given with delete[], so they
// are allocated here as new uint8_t[] blocks; the frames it decodes come
// from the same allocator and go back through its Release.
#include <Platform/MediaClient/interface/TamrelMediaClient.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "EmbeddedClip.h"
#include "MediaSource.h"
#include "PlayOptions.h"
#include "PngWriter.h"

namespace {

using namespace Tamrel;

class ArrayAllocator : public StreamAllocator {
 public:
  Stream* Allocate(const uint64_t& size) override {
    return NewStreamRecord(size < sizeof(Stream) ? sizeof(Stream) : size);
  }
  void Release(Stream* stream) override { DeleteStreamRecord(stream); }
};

class PreviewWriter : public PreviewMediaClientObserver {
 public:
  explicit PreviewWriter(std::string path) : path(std::move(path)) {}
  void OnFrame(PreviewMediaClient*, Stream*) override {}
  int OnStreamEnd(PreviewMediaClient*, Stream* frame) override {
    std::string result;
    if (frame != nullptr && frame->type == kStreamVideo && !frame->encoded &&
        frame->desc.videoRaw.pixelFormat == kPixelFormatRGB24) {
      const int w = frame->desc.videoRaw.video.width;
      const int h = frame->desc.videoRaw.video.height;
      std::string error;
      if (int64_t(frame->payloadLength) >= int64_t(w) * h * 3 &&
          PngWriter::Write(path, frame->Payload(), w, h, w * 3, error) == 0) {
        result = "preview " + std::to_string(w) + "x" + std::to_string(h) + " of the picture at " +
                 std::to_string(frame->time) + " ms written to " + path;
      } else {
        result = "the preview could not be written: " + error;
      }
    } else {
      result = "no picture was decoded for the preview";
    }
    std::lock_guard<std::mutex> hold(mutex);
    message = result;
    done = true;
    changed.notify_all();
    return 0;
  }
  bool Wait(std::string& out) {
    std::unique_lock<std::mutex> hold(mutex);
    const bool ended = changed.wait_for(hold, std::chrono::seconds(20), [&] { return done; });
    out = message;
    return ended;
  }

 private:
  const std::string path;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;        // guarded by mutex
  std::string message;      // guarded by mutex
};

}  // namespace

constexpr const char* kUsage =
    "usage: tamrel-preview [FILE|-] [OUT.png]\n"
    "  Decodes the first pictures of FILE's video track (\"-\" or none: the\n"
    "  built-in clip) through the preview client and writes the picture it\n"
    "  reports as a PNG (default tamrel-preview.png).\n";

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // "-" is the built-in clip; any other word starting with '-' is an
    // option this program does not have, not a file name.
    if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "tamrel-preview: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (argc > 3) {
    std::fprintf(stderr, "tamrel-preview: too many arguments\n%s", kUsage);
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);  // failures are reported here, in one line
  const std::string out = argc > 2 ? argv[2] : "tamrel-preview.png";
  MediaSource source;
  const Guid sourceGuid = Guid::Parse("{7A3E0001-0000-4000-8000-00000000C11F}");
  const int opened = argc > 1 && std::strcmp(argv[1], "-") != 0
                         ? source.Open(argv[1], sourceGuid)
                         : source.OpenMemory(EmbeddedClip::Data(), EmbeddedClip::Size(), sourceGuid);
  if (opened != 0) {
    std::fprintf(stderr, "tamrel-preview: %s\n", source.Error().c_str());
    return 1;
  }
  int track = -1;
  for (const TrackInfo& t : source.Tracks())
    if (t.type == kStreamVideo && track < 0) track = t.index;
  const std::string pluginDir = PlayOptions::FindPluginDir();
  if (track < 0 || source.SelectTrack(track) != 0 || pluginDir.empty()) {
    std::fprintf(stderr, "tamrel-preview: %s\n", track < 0 ? "no video track the plug-ins decode" : "no codec plug-in found");
    return 1;
  }

  ArrayAllocator allocator;
  PreviewWriter writer(out);
  PreviewMediaClient* client = nullptr;
  if (CreatePreviewMediaClient(client) != kOk) return 1;
  client->SetStreamAllocator(&allocator);
  client->SetPluginDir(std::wstring(pluginDir.begin(), pluginDir.end()));
  client->SetOutputFormats({kPixelFormatRGB24});
  client->SetObserver(&writer);
  client->Initialize(1);
  client->Open();
  client->Start();
  // A handful of pictures from the first key frame on, then the end.
  Stream latest;
  bool any = false;
  for (int n = 0; n < 12; ++n) {
    Stream* sample = nullptr;
    if (source.ReadNext(allocator, &sample) != 0 || sample == nullptr) break;
    latest = *sample;  // its header, for the end record
    any = true;
    client->PushStream(sample);  // the client frees it
  }
  if (any) {
    Stream* end = allocator.Allocate(sizeof(Stream));
    *end = latest;
    end->encoded = 0;  // nothing to decode in the end record itself
    end->state = kStateEndOfStream;
    end->payloadLength = 0;
    end->extensionLength = 0;
    client->PushStream(end);
  }
  std::string message;
  const bool ended = writer.Wait(message);
  delete client;
  std::fprintf(stderr, "tamrel-preview: %s\n", ended ? message.c_str() : "the preview client did not report");
  return ended && message.rfind("preview ", 0) == 0 ? 0 : 1;
}
