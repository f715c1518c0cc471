// The scripted codec module: codec plug-in classes that do exactly what the
// test's script (ScriptedCodecControl.h) says, and count and log every call.
// Built against the interface headers only; it does not link the library.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AudioDecoder.h"
#include "PluginModule.h"
#include "ScriptedCodecControl.h"
#include "VideoDecoder.h"

namespace Tamrel::Scripted {
namespace {

// The module's single script and record, which the factories, the decoders and the exported
// accessor all share. A host gets the class table, calls a factory for an instance, and that
// instance looks its ClassScript up here on each call, so a test can change behaviour while
// decoders are alive. Both decoders embed an Instance for identity, lifetime counts and the calls
// they have in common. Compressed input is reduced to a marker, the marker and call index select a
// result, and only a result of 0 leads to output.
Control control;

// Missing bytes stay 0 because head is zeroed first, so null or empty input gives marker 0. Input
// bytes 07 01 with length 2 give 0x0107, that is 263.
uint32_t MarkerOf(const uint8_t* input, uint32_t length) {
  uint8_t head[4] = {};
  if (input != nullptr) std::memcpy(head, input, length < 4 ? length : 4);
  return uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
}

// Writes the marker bytes, then the fill byte, into count bytes of output.
void WritePicture(uint8_t* output, uint32_t count, uint32_t marker, uint8_t fill) {
  // A count below 4 truncates the marker instead of overrunning output: with count 2, marker 263
  // writes only 07 01.
  for (uint32_t i = 0; i < count; ++i) output[i] = i < 4 ? uint8_t(marker >> (8 * i)) : fill;
}

// The sum is made in 64 bits so that a negative delta cannot wrap, then clamped to the uint32_t
// range. Written 64 with delta 8 reports 72; with delta -100 it reports 0.
uint32_t ReportedLength(uint32_t written, int64_t delta) {
  int64_t reported = int64_t(written) + delta;
  if (reported < 0) reported = 0;
  if (reported > int64_t(UINT32_MAX)) reported = UINT32_MAX;
  return uint32_t(reported);
}

// What every scripted instance shares: its class, its number and whether it
// was shut down before its deletion.
class Instance {
 public:
  // Numbers start at 1 because fetch_add returns the old value; 0 is left for the event of a
  // factory that gave no instance. The class index must be set before the body runs, since
  // Script() uses it.
  explicit Instance(int classIndexValue) : classIndex(classIndexValue), id(control.nextInstance.fetch_add(1) + 1) {
    Script().created.fetch_add(1);
    control.liveInstances.fetch_add(1);
    control.Append(kOpCreate, classIndex, id);
  }
  ~Instance() {
    ClassScript& s = Script();
    // Deletion without an earlier Shutdown is still counted as a destruction; this extra counter
    // tells the two endings apart.
    if (!shutDown) s.destroyedWithoutShutdown.fetch_add(1);
    s.destroyed.fetch_add(1);
    control.liveInstances.fetch_sub(1);
    control.Append(kOpDestroy, classIndex, id);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  ClassScript& Script() const { return control[classIndex]; }

  int OnGetError() {
    Script().getErrors.fetch_add(1);
    control.Append(kOpGetError, classIndex, id);
    return Script().error.load();
  }
  void OnShutdown() {
    shutDown = true;
    Script().shutdowns.fetch_add(1);
    control.Append(kOpShutdown, classIndex, id);
  }
  // Records the kind and always answers 0; the script has no setting for this result.
  int OnProbe(const int32_t& kind) {
    Script().probes.fetch_add(1);
    Script().lastKind.store(kind);
    control.Append(kOpProbe, classIndex, id);
    return 0;
  }
  // The kind is stored for the test to inspect but has no part in the answer, which depends on the
  // codec type alone.
  int OnAccepts(const Guid& codecType, const int32_t& kind) {
    Script().accepts.fetch_add(1);
    Script().lastKind.store(kind);
    control.Append(kOpAccepts, classIndex, id);
    return Script().Accepts(codecType) ? 1 : 0;
  }
  bool IsCodec() const { return Script().notACodec.load() == 0; }

  const int classIndex;
  const int id;

 private:
  bool shutDown = false;
};

class ScriptedVideo final : public VideoDecoder {
 public:
  explicit ScriptedVideo(int classIndex) : self(classIndex) {}

