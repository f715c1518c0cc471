// The script of the scripted codec module (libtamrel_scripted_codec.so/.dll),
// shared by the module and the tests that drive it.
//
// The module registers four codec classes under kCodecPluginTypeId, in this
// loader order: an audio decoder, two video decoders (A and B) and a third
// video decoder whose class id is the one the codec manager's built-in table
// prefers for codec type {657A52C2-F5E8-444D-AFD6-261955521B32}. Every class
// does only what its ClassScript says and counts and logs every call, so a
// test can prove which instances were made, asked and destroyed, and in what
// order.
//
// A test reaches the module's one Control through the exported accessor
// TamrelScriptedCodecControl. Opening the module's path (Test::FindModuleSymbol)
// gives the very module the PluginLoader holds, so both see the same Control:
//
//   Scripted::Control& c = *Scripted::OpenControl();   // tests only
//   c.Reset();
//   c[Scripted::kVideoA].Accept(codecType);
//   c[Scripted::kVideoA].Support(kPixelFormatI420);
//   c[Scripted::kVideoA].ResultOnMarker(7, kErrNoOutput);
//   PluginLoader* loader = CreateCodecLoader(Scripted::Directory());
//
// Decoding. The first four bytes of the decoder input are the sample's
// marker (little-endian; bytes past the input's end count as 0). A video
// decoder writes the four marker bytes and then fillByte up to the capacity it
// is given; an audio decoder writes the marker bytes and fillByte up to
// audioOutputBytes (at most the capacity). Both report the bytes written plus
// lengthDelta (a positive delta over-reports). A FrameRule replaces the result
// of a DecodeFrame call by its marker or by the class's DecodeFrame call index
// (0-based, counted over all instances of the class since Reset); a rule
// result other than 0 writes nothing.
//
// Picture identity. A video class whose reportsIdentity is set takes the
// picture-identity option and decodes through DecodePicture: it holds up to
// delayDepth pictures back and, whenever it holds more, writes the held
// picture with the smallest marker (so markers in display order make it
// reorder as a decoder of B-frames does), reporting that picture's identity.
// A drain writes the next held picture, or gives 1705 when none is left; a
// discard forgets them. A class without reportsIdentity refuses the option,
// as a decoder of the first generation does, and DecodePicture is never
// called on it (decodePictures counts any call that is).
//
// Threads: every scalar and counter is atomic, so decoders on several threads
// may be scripted and counted under ThreadSanitizer. The Guid list of
// accepted codec types is plain memory: set it before any decoding starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Guid.h"

namespace Tamrel::Scripted {

// The classes, by loader order.
enum ClassIndex : int { kAudio = 0, kVideoA = 1, kVideoB = 2, kVideoPreferred = 3, kClassCount = 4 };

inline const Guid kAudioClassId = Guid::Parse("{A0D10001-5C71-4E2B-9A61-0000000000A0}");
inline const Guid kVideoAClassId = Guid::Parse("{B1DE0001-5C71-4E2B-9A61-0000000000A1}");
inline const Guid kVideoBClassId = Guid::Parse("{B1DE0002-5C71-4E2B-9A61-0000000000A2}");
inline const Guid kVideoPreferredClassId = Guid::Parse("{3DD85B73-8A51-4F30-97E3-6A3839FF9258}");

inline const Guid& ClassId(int index) {
  static const Guid* const ids[kClassCount] = {&kAudioClassId, &kVideoAClassId, &kVideoBClassId,
                                               &kVideoPreferredClassId};
  return *ids[index];
}

// Calls the module logs, in call order.
enum Op : int {
  kOpNone = 0,
  kOpCreate,
  kOpCreateNull,  // the factory was asked and, as scripted, gave nothing
  kOpProbe,
  kOpGetError,
  kOpAccepts,
  kOpSupportsFormat,
  kOpDecodeFrame,
  kOpIsReady,
  kOpGetOutputDesc,
  kOpShutdown,
  kOpDestroy,
  kOpDecodePicture,  // marker: the input's (0 for a drain or a discard)
};

constexpr int kMaxAcceptedTypes = 4;
constexpr int kMaxFormats = 12;
constexpr int kMaxRules = 8;
constexpr int kMaxEvents = 1024;

struct FrameRule {
  enum Match : int { kNone = 0, kByMarker = 1, kByCall = 2 };
  std::atomic<int> match{kNone};
  std::atomic<uint32_t> value{0};  // the marker, or the call index
  std::atomic<int> result{0};
};

struct CallEvent {
  std::atomic<int> op{kOpNone};
  std::atomic<int> classIndex{-1};
  std::atomic<int> instance{0};     // 1, 2, ... in creation order since Reset
  std::atomic<uint32_t> marker{0};  // DecodeFrame: the input's marker
  std::atomic<int> frameType{-1};   // DecodeFrame (video): the frameType given
  std::atomic<int> result{0};       // DecodeFrame: the result returned
};

struct ClassScript {
  // --- behaviour ---
  std::atomic<int> createNull{0};   // the factory gives no instance
  std::atomic<int> notACodec{0};    // AsCodec gives null: a plain Plugin
  std::atomic<int> error{0};        // what GetError returns
  Guid acceptedTypes[kMaxAcceptedTypes];  // Accepts is non-zero for these (any kind)
  std::atomic<int> acceptedCount{0};
  std::atomic<uint32_t> formats[kMaxFormats] = {};  // SupportsFormat is non-zero for these
  std::atomic<int> formatCount{0};
  FrameRule rules[kMaxRules];
  std::atomic<int> ruleCount{0};
  std::atomic<int64_t> lengthDelta{0};      // reported length = bytes written + delta
  std::atomic<uint8_t> fillByte{0xEE};
  // Video only: picture identity (see above).
  std::atomic<int> reportsIdentity{0};
  std::atomic<int> delayDepth{0};
  // Video only: the class takes "thread_type" and "threads"; the last values
  // taken ("threads" 0 until one is taken; frameThreads 1 once "frame" is).
  std::atomic<int> takesThreads{0};
  std::atomic<int> threads{0};
  std::atomic<int> frameThreads{0};
  // Video with identity: pictures that need references from an earlier
  // group of pictures. Picture `marker` comes out only when the instance
  // was given picture `after` since it last started afresh (made,
  // discarded, or drained to the end); otherwise it is dropped, as a
  // decoder drops a picture it could not make whole: no picture, nothing
  // held.
  std::atomic<uint32_t> needMarkers[kMaxRules] = {};
  std::atomic<uint32_t> needAfter[kMaxRules] = {};
  std::atomic<int> needCount{0};
  // Audio only.
  std::atomic<uint32_t> audioOutputBytes{64};
  std::atomic<intptr_t> ready{1};           // IsReady
  std::atomic<int> fillsDesc{1};            // GetOutputDesc fills the descriptor
  std::atomic<uint16_t> channels{2};
  std::atomic<uint32_t> sampleRate{48000};
  std::atomic<uint16_t> bitsPerSample{16};

