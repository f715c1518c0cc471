// PreviewMediaClient: decodes the video of pushed samples on one worker
// thread, in push order and without pacing.
//
// Ownership differs from the search client: the preview client takes over
// every pushed sample and frees it itself, with operator delete[] on the
// record's first byte. A host must therefore allocate every record it pushes
// as new uint8_t[size] (see NewStreamRecord), and the allocator it hands over
// must do the same, since the decoded frames are freed the same way.
#pragma once

#include "MediaClient.h"
#include "PreviewMediaClientObserver.h"
#include "TamrelExport.h"

namespace Tamrel {

class TAMREL_API PreviewMediaClient : public MediaClient {
 public:
  virtual void SetObserver(PreviewMediaClientObserver* observer) = 0;

 protected:
  PreviewMediaClient() = default;
};

// A zeroed record of the given total size, allocated the way the preview
// client frees records; and the matching release.
inline Stream* NewStreamRecord(uint64_t size) {
  return reinterpret_cast<Stream*>(new uint8_t[size < sizeof(Stream) ? sizeof(Stream) : size]());
}
inline void DeleteStreamRecord(Stream* stream) { delete[] reinterpret_cast<uint8_t*>(stream); }

// Creates a preview client. On success stores it in client and returns 0; on
// failure returns 102 and leaves client untouched. Destroy it with delete.
TAMREL_API int CreatePreviewMediaClient(PreviewMediaClient*& client);

}  // namespace Tamrel
