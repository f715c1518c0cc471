// PreviewMediaClientObserver: implemented by the host, called by the preview
// client's worker thread once per run, at the end of a stream.
#pragma once

#include "Stream.h"
#include "TamrelExport.h"

namespace Tamrel {

class PreviewMediaClient;

class TAMREL_API PreviewMediaClientObserver {
 public:
  PreviewMediaClientObserver() = default;
  PreviewMediaClientObserver& operator=(const PreviewMediaClientObserver&) { return *this; }

  // Reserved for per-frame previews; the preview client does not call it.
  virtual void OnFrame(PreviewMediaClient* client, Stream* frame) = 0;
  // The end of a stream: frame is the first picture decoded in this run, or
  // the end-of-stream sample itself when none was. The client frees the record
  // when the call returns: copy what you need during the call.
  virtual int OnStreamEnd(PreviewMediaClient* client, Stream* frame) = 0;

 protected:
  PreviewMediaClientObserver(const PreviewMediaClientObserver&) = default;
  ~PreviewMediaClientObserver() = default;
};

}  // namespace Tamrel
