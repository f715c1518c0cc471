// PreviewMediaClientImpl: the preview client behind CreatePreviewMediaClient.
//
// Pipeline: host threads push samples of any number of streams into one
// first-in first-out queue; one worker thread takes them in push order,
// decodes the encoded video samples through one CodecMgr per StreamId
// (without pacing), frees audio and data samples, and at the first
// end-of-stream sample reports one record to the observer and ends its run.
//
// Threads:
//  - host threads call every interface operation, PushStream possibly from
//    several at once;
//  - the worker (`worker`) runs OnThreadHandlerRun, the decoders and the
//    observer's OnStreamEnd.
// Locks (never nested in each other; none is held across a decode or an
// observer call):
//  - queueLock guards the sample queue between the pushers and the worker.
//    The worker tests the queue and takes its head under one hold, and
//    resets the wake event under that same hold when it finds the queue
//    empty, so a push (which sets the event under the lock) always wakes it.
//  - settingsLock guards the allocator, plug-in directory, decoder
//    preferences, output formats, the plug-in loader pointer, the streaming
//    control and the opened/started flags. The worker copies what it needs
//    under one short hold per sample.
//  - controlLock serialises the lifecycle operations (Initialize, Open,
//    Close, Start, Stop, destruction) among host threads and is held while
//    they wait for the worker to end. The worker never takes it. It is taken
//    before the other two, never inside them.
// The decoder map is used by the worker alone while it runs; Close, under
// controlLock, touches it only after the worker has ended.
// The private functions carry their locks on their declarations (REQUIRES:
// held by the caller; EXCLUDES: taken inside). StopLocked and CloseLocked
// wait for the worker to end (with controlLock held, which the worker never
// takes); no other private function waits. DecodeVideoSample, DrainDecoders
// and MakeDecoder call the codec plug-ins and the host's allocator.
//
// Ownership:
//  - a pushed sample belongs to the client once PushStream returns 0; the
//    client frees it with delete[] of its bytes (DeleteStreamRecord), also
//    the end-of-stream sample once OnStreamEnd has returned (or at once when
//    no observer is set), and every sample still queued when the client is
//    destroyed (a stopped or closed client keeps its queue for the next run);
//  - a decoded frame comes from the host's StreamAllocator and goes back
//    through Release of the allocator that made it. Only the first frame of
//    a run is kept (it is the one OnStreamEnd reports); every other frame is
//    given back as soon as it is decoded;
//  - both are held as OwnedStream (a pushed sample without an allocator, so
//    that it is freed as DeleteStreamRecord frees it), so each goes back
//    exactly once when its holder lets it go;
//  - the client owns its codec managers and its plug-in loader (unique_ptr).
//
// The observer must not destroy the client from inside OnStreamEnd. Stop and
// Close called from there only ask the run to end (which it does after the
// call in any case); Initialize, Open and Start called from there are refused
// with 127.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "CodecMgr.h"
#include "Cs.h"
#include "Event.h"
#include "OwnedStream.h"
#include "PluginLoader.h"
#include "PreviewMediaClient.h"
#include "PreviewMediaClientObserver.h"
#include "Stream.h"
#include "StreamAllocator.h"
#include "StreamId.h"
#include "Thread.h"
#include "ThreadAnnotations.h"
#include "ThreadHandler.h"

namespace Tamrel {

class PreviewMediaClientImpl : public PreviewMediaClient, public ThreadHandler {
 public:
  // A snapshot of the worker's progress, for tests and diagnostics.
  struct Diagnostics {
    uint64_t queued = 0;       // samples waiting in the queue
    uint64_t taken = 0;        // samples the worker has taken out, over all runs
    int lastDecodeResult = 0;  // the result of the last video decode attempt (0 before any)
    int wakeSignalled = 0;     // non-zero while the wake event is set
  };

  PreviewMediaClientImpl();
  // Closes the client (stopping the worker first), then frees every sample
  // still queued, the codec managers and the plug-in loader.
  ~PreviewMediaClientImpl() override;
  PreviewMediaClientImpl(const PreviewMediaClientImpl&) = delete;
  PreviewMediaClientImpl& operator=(const PreviewMediaClientImpl&) = delete;

  // MediaClient (host threads)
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
  // Ends the worker's run (waiting for it) and clears started. Samples still
  // queued stay queued, and so does the wake event: the next Start's run
  // takes them, with whatever is pushed during or after Stop.
  void Stop() override;
  void GetStreamingControl(StreamingControl& control) override;
  // 0: the sample is queued and now the client's; 104 for a null sample,
  // which queues nothing. Never blocks on the worker.
  int PushStream(Stream* stream) override;
  int ApplyStreamingControl(const StreamingControl& control) override;

  // PreviewMediaClient
  void SetObserver(PreviewMediaClientObserver* observer) override;

  // ThreadHandler (the worker)
  int OnThreadHandlerPreStart(Thread& thread) override;
  int OnThreadHandlerRun(Thread& thread) override;