  // --- counters, since Reset ---
  std::atomic<int> factoryCalls{0};  // instances asked for, null results included
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> destroyedWithoutShutdown{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> probes{0};
  std::atomic<int> getErrors{0};
  std::atomic<int> accepts{0};
  std::atomic<int> supportsFormat{0};
  std::atomic<int> decodeFrames{0};
  std::atomic<int> decodePictures{0};  // drains and discards included
  std::atomic<int> drains{0};
  std::atomic<int> discards{0};
  std::atomic<int> heldPictures{0};    // held now, over all instances
  std::atomic<int> isReady{0};
  std::atomic<int> getOutputDesc{0};

  // --- the last call's arguments ---
  std::atomic<int32_t> lastKind{0};             // Probe / Accepts
  std::atomic<uint32_t> lastInputLength{0};     // DecodeFrame
  std::atomic<uint32_t> lastCapacity{0};
  std::atomic<uint32_t> lastOutputLengthIn{0};  // *outputLength on entry
  std::atomic<uint32_t> lastFormat{0};
  std::atomic<int32_t> lastWidth{0};
  std::atomic<int32_t> lastHeight{0};
  std::atomic<int> lastFrameType{-1};

  void Accept(const Guid& codecType) {
    const int n = acceptedCount.load();
    if (n < kMaxAcceptedTypes) {
      acceptedTypes[n] = codecType;
      acceptedCount.store(n + 1);
    }
  }
  void Support(uint32_t pixelFormat) {
    const int n = formatCount.load();
    if (n < kMaxFormats) {
      formats[n].store(pixelFormat);
      formatCount.store(n + 1);
    }
  }
  void ResultOnMarker(uint32_t marker, int result) { AddRule(FrameRule::kByMarker, marker, result); }
  void ResultOnCall(uint32_t callIndex, int result) { AddRule(FrameRule::kByCall, callIndex, result); }
  void NeedsEarlier(uint32_t marker, uint32_t after) {
    const int n = needCount.load();
    if (n < kMaxRules) {
      needMarkers[n].store(marker);
      needAfter[n].store(after);
      needCount.store(n + 1);
    }
  }
  // The picture `marker` needs since a fresh start, when it needs one.
  bool Needs(uint32_t marker, uint32_t& after) const {
    const int n = needCount.load();
    for (int i = 0; i < n && i < kMaxRules; ++i) {
      if (needMarkers[i].load() == marker) {
        after = needAfter[i].load();
        return true;
      }
    }
    return false;
  }

  bool Accepts(const Guid& codecType) const {
    const int n = acceptedCount.load();
    for (int i = 0; i < n && i < kMaxAcceptedTypes; ++i)
      if (acceptedTypes[i] == codecType) return true;
    return false;
  }
  bool Supports(uint32_t pixelFormat) const {
    const int n = formatCount.load();
    for (int i = 0; i < n && i < kMaxFormats; ++i)
      if (formats[i].load() == pixelFormat) return true;
    return false;
  }
  // The scripted result of a DecodeFrame call, 0 when no rule matches.
  int ScriptedResult(uint32_t marker, uint32_t callIndex) const {
    const int n = ruleCount.load();
    for (int i = 0; i < n && i < kMaxRules; ++i) {
      const int match = rules[i].match.load();
      const uint32_t value = rules[i].value.load();
      if ((match == FrameRule::kByMarker && value == marker) || (match == FrameRule::kByCall && value == callIndex))
        return rules[i].result.load();
    }
    return 0;
  }

  void Reset() {
    createNull = 0;
    notACodec = 0;
    error = 0;
    for (Guid& g : acceptedTypes) g = Guid();
    acceptedCount = 0;
    for (auto& f : formats) f = 0;
    formatCount = 0;
    for (FrameRule& r : rules) {
      r.match = FrameRule::kNone;
      r.value = 0;
      r.result = 0;
    }
    ruleCount = 0;
    for (int i = 0; i < kMaxRules; ++i) {
      needMarkers[i] = 0;
      needAfter[i] = 0;
    }
    needCount = 0;
    lengthDelta = 0;
    fillByte = 0xEE;
    reportsIdentity = 0;
    delayDepth = 0;
    takesThreads = 0;
    threads = 0;
    frameThreads = 0;
    audioOutputBytes = 64;
    ready = 1;
    fillsDesc = 1;
    channels = 2;
    sampleRate = 48000;
    bitsPerSample = 16;
    for (std::atomic<int>* c : {&factoryCalls, &created, &destroyed, &destroyedWithoutShutdown, &shutdowns, &probes, &getErrors,
                                &accepts, &supportsFormat, &decodeFrames, &decodePictures, &drains, &discards, &heldPictures, &isReady,
                                &getOutputDesc})
      c->store(0);
    lastKind = 0;
    lastInputLength = 0;
    lastCapacity = 0;
    lastOutputLengthIn = 0;
    lastFormat = 0;
    lastWidth = 0;
    lastHeight = 0;
    lastFrameType = -1;
  }

 private:
  void AddRule(int match, uint32_t value, int result) {
    const int n = ruleCount.load();
    if (n < kMaxRules) {
      rules[n].match.store(match);
      rules[n].value.store(value);
      rules[n].result.store(result);
      ruleCount.store(n + 1);
    }
  }
};

struct Control {
  ClassScript classes[kClassCount];
  std::atomic<int> liveInstances{0};  // made and not yet destroyed, over all classes
  std::atomic<int> nextInstance{0};
  CallEvent log[kMaxEvents];
  std::atomic<int> logCount{0};       // may exceed kMaxEvents; later events are not kept

