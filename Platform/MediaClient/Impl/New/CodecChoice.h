// CodecChoice: which codec plug-in class decodes a codec type, and how a
// plug-in instance is made, tested and destroyed for the codec managers.
//
// A decoder is chosen first among the plug-in classes the preference table
// names for the codec type, in order, then among all classes the loader
// holds, in loader order; the first instance that passes the test (a codec,
// probed without error, of the wanted kind, accepting the type) is kept.
//
// No state and no lock: each call works on what it is given, on the calling
// thread, under the codec manager's owner's serialisation.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "Codec.h"
#include "Guid.h"
#include "PluginLoader.h"

namespace Tamrel {

class CodecChoice {
 public:
  // Codec type -> plug-in classes to try first for it, in order.
  using Preferences = std::map<Guid, std::list<Guid>>;

  // Codec types whose decoder class is known, with the class tried first.
  static Preferences BuiltInPreferences();
  // A new instance of the given kind that accepts codecType, owned by the
  // caller, or null (no loader, or no class passes); instances that fail
  // the test are destroyed. host: the loader and plug-ins.
  static Codec* Choose(PluginLoader* loader, const Preferences& preferences, const Guid& codecType, int32_t kind);
  // Shuts an instance down and deletes it. host: the plug-in.
  static void Destroy(Plugin* instance);

 private:
  // The instance when it passes the test for codecType and kind; otherwise
  // it is destroyed and null is returned.
  static Codec* TestInstance(Plugin* instance, const Guid& codecType, int32_t kind);
};

}  // namespace Tamrel