  // Asking for the codec interface is neither counted nor logged. The flag is read anew each time,
  // so the answer can change during an instance's life.
  Codec* AsCodec() override { return self.IsCodec() ? this : nullptr; }
  int GetError() override { return self.OnGetError(); }
  void Shutdown() override { self.OnShutdown(); }
  int Probe(const Guid& codecType, const int32_t& kind) override { return self.OnProbe(kind); }
  int Accepts(const Guid& codecType, const int32_t& kind) override { return self.OnAccepts(codecType, kind); }

  int SupportsFormat(uint32_t pixelFormat) override {
    ClassScript& s = self.Script();
    s.supportsFormat.fetch_add(1);
    // The event has no field for a pixel format, so the format asked about is kept in its marker
    // field.
    control.Append(kOpSupportsFormat, self.classIndex, self.id, pixelFormat);
    return s.Supports(pixelFormat) ? 1 : 0;
  }

  // Takes this instance's undelivered pictures out of the class-wide held count. The body runs
  // before the members are destroyed, so self and held are still usable.
  ~ScriptedVideo() override { self.Script().heldPictures.fetch_sub(int(held.size())); }

  // Returns 0 for an option taken and 104 for one refused. The identity option is taken only with
  // value "1" and does not depend on takesThreads; the thread options depend on it entirely.
  int SetOption(const char* name, const char* value) override {
    if (name != nullptr && value != nullptr && std::strcmp(name, kOptionPictureIdentity) == 0 &&
        std::strcmp(value, "1") == 0 && self.Script().reportsIdentity.load() != 0)
      return 0;
    ClassScript& s = self.Script();
    if (name == nullptr || value == nullptr || s.takesThreads.load() == 0) return 104;
    if (std::strcmp(name, "thread_type") == 0) {
      // Any value other than "frame" is taken too and sets the flag back to 0.
      s.frameThreads = std::strcmp(value, "frame") == 0 ? 1 : 0;
      return 0;
    }
    if (std::strcmp(name, "threads") == 0) {
      s.threads = std::atoi(value);
      return 0;
    }
    return 104;
  }

  // Null pointers select the operation: no input and no output discards, no input alone drains,
  // and anything with input decodes. At most one picture is written per call, and it may come from
  // an earlier call's input.
  int DecodePicture(const uint8_t* input, uint32_t inputLength, uint64_t identity, const int32_t* widthHeight,
                    uint16_t frameType, uint8_t* output, uint32_t capacity, uint32_t* outputLength,
                    uint32_t pixelFormat, uint64_t* pictureIdentity) override {
    ClassScript& s = self.Script();
    s.decodePictures.fetch_add(1);
    // This must come before the drain test, which looks at input alone and would also match a
    // discard.
    if (input == nullptr && output == nullptr) {
      s.discards.fetch_add(1);
      s.heldPictures.fetch_sub(int(held.size()));
      held.clear();
      given.clear();
      control.Append(kOpDecodePicture, self.classIndex, self.id, 0, -1, 1705);
      return 1705;
    }
    if (input == nullptr) {
      s.drains.fetch_add(1);
      // The result is settled and logged before WriteHeld removes the picture, because
      // held.empty() could differ afterwards.
      const int result = held.empty() ? 1705 : 0;
      control.Append(kOpDecodePicture, self.classIndex, self.id, 0, -1, result);
      if (result != 0) {
        given.clear();  // drained to the end: the next picture starts afresh
        return result;
      }
      return WriteHeld(output, capacity, outputLength, pictureIdentity);
    }
    // DecodeFrame draws on the same counter, so call-index rules number both kinds of decode
    // together. Drains and discards have returned by now and use up no index.
    const uint32_t callIndex = uint32_t(s.decodeFrames.fetch_add(1));
    NoteArguments(inputLength, widthHeight, frameType, capacity, outputLength, pixelFormat);
    const uint32_t marker = MarkerOf(input, inputLength);
    const int result = s.ScriptedResult(marker, callIndex);
    // A scripted failure leaves before given and held change, so this picture cannot satisfy a
    // later picture's need.
    if (result != 0) {
      control.Append(kOpDecodePicture, self.classIndex, self.id, marker, frameType, result);
      return result;
    }
    uint32_t needed = 0;
    // The search runs before this marker is added, so a picture cannot satisfy its own need. A
    // dropped picture is still added and can satisfy later ones. If 5 needs 3, giving 5, 3, 5
    // drops the first 5 and keeps the second.
    const bool missing =
        s.Needs(marker, needed) && std::find(given.begin(), given.end(), needed) == given.end();
    given.push_back(marker);
    if (missing) {
      control.Append(kOpDecodePicture, self.classIndex, self.id, marker, frameType, 1705);
      return 1705;
    }
    held.push_back({identity, marker});
    s.heldPictures.fetch_add(1);
    // The new picture counts towards the depth. With depth 1 and markers 1, 4, 2, the first call
    // gives 1705, the second writes 1, the third writes 2, and a drain then writes 4. Depth 0
    // writes each picture at once.
    const bool out = int(held.size()) > s.delayDepth.load();
    control.Append(kOpDecodePicture, self.classIndex, self.id, marker, frameType, out ? 0 : 1705);
    if (!out) return 1705;
    return WriteHeld(output, capacity, outputLength, pictureIdentity);
  }

