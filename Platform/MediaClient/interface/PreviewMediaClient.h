// PreviewMediaClient: decodes the video of pushed samples on one worker
// thread, in push order and without pacing.
//
// Ownership differs from the search client: the preview client takes over
// every pushed sample (PushStream returned 0) and frees it itself, with
// operator delete[] on the record's first byte. A host must therefore
// allocate every record it pushes as new uint8_t[size] (see NewStreamRecord).
// This holds for the end-of-stream sample too: it is freed when OnStreamEnd
// returns, or at once when no observer is set. Samples still queued when the
// client is stopped or closed wait for its next start; those still queued
// when it is destroyed are freed then. A null sample is refused
// with 104.
//
// Decoded frames come from the allocator handed over with SetStreamAllocator
// and go back through its Release, exactly once each: the frame reported to
// OnStreamEnd when the call returns, every other one as soon as it is
// decoded. Without an allocator nothing is decoded.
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
