#include "PreviewMediaClientImpl.h"

#include <memory>
#include <new>
#include <utility>

#include "CodecLoader.h"
#include "CsLocker.h"
#include "ResultCodes.h"

namespace Tamrel {

int CreatePreviewMediaClient(PreviewMediaClient*& client) {
  // The members allocate too (the wake event, the worker): a failure there
  // surfaces as an exception, which must not cross the factory.
  PreviewMediaClientImpl* created = nullptr;
  try {
    created = new PreviewMediaClientImpl();
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  client = created;
  return kOk;
}

PreviewMediaClientImpl::PreviewMediaClientImpl() {
  // Made once, before any push can set it, and never closed while the client
  // lives: a push racing Stop, or made between Stop and Start, still wakes
  // the next run.
  wakeEvent.Create(1, 0, nullptr);
  worker.SetThreadHandler(this);
}

PreviewMediaClientImpl::~PreviewMediaClientImpl() {
  CsLocker hold(controlLock);
  CloseLocked();
  // Pushes that raced the close.
  FreeQueuedSamples();
}

uint8_t PreviewMediaClientImpl::GetClientType() { return 4; }

void PreviewMediaClientImpl::SetStreamAllocator(StreamAllocator* a) {
  CsLocker hold(settingsLock);
  allocator = a;
}

void PreviewMediaClientImpl::SetPluginDir(const std::wstring& dir) {
  CsLocker hold(settingsLock);
  if (&dir != &pluginDir) pluginDir = dir;
}

void PreviewMediaClientImpl::SetDecoderPreferences(const DecoderPreferences& preferences) {
  CsLocker hold(settingsLock);
  if (&preferences != &decoderPreferences) decoderPreferences = preferences;
}

void PreviewMediaClientImpl::SetOutputFormats(const OutputFormats& formats) {
  CsLocker hold(settingsLock);
  if (&formats != &outputFormats) outputFormats = formats;
}

void PreviewMediaClientImpl::SetObserver(PreviewMediaClientObserver* o) { observer.store(o); }

bool PreviewMediaClientImpl::IsWorkerThread() const { return worker.GetThreadId() == Thread::GetCurThreadId(); }

int PreviewMediaClientImpl::Initialize(uint64_t threadCount) {
  (void)threadCount;  // one worker, whatever the host asks for
  if (IsWorkerThread()) return kErrNotAllowed;
  CsLocker hold(controlLock);
  worker.SetThreadHandler(this);
  return kOk;
}

int PreviewMediaClientImpl::Open() {
  if (IsWorkerThread()) return kErrNotAllowed;
  CsLocker hold(controlLock);
  std::wstring dir;
  bool haveLoader = false;
  {
    CsLocker settings(settingsLock);
    haveLoader = pluginLoader != nullptr;
    if (!haveLoader) dir = pluginDir;
  }
  if (!haveLoader) {
    // Loading modules is slow: done outside the settings lock. Only Close
    // (excluded by controlLock) could install or remove a loader meanwhile.
    std::unique_ptr<PluginLoader> loader(CreateCodecLoader(dir));
    CsLocker settings(settingsLock);
    pluginLoader = std::move(loader);
  }
  CsLocker settings(settingsLock);
  opened = 1;
  return kOk;
}

int PreviewMediaClientImpl::IsOpen() {
  CsLocker hold(settingsLock);
  return opened;
}

void PreviewMediaClientImpl::Close() {
  if (IsWorkerThread()) {
    // The codec managers and the loader are torn down by the next Close or
    // the destructor on a host thread, once the run has ended.
    RequestStop();
    CsLocker settings(settingsLock);
    opened = 0;
    return;
  }
  CsLocker hold(controlLock);
  CloseLocked();
}

void PreviewMediaClientImpl::CloseLocked() {
  StopLocked();
  std::unique_ptr<PluginLoader> loader;
  {
    CsLocker settings(settingsLock);
    opened = 0;
    loader = std::move(pluginLoader);
  }
  // The worker has ended: the decoder map is ours. Every plug-in instance
  // goes before the loader that unloads their modules.
  decoders.clear();
  loader.reset();
}

int PreviewMediaClientImpl::Start() {
  if (IsWorkerThread()) return kErrNotAllowed;
  CsLocker hold(controlLock);
  worker.SetThreadHandler(this);
  // A run that has reached its end-of-stream sample may still be finishing
  // (its thread counts as running until it returns): collect it, so that
  // this Start makes a new run rather than meeting the old one.
  if (runEnding.exchange(0) != 0) worker.StopThread(-1);
  {
    // Set before the run begins: a Stop from the run's own callback must
    // find the client started and leave it stopped.
    CsLocker settings(settingsLock);
    started = 1;
  }
  if (worker.StartThread(0) != 0) {
    CsLocker settings(settingsLock);
    started = 0;
    return kErrMissing;
  }
  return kOk;
}

int PreviewMediaClientImpl::IsStarted() {
  CsLocker hold(settingsLock);
  return started;
}

void PreviewMediaClientImpl::Stop() {
  if (IsWorkerThread()) {
    RequestStop();
    return;
  }
  CsLocker hold(controlLock);
  StopLocked();
}

void PreviewMediaClientImpl::StopLocked() {
  // Also collects a run that has ended on its own. Samples still queued stay
  // queued (the wake event with them) for the next run; only destruction
  // frees them.
  worker.StopThread(-1);
  runEnding.store(0);
  CsLocker settings(settingsLock);
  started = 0;
}

void PreviewMediaClientImpl::RequestStop() {
  // On the worker itself StopThread only signals the stop event.
  worker.StopThread(-1);
  CsLocker settings(settingsLock);
  started = 0;
}

void PreviewMediaClientImpl::FreeQueuedSamples() {
  std::deque<OwnedStream> taken;  // freed outside the lock
  {
    CsLocker hold(queueLock);
    taken.swap(samples);
    wakeEvent.Reset();
  }
}

void PreviewMediaClientImpl::GetStreamingControl(StreamingControl& c) {
  CsLocker hold(settingsLock);
  if (&c != &control) c = control;
}

int PreviewMediaClientImpl::ApplyStreamingControl(const StreamingControl& c) {
  // Stored and given back; it does not steer the preview.
  CsLocker hold(settingsLock);
  if (&c != &control) control = c;
  return kOk;
}

int PreviewMediaClientImpl::PushStream(Stream* stream) {
  if (stream == nullptr) return kErrInvalidArg;
  CsLocker hold(queueLock);
  samples.emplace_back(stream, nullptr);  // the client frees pushed samples itself
  wakeEvent.Set();
  return kOk;
}

PreviewMediaClientImpl::Diagnostics PreviewMediaClientImpl::GetDiagnostics() {
  Diagnostics d;
  {
    CsLocker hold(queueLock);
    d.queued = samples.size();
  }
  d.taken = takenCount.load();
  d.lastDecodeResult = lastDecodeResult.load();
  d.wakeSignalled = wakeEvent.IsSignalled() ? 1 : 0;
  return d;
}

int PreviewMediaClientImpl::OnThreadHandlerPreStart(Thread& thread) {
  (void)thread;
  return 1;
}

OwnedStream PreviewMediaClientImpl::TakeSample() {
  CsLocker hold(queueLock);
  if (samples.empty()) {
    // Under the same hold as the test: a push after this point sets the
    // event again, so the wait that follows cannot miss it.
    wakeEvent.Reset();
    return OwnedStream();
  }
  OwnedStream s = std::move(samples.front());
  samples.pop_front();
  return s;
}

int PreviewMediaClientImpl::OnThreadHandlerRun(Thread& thread) {
  const EventHandle handles[2] = {thread.GetStopThreadEvent(), wakeEvent.GetHandle()};
  // The first frame decoded in this run: the one reported at the end of the
  // stream. Every later frame is given back as soon as it is decoded.
  OwnedStream first;
  for (;;) {
    // The stop event comes first: a stop wins over pending work. Anything
    // but "work" (a stop, a failed wait) ends the run rather than spinning.
    if (WaitForMultipleObjects(2, handles, false, kInfinite) != 1) break;
    OwnedStream sample = TakeSample();
    if (!sample) continue;
    takenCount.fetch_add(1);

    if (sample->type == kStreamVideo) lastDecodeResult.store(DecodeVideoSample(sample.get(), first));

    if (sample->state == kStateEndOfStream) {
      // Decided before the host hears of it, so that a Start the host makes
      // once told of the end waits for this run instead of missing it.
      runEnding.store(1);
      // Pictures the decoders still hold back belong to the stream too: the
      // first picture may be one of them.
      DrainDecoders(first);
      if (PreviewMediaClientObserver* o = observer.load())
        o->OnStreamEnd(this, first ? first.get() : sample.get());
      // The observer copies what it needs during the call; the sample is
      // the client's either way, freed as it goes out of scope.
      break;
    }
  }
  return 0;  // first goes back to the allocator that made it
}

int PreviewMediaClientImpl::DecodeVideoSample(Stream* sample, OwnedStream& first) {
  // Only a well-formed encoded picture reaches a codec manager: a raw or
  // malformed header carries no codec type to choose or compare a decoder by.
  if (sample->headerLength != kStreamHeaderLength || sample->encoded == 0) return kErrInvalidArg;

  const StreamId id = sample->streamId;
  const auto found = decoders.find(id);
  const bool isNew = found == decoders.end();
  DecodeSettings settings;
  {
    CsLocker hold(settingsLock);
    settings.allocator = allocator;
    settings.loader = pluginLoader.get();
    if (isNew && settings.loader != nullptr && settings.allocator != nullptr) {
      settings.preferences = decoderPreferences;
      settings.outputFormats = outputFormats;
    }
  }
  // No loader: no decoder. No allocator: nothing a frame could be made
  // from, so no decoder is even looked for.
  if (settings.loader == nullptr || settings.allocator == nullptr) return kErrMissing;

  CodecMgr* mgr = nullptr;
  if (isNew) {
    mgr = MakeDecoder(id, settings);
    if (mgr == nullptr) return kErrNoMemory;
  } else {
    mgr = found->second.get();
    MatchCodecType(*mgr, *sample);
    // The allocator in force now makes this frame and takes it back.
    mgr->SetStreamAllocator(settings.allocator);
  }

  Stream* frame = nullptr;
  const int result = mgr->DecodeVideo(sample, frame);
  if (result != kOk || frame == nullptr) return result;
  Keep(first, OwnedStream::FromHost(frame, settings.allocator));
  return kOk;
}

void PreviewMediaClientImpl::DrainDecoders(OwnedStream& first) {
  StreamAllocator* frames;
  {
    CsLocker hold(settingsLock);
    frames = allocator;
  }
  for (auto& [id, mgr] : decoders) {
    if (frames == nullptr) {
      mgr->DiscardVideo();  // nothing a frame could be made from
      continue;
    }
    mgr->SetStreamAllocator(frames);
    Stream* frame = nullptr;
    while (mgr->DrainVideo(frame) == kOk && frame != nullptr) {
      Keep(first, OwnedStream::FromHost(frame, frames));
      frame = nullptr;
    }
  }
}

CodecMgr* PreviewMediaClientImpl::MakeDecoder(const StreamId& id, const DecodeSettings& settings) {
  std::unique_ptr<CodecMgr> mgr(new (std::nothrow) CodecMgr());
  if (!mgr) return nullptr;
  // Handed over even when empty, so that they replace the manager's own
  // defaults: the host's settings are the whole truth.
  mgr->SetDecoderPreferences(settings.preferences);
  mgr->SetOutputFormats(settings.outputFormats);
  mgr->SetStreamAllocator(settings.allocator);
  mgr->SetPluginLoader(settings.loader);
  CodecMgr* made = mgr.get();
  decoders.emplace(id, std::move(mgr));
  return made;
}

void PreviewMediaClientImpl::Keep(OwnedStream& first, OwnedStream frame) {
  if (!first) first = std::move(frame);
  // Otherwise frame goes back at once.
}

void PreviewMediaClientImpl::MatchCodecType(CodecMgr& mgr, const Stream& sample) {
  Guid held;
  mgr.GetCodecType(held);
  const Guid wanted = sample.desc.videoEnc.codecType;
  // A decoder made for another codec type cannot take this picture: the
  // decode that follows makes one for the new type.
  if (held != wanted) mgr.ReleaseDecoder();
}

}  // namespace Tamrel