  Control() { Reset(); }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  ClassScript& operator[](int classIndex) { return classes[classIndex]; }

  // Back to the default script (no class accepts anything or supports any
  // format) with every counter and the log cleared. liveInstances is kept:
  // it counts instances, which may outlive a test's script.
  void Reset() {
    for (ClassScript& c : classes) c.Reset();
    nextInstance = 0;
    for (CallEvent& e : log) {
      e.op = kOpNone;
      e.classIndex = -1;
      e.instance = 0;
      e.marker = 0;
      e.frameType = -1;
      e.result = 0;
    }
    logCount = 0;
  }

  void Append(int op, int classIndex, int instance, uint32_t marker = 0, int frameType = -1, int result = 0) {
    const int i = logCount.fetch_add(1);
    if (i >= kMaxEvents) return;
    log[i].op = op;
    log[i].classIndex = classIndex;
    log[i].instance = instance;
    log[i].marker = marker;
    log[i].frameType = frameType;
    log[i].result = result;
  }
  int EventCount() const {
    const int n = logCount.load();
    return n < kMaxEvents ? n : kMaxEvents;
  }
};

using ControlAccessor = Control* (*)();
constexpr const char* kControlAccessorName = "TamrelScriptedCodecControl";
constexpr const char* kModuleFileName = "libtamrel_scripted_codec" TAMREL_MODULE_SUFFIX;

}  // namespace Tamrel::Scripted

// Test side: where the module lies and how to reach its Control.
#if defined(TAMREL_TEST_PLUGIN_ROOT)
#include "SystemProbe.h"

namespace Tamrel::Scripted {

// Directories under the test plug-in root, as a loader wants them.
inline std::wstring PluginDirectory(const char* name) {
  const std::string path = std::string(TAMREL_TEST_PLUGIN_ROOT) + "/" + name;
  return std::wstring(path.begin(), path.end());
}
inline std::wstring Directory() { return PluginDirectory("scripted"); }

// The module's Control, or null when the module cannot be opened. The module
// stays open for the rest of the program, so its Control outlives every
// loader.
inline Control* OpenControl() {
  static Control* const control = []() -> Control* {
    const std::string path = std::string(TAMREL_TEST_PLUGIN_ROOT) + "/scripted/" + kModuleFileName;
    auto accessor = reinterpret_cast<ControlAccessor>(Test::FindModuleSymbol(path, kControlAccessorName));
    return accessor != nullptr ? accessor() : nullptr;
  }();
  return control;
}

}  // namespace Tamrel::Scripted
#endif
