#include "CodecChoice.h"

#include "AudioDecoder.h"
#include "VideoDecoder.h"

namespace Tamrel {

// Codec types whose decoder class is known, with the class tried first.
CodecChoice::Preferences CodecChoice::BuiltInPreferences() {
  return {
      {Guid::Parse("{657A52C2-F5E8-444D-AFD6-261955521B32}"), {Guid::Parse("{3DD85B73-8A51-4F30-97E3-6A3839FF9258}")}},
      {Guid::Parse("{2904961E-205E-4AA5-BC11-615115A8D382}"), {Guid::Parse("{DC80ED4D-35FD-417E-A0BF-B1E9D4C9D196}")}},
      {Guid::Parse("{7CCF1BBE-90F1-4B8C-9ADE-C4555579BCF4}"), {Guid::Parse("{D2B36BED-7035-440F-B9EE-672211ADBAC0}")}},
  };
}

void CodecChoice::Destroy(Plugin* instance) {
  instance->Shutdown();
  delete instance;
}

Codec* CodecChoice::TestInstance(Plugin* instance, const Guid& type, int32_t kind) {
  // The questions come in this order, and each only when the previous one
  // passed: a plug-in may rely on having been probed before anything else.
  if (Codec* codec = instance->AsCodec()) {
    codec->Probe(type, kind);
    if (codec->GetError() == 0) {
      const bool wantedClass = kind == kDecoderKindVideo ? codec->AsVideoDecoder() != nullptr
                                                         : codec->AsAudioDecoder() != nullptr;
      if (wantedClass && codec->Accepts(type, kind) != 0) return codec;
    }
  }
  Destroy(instance);
  return nullptr;
}

Codec* CodecChoice::Choose(PluginLoader* pluginLoader, const Preferences& preferences, const Guid& type,
                           int32_t kind) {
  if (pluginLoader == nullptr) return nullptr;
  const auto preferred = preferences.find(type);
  if (preferred != preferences.end()) {
    for (const Guid& classId : preferred->second) {
      Plugin* instance = pluginLoader->NewPlugin(classId);
      if (instance == nullptr) continue;
      if (Codec* chosen = TestInstance(instance, type, kind)) return chosen;
    }
  }
  const size_t count = pluginLoader->GetPluginCount();
  for (size_t i = 0; i < count; ++i) {
    Plugin* instance = pluginLoader->NewPlugin(i);
    if (instance == nullptr) continue;
    if (Codec* chosen = TestInstance(instance, type, kind)) return chosen;
  }
  return nullptr;
}

}  // namespace Tamrel
