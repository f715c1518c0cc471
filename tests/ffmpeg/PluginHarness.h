// PluginHarness: loads the FFmpeg codec module through PluginLoader and
// drives its decoders the way the codec manager does: the sample travels in
// a Stream record and the picture or sound is written into the payload of a
// record from the ledger allocator, sized for the chosen format.
//
// Every output record is allocated with a guard zone behind the capacity
// that the decoder is given; the harness fails the test when a decoder
// writes into it, writes anything on a failed decode, or touches
// payloadLength when it reports no output. libavcodec and libswscale are not
// instrumented by the sanitizers, so this is what catches their overruns.
//
// Used on the test's thread only. Decoders must be destroyed before the
// harness (it owns the loader, which unloads the module).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "AudioDecoder.h"
#include "ClipReader.h"
#include "Guid.h"
#include "LedgerAllocator.h"
#include "PluginLoader.h"
#include "VideoDecoder.h"

namespace Tamrel::Test {

struct PluginDeleter {
  void operator()(Plugin* plugin) const {
    plugin->Shutdown();
    delete plugin;
  }
};
using PluginPtr = std::unique_ptr<Plugin, PluginDeleter>;

struct DecodeOutcome {
  int result = -1;
  std::vector<uint8_t> bytes;  // the output, only when result is 0
  AudioRawDesc desc;           // audio only
};

class PluginHarness {
 public:
  static constexpr uint32_t kGuardBytes = 256;

  PluginHarness();

  // False when the module could not be loaded.
  bool Loaded() const { return loaded; }
  PluginLoader& Loader() { return loader; }
  LedgerAllocator& Ledger() { return ledger; }

  // A new instance of the class, or null.
  PluginPtr New(const Guid& classId);
  static VideoDecoder* AsVideo(const PluginPtr& p);
  static AudioDecoder* AsAudio(const PluginPtr& p);

  // One video sample (payload bytes, key frame or not) of the given codec
  // type and header size, decoded into a record of capacity bytes in
  // pixelFormat. A capacity of -1 means the format's picture size.
  DecodeOutcome DecodeVideo(VideoDecoder& decoder, const Guid& codecType, const std::vector<uint8_t>& payload,
                            bool key, int32_t width, int32_t height, uint32_t pixelFormat,
                            int64_t capacity = -1);
  // One audio sample decoded into a record of capacity bytes (the codec
  // manager's 512000 by default).
  DecodeOutcome DecodeAudio(AudioDecoder& decoder, const Guid& codecType, const std::vector<uint8_t>& payload,
                            uint32_t capacity = 512000);

 private:
  // Checks the guard zone and, after a failure, that nothing was written.
  void CheckOutput(const Stream* out, uint32_t capacity, int result, uint32_t lengthBefore);

  LedgerAllocator ledger;
  PluginLoader loader;
  bool loaded = false;
};

}  // namespace Tamrel::Test