  // Produces output in the same call and never touches held or given, so delay depth and needs do
  // not apply. A result of 0 fills the whole capacity, whatever the width and height say.
  int DecodeFrame(const uint8_t* input, uint32_t inputLength, const int32_t* widthHeight, uint16_t frameType,
                  uint8_t* output, uint32_t capacity, uint32_t* outputLength, uint32_t pixelFormat) override {
    ClassScript& s = self.Script();
    const uint32_t callIndex = uint32_t(s.decodeFrames.fetch_add(1));
    NoteArguments(inputLength, widthHeight, frameType, capacity, outputLength, pixelFormat);
    const uint32_t marker = MarkerOf(input, inputLength);
    const int result = s.ScriptedResult(marker, callIndex);
    control.Append(kOpDecodeFrame, self.classIndex, self.id, marker, frameType, result);
    if (result != 0) return result;
    WritePicture(output, capacity, marker, s.fillByte.load());
    const uint32_t reported = ReportedLength(capacity, s.lengthDelta.load());
    std::memcpy(outputLength, &reported, sizeof(reported));
    return 0;
  }

 private:
  // Pictures leave in marker order rather than arrival order, so each one carries the identity its
  // input came with.
  struct Held {
    uint64_t identity;
    uint32_t marker;
  };

  // Called before the scripted result is looked up, so failing calls leave their arguments too.
  // widthHeight must point to two values and outputLength to a readable one; copying with memcpy
  // puts no alignment demand on either.
  void NoteArguments(uint32_t inputLength, const int32_t* widthHeight, uint16_t frameType, uint32_t capacity,
                     const uint32_t* outputLength, uint32_t pixelFormat) {
    ClassScript& s = self.Script();
    int32_t size[2] = {};
    std::memcpy(size, widthHeight, sizeof(size));
    uint32_t lengthIn = 0;
    std::memcpy(&lengthIn, outputLength, sizeof(lengthIn));
    s.lastInputLength = inputLength;
    s.lastCapacity = capacity;
    s.lastOutputLengthIn = lengthIn;
    s.lastFormat = pixelFormat;
    s.lastWidth = size[0];
    s.lastHeight = size[1];
    s.lastFrameType = frameType;
  }

  // Writes the held picture with the smallest marker and forgets it.
  int WriteHeld(uint8_t* output, uint32_t capacity, uint32_t* outputLength, uint64_t* pictureIdentity) {
    // Precondition: held is not empty, which both callers make sure of.
    ClassScript& s = self.Script();
    size_t first = 0;
    // The strict comparison keeps the earliest of equal markers, and erase preserves the order of
    // the rest, so duplicates leave in arrival order.
    for (size_t i = 1; i < held.size(); ++i)
      if (held[i].marker < held[first].marker) first = i;
    // Copied by value because the erase below would invalidate a reference into the vector.
    const Held picture = held[first];
    held.erase(held.begin() + std::ptrdiff_t(first));
    s.heldPictures.fetch_sub(1);
    WritePicture(output, capacity, picture.marker, s.fillByte.load());
    const uint32_t reported = ReportedLength(capacity, s.lengthDelta.load());
    std::memcpy(outputLength, &reported, sizeof(reported));
    *pictureIdentity = picture.identity;
    return 0;
  }

  // Declared first, so it is destroyed last, after the vectors below.
  Instance self;
  std::vector<Held> held;
  std::vector<uint32_t> given;  // markers given since the last fresh start
};

class ScriptedAudio final : public AudioDecoder {
 public:
  explicit ScriptedAudio(int classIndex) : self(classIndex) {}

  Codec* AsCodec() override { return self.IsCodec() ? this : nullptr; }
  int GetError() override { return self.OnGetError(); }
  void Shutdown() override { self.OnShutdown(); }
  int Probe(const Guid& codecType, const int32_t& kind) override { return self.OnProbe(kind); }
  int Accepts(const Guid& codecType, const int32_t& kind) override { return self.OnAccepts(codecType, kind); }