  Diagnostics GetDiagnostics();

 private:
  // What the worker needs of the settings to decode one sample.
  struct DecodeSettings {
    StreamAllocator* allocator = nullptr;
    PluginLoader* loader = nullptr;
    DecoderPreferences preferences;  // copied only for a new codec manager
    OutputFormats outputFormats;     // likewise
  };
  // Whether the calling thread is the worker.
  // takes: none; waits: no; host: no.
  bool IsWorkerThread() const;
  // Stops the worker (only asks when called on it) and clears started.
  // needs controlLock; takes settingsLock; waits: for the worker to end
  // (which may be in the observer); host: no.
  void StopLocked() REQUIRES(controlLock) EXCLUDES(settingsLock, queueLock);
  // StopLocked, then the decoders and the plug-in loader go.
  // needs controlLock; takes settingsLock; waits: for the worker to end;
  // host: codec plug-ins (destroyed), the plug-in modules (unloaded).
  void CloseLocked() REQUIRES(controlLock) EXCLUDES(settingsLock, queueLock);
  // Asks the run to end without waiting (for calls made on the worker).
  // takes settingsLock; waits: no; host: no.
  void RequestStop() EXCLUDES(settingsLock, queueLock);
  // Frees every queued sample (outside the lock).
  // takes queueLock; waits: no; host: no.
  void FreeQueuedSamples() EXCLUDES(queueLock);
  // The head of the queue, or an empty handle when it is empty (the wake
  // event is then reset under the same hold).
  // takes queueLock; waits: no; host: no.
  OwnedStream TakeSample() EXCLUDES(queueLock);
  // Decodes one video sample on the worker; keeps the run's first frame in
  // first and gives every later one back at once. Returns the decode result,
  // 1 when there is no loader or no allocator, 104 for a sample that is not
  // a well-formed encoded video sample.
  // takes settingsLock; waits: no; host: codec plug-ins, allocator.
  int DecodeVideoSample(Stream* sample, OwnedStream& first) EXCLUDES(settingsLock);
  // Takes out what every decoder still holds back at the end of the stream:
  // the first picture of the run when none came yet, the rest given back.
  // takes settingsLock; waits: no; host: codec plug-ins, allocator.
  void DrainDecoders(OwnedStream& first) EXCLUDES(settingsLock);
  // A new codec manager for the stream, configured with the copied
  // settings and entered in the decoder map; null when none can be made.
  // takes: none (the worker's map); waits: no; host: no.
  CodecMgr* MakeDecoder(const StreamId& id, const DecodeSettings& settings);
  // Releases the manager's decoder when it was made for another codec type
  // than the sample's.
  // takes: none; waits: no; host: codec plug-ins.
  static void MatchCodecType(CodecMgr& mgr, const Stream& sample);
  // Keeps frame as the run's first when none is kept yet; otherwise it goes
  // back to its allocator at once.
  // takes: none; waits: no; host: allocator.
  static void Keep(OwnedStream& first, OwnedStream frame);

  Cs controlLock ACQUIRED_BEFORE(settingsLock, queueLock);
  Cs settingsLock;
  Cs queueLock;

  // Pushed records, held without an allocator: freed with delete[] of their
  // bytes, as DeleteStreamRecord does.
  std::deque<OwnedStream> samples GUARDED_BY(queueLock);

  StreamAllocator* allocator GUARDED_BY(settingsLock) = nullptr;  // the host's, not owned
  std::wstring pluginDir GUARDED_BY(settingsLock);
  DecoderPreferences decoderPreferences GUARDED_BY(settingsLock);
  OutputFormats outputFormats GUARDED_BY(settingsLock);
  std::unique_ptr<PluginLoader> pluginLoader GUARDED_BY(settingsLock);  // made by Open, destroyed by Close
  StreamingControl control GUARDED_BY(settingsLock);
  uint8_t opened GUARDED_BY(settingsLock) = 0;
  uint8_t started GUARDED_BY(settingsLock) = 0;

  // Set by any host thread, read by the worker at the end of a stream.
  std::atomic<PreviewMediaClientObserver*> observer{nullptr};

  // One codec manager per stream that has had a video sample decoded; owned.
  // The worker's while it runs, controlLock's holder's otherwise.
  std::map<StreamId, std::unique_ptr<CodecMgr>> decoders;

  // Set by the worker once its run has met the end-of-stream sample; the
  // next Start collects that run before starting a new one.
  std::atomic<int> runEnding{0};
  std::atomic<uint64_t> takenCount{0};
  std::atomic<int> lastDecodeResult{0};

  // Manual reset, made at construction and kept for the client's life, so a
  // push never meets a closed event. Set by every push; reset by the worker
  // when it finds the queue empty.
  Event wakeEvent;
  // Last member: ended before anything it uses goes.
  Thread worker;
};

}  // namespace Tamrel
