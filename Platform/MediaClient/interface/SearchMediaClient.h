// SearchMediaClient: plays recorded media pushed by the host.
//
// Calling order expected from a host: create; SetStreamAllocator, SetObserver,
// SetPluginDir, SetDecoderPreferences, SetOutputFormats; Initialize with the
// number of media threads (1 to 20); Open; SetStreamingControl; Start; then
// PushStream for each sample (from any number of host threads), with
// SetStreamingControl, SetSpeed, Flush and the step operations as needed;
// Stop or Close; delete. Every operation may be called from any thread,
// observer callbacks included.
#pragma once

#include <cstdint>
#include <set>

#include "MediaClient.h"
#include "SearchMediaClientObserver.h"
#include "TamrelExport.h"

namespace Tamrel {

class TAMREL_API SearchMediaClient : public MediaClient {
 public:
  enum PlayMode : uint32_t { kContinuous = 0, kStep = 1 };

  virtual void SetObserver(SearchMediaClientObserver* observer) = 0;
  // Gives back every buffered sample and frame.
  virtual void Flush() = 0;
  // 0 continuous, 1 step. A change leaves the client open and not started.
  virtual int SetPlayMode(uint32_t mode) = 0;
  virtual uint32_t GetPlayMode() = 0;
  // Plays one stream with its audio and video synchronised, releasing media
  // in slices once spanSeconds of it are buffered.
  virtual int SetAvSyncStream(const StreamId& id, const int64_t& spanSeconds) = 0;
  virtual int ClearAvSyncStream() = 0;
  virtual int GetSpeed(int32_t& speed) = 0;
  // n > 0: n times faster; -n: n times slower; 0: no pacing.
  virtual int SetSpeed(const int32_t& speed) = 0;
  virtual int ResetSpeed() = 0;
  virtual void GetKeyFramesOnly(int32_t& keyFramesOnly) = 0;
  // 1: encoded video that is not a key frame is dropped.
  virtual void SetKeyFramesOnly(int32_t keyFramesOnly) = 0;
  virtual int SetStepRange(const int64_t& start, const int64_t& position, const int64_t& end) = 0;
  virtual int Step(const std::set<StreamId>& streams, const uint8_t& direction) = 0;
  virtual int64_t GetLastPresentedTime() = 0;

 protected:
  SearchMediaClient() = default;
};

// Creates a search client. On success stores it in client and returns 0; on
// failure returns 102 and leaves client untouched. Destroy it with delete.
TAMREL_API int CreateSearchMediaClient(SearchMediaClient*& client);

}  // namespace Tamrel