  intptr_t IsReady() override {
    ClassScript& s = self.Script();
    s.isReady.fetch_add(1);
    control.Append(kOpIsReady, self.classIndex, self.id);
    return s.ready.load();
  }

  // Returns 0 and leaves the descriptor untouched when scripted not to fill it, otherwise fills
  // three fields and returns 1.
  int GetOutputDesc(int reserved, AudioRawDesc* desc) override {
    ClassScript& s = self.Script();
    s.getOutputDesc.fetch_add(1);
    control.Append(kOpGetOutputDesc, self.classIndex, self.id);
    if (s.fillsDesc.load() == 0) return 0;
    desc->channels = s.channels.load();
    desc->sampleRate = s.sampleRate.load();
    desc->bitsPerSample = s.bitsPerSample.load();
    return 1;
  }

  // The output size comes from the script, not from the input. The event gets frame type -1 as
  // audio has none, and desc is left unwritten.
  int DecodeFrame(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                  uint32_t* outputLength, AudioRawDesc* desc) override {
    ClassScript& s = self.Script();
    const uint32_t callIndex = uint32_t(s.decodeFrames.fetch_add(1));
    uint32_t lengthIn = 0;
    std::memcpy(&lengthIn, outputLength, sizeof(lengthIn));
    s.lastInputLength = inputLength;
    s.lastCapacity = capacity;
    s.lastOutputLengthIn = lengthIn;
    const uint32_t marker = MarkerOf(input, inputLength);
    const int result = s.ScriptedResult(marker, callIndex);
    control.Append(kOpDecodeFrame, self.classIndex, self.id, marker, -1, result);
    if (result != 0) return result;
    uint32_t written = s.audioOutputBytes.load();
    // The clamp comes before the delta is applied, so the report builds on what was really
    // written: 64 scripted bytes, capacity 48 and delta 8 write 48 and report 56.
    if (written > capacity) written = capacity;
    WritePicture(output, written, marker, s.fillByte.load());
    const uint32_t reported = ReportedLength(written, s.lengthDelta.load());
    std::memcpy(outputLength, &reported, sizeof(reported));
    (void)desc;
    return 0;
  }

 private:
  Instance self;
};

// The class table holds plain function pointers without arguments, so the class index is built
// into a separate instantiation for each class.
template <int kIndex>
Plugin* Create() {
  // Counted before the null check, so factoryCalls minus created gives the number of refused
  // requests.
  control[kIndex].factoryCalls.fetch_add(1);
  if (control[kIndex].createNull.load() != 0) {
    control.Append(kOpCreateNull, kIndex, 0);
    return nullptr;
  }
  // Every index other than kAudio makes a video decoder. The object is allocated with new and
  // handed over; the module keeps no pointer to it.
  if (kIndex == kAudio) return new ScriptedAudio(kIndex);
  return new ScriptedVideo(kIndex);
}

}  // namespace
}  // namespace Tamrel::Scripted

extern "C" TAMREL_PLUGIN_EXPORT const Tamrel::PluginModuleInfo* TamrelGetPluginModule() {
  using namespace Tamrel::Scripted;
  // Built on first use, after the class ids it copies exist.
  static const Tamrel::PluginClassInfo classes[kClassCount] = {
      {Tamrel::kCodecPluginTypeId, kAudioClassId, "scripted audio", &Create<kAudio>},
      {Tamrel::kCodecPluginTypeId, kVideoAClassId, "scripted video A", &Create<kVideoA>},
      {Tamrel::kCodecPluginTypeId, kVideoBClassId, "scripted video B", &Create<kVideoB>},
      {Tamrel::kCodecPluginTypeId, kVideoPreferredClassId, "scripted preferred video", &Create<kVideoPreferred>},
  };
  // Holds a pointer to the class table, so both are static and stay valid after the return. Later
  // calls give the same address.
  static const Tamrel::PluginModuleInfo info = {Tamrel::kPluginAbiVersion, kClassCount, classes};
  return &info;
}

// Hands out the live object, not a copy, so script changes take effect on instances that already
// exist. The module keeps ownership, and the pointer is good only while the module stays loaded.
extern "C" TAMREL_PLUGIN_EXPORT Tamrel::Scripted::Control* TamrelScriptedCodecControl() {
  return &Tamrel::Scripted::control;
}
