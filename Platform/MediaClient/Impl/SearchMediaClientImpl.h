// SearchMediaClientImpl: the recorded-media playback client behind
// CreateSearchMediaClient.
//
// Threads:
//  - host threads call every interface operation, PushStream possibly from
//    several at once;
//  - 1 to 20 media threads (MediaThread) run the media-thread loop;
//  - while there are two or more media threads, presentationThread runs the
//    presentation loop.
// Locks: `lock` guards the client state below it. No client lock is held
// while waiting for a thread to end or during an observer call.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Cs.h"
#include "CsLocker.h"
#include "Event.h"
#include "SearchMediaClient.h"
#include "Thread.h"
#include "ThreadAnnotations.h"
#include "ThreadHandler.h"

namespace Tamrel {

class SearchMediaClientImpl : public SearchMediaClient, public ThreadHandler {
 public:
  static constexpr uint64_t kMaxThreads = 20;
  static constexpr uint64_t kBufferLimit = 500;
  static constexpr uint64_t kStepBufferLimit = 30;

  SearchMediaClientImpl();
  ~SearchMediaClientImpl() override;

  // MediaClient
  uint8_t GetClientType() override;
  void SetStreamAllocator(StreamAllocator* allocator) override;
  void SetPluginDir(const std::wstring& dir) override;
  void SetDecoderPreferences(const DecoderPreferences& preferences) override;
  void SetOutputFormats(const OutputFormats& formats) override;
  int Initialize(uint64_t threadCount) override;
  int Open() override;
  int IsOpen() override;
  void Close() override;
  int Start() override;
  int IsStarted() override;
  void Stop() override;
  void GetStreamingControl(StreamingControl& control) override;
  int PushStream(Stream* stream) override;
  int ApplyStreamingControl(const StreamingControl& control) override;

  // SearchMediaClient
  void SetObserver(SearchMediaClientObserver* observer) override;
  void Flush() override;
  int SetPlayMode(uint32_t mode) override;
  uint32_t GetPlayMode() override;
  int SetAvSyncStream(const StreamId& id, const int64_t& spanSeconds) override;
  int ClearAvSyncStream() override;
  int GetSpeed(int32_t& speed) override;
  int SetSpeed(const int32_t& speed) override;
  int ResetSpeed() override;
  void GetKeyFramesOnly(int32_t& keyFramesOnly) override;
  void SetKeyFramesOnly(int32_t keyFramesOnly) override;
  int SetStepRange(const int64_t& start, const int64_t& position, const int64_t& end) override;
  int Step(const std::set<StreamId>& streams, const uint8_t& direction) override;
  int64_t GetLastPresentedTime() override;

  // ThreadHandler: runs the presentation loop on presentationThread and the
  // media-thread loop on every other thread.
  int OnThreadHandlerRun(Thread& thread) override;

  // For tests and diagnostics: the number of media threads.
  uint64_t GetThreadCount();

 private:
  // One media thread. Shared between `threads`, `streamThreads` and the
  // running loop; the last owner destroys the Thread and the Event.
  struct MediaThread {
    Thread thread;
    Event wakeEvent;  // manual reset: set when there is work, reset by the loop
  };
  using MediaThreadPtr = std::shared_ptr<MediaThread>;

  // Sets the number of media threads (1 to 20, else 104).
  int SetThreadCount(uint64_t count);
  void RunMediaThread(Thread& thread);
  // Stops the threads of the list (never the calling one) and waits for them.
  void StopMediaThreads(std::list<MediaThreadPtr>& list);

  SearchMediaClientObserver* observer GUARDED_BY(lock) = nullptr;
  StreamAllocator* allocator GUARDED_BY(lock) = nullptr;
  int32_t opened GUARDED_BY(lock) = 0;
  int32_t started GUARDED_BY(lock) = 0;
  int32_t streamingPaused GUARDED_BY(lock) = 0;
  uint32_t playMode GUARDED_BY(lock) = kContinuous;
  uint64_t savedThreadCount GUARDED_BY(lock) = 0;
  StreamingControl control GUARDED_BY(lock);
  uint64_t bufferLimit GUARDED_BY(lock) = kBufferLimit;
  int32_t speed GUARDED_BY(lock) = 1;
  int32_t keyFramesOnly GUARDED_BY(lock) = 0;
  int32_t stepReset GUARDED_BY(lock) = 1;
  int64_t stepTarget GUARDED_BY(lock) = 0;
  int64_t rangeStart GUARDED_BY(lock) = 0;
  int64_t rangeEnd GUARDED_BY(lock) = 0;
  uint64_t stepCount GUARDED_BY(lock) = 0;
  int64_t lastPushedTime GUARDED_BY(lock) = 0;
  int64_t lastPresentedTime GUARDED_BY(lock) = 0;
  std::wstring pluginDir GUARDED_BY(lock);
  DecoderPreferences decoderPreferences GUARDED_BY(lock);
  OutputFormats outputFormats GUARDED_BY(lock);
  std::list<MediaThreadPtr> threads GUARDED_BY(lock);
  std::map<StreamId, MediaThreadPtr> streamThreads GUARDED_BY(lock);
  uint64_t threadCount GUARDED_BY(lock) = 0;
  Cs lock;
};

}  // namespace Tamrel
