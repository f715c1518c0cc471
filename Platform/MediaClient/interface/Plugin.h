// Plugin: the base class of every plug-in instance.
//
// Plug-ins are separate shared modules built against these headers only; they
// need not link the library. An instance is created by its module's factory
// (PluginModule.h), owned by whoever asked the loader for it, used on one
// thread at a time, and destroyed through its virtual destructor right after
// Shutdown. Which further classes an instance implements is asked at run time
// through AsCodec and Codec's AsVideoDecoder / AsAudioDecoder, so no run-time
// type information has to cross the module boundary.
#pragma once

#include "TamrelExport.h"

namespace Tamrel {

class Codec;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // 0 when the instance can be used.
  virtual int GetError() { return 0; }
  // Called right before every deletion of an instance.
  virtual void Shutdown() {}
  // This instance as a Codec, or null.
  virtual Codec* AsCodec() { return nullptr; }
};

}  // namespace Tamrel
