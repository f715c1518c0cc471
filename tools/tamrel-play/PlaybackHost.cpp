/*
 * Runs one playback of the search client from setup to teardown, while virtual methods leave the
 * choice of streams, pushers and sinks to a derived player. BeginOpen must precede BuildIndex,
 * which reads the options it stores, and CreateClient must precede StartClient. Play then calls
 * Configure, one of two loops (continuous or stepped), and Finish. The client's callbacks steer
 * the pushers and change state guarded by `mutex`, signalling `changed`; the loops sleep in
 * WaitUntil and turn that state into an end, an error or the next step.
 */
#include "PlaybackHost.h"

#include <algorithm>
#include <cstdio>

#include "EmbeddedClip.h"
#include "HostPaths.h"
#include "PixelFormat.h"
#include "ResultCodes.h"
#include "StallWatch.h"
#include "StepPacer.h"

namespace Tamrel {

using SteadyClock = std::chrono::steady_clock;

PlaybackHost::PlaybackHost(StreamAllocator& allocator) : allocator(allocator) {}

void PlaybackHost::AddSink(FrameSink* sink) {
  if (sink != nullptr) sinks.push_back(sink);
}

// The flag is set before the mutex is taken for the notification, so a waiter that tests it under
// the mutex either sees it or is already asleep and gets woken.
void PlaybackHost::Interrupt() {
  interrupted.store(true);
  std::lock_guard<std::mutex> hold(mutex);
  changed.notify_all();
}

std::string PlaybackHost::Seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", double(ms) / 1000.0);
  return text;
}

int PlaybackHost::OpenInput(MediaSource& source, const std::string& input, const Guid& guid) {
  return input.empty() ? source.OpenMemory(EmbeddedClip::Data(), EmbeddedClip::Size(), guid) : source.Open(input, guid);
}

// Takes the first track the client can play. A video track of another codec is remembered only to
// make the error more exact, so it does no harm when a playable one follows. The result points
// into the source's track list, so the source must outlive its use.
const TrackInfo* PlaybackHost::ChooseVideoTrack(const MediaSource& source, const std::string& label,
                                                std::string& error) {
  const TrackInfo* unsupported = nullptr;
  for (const TrackInfo& t : source.Tracks()) {
    if (t.type == kStreamVideo) return &t;
    if (t.isVideo && unsupported == nullptr) unsupported = &t;
  }
  error = unsupported != nullptr ? label + ": unsupported video codec " + unsupported->codecName +
                                       " (the plug-in decodes H.264, HEVC, MPEG-4 part 2 and MJPEG)"
                                 : label + " has no video track";
  return nullptr;
}

// Moves the origin up when decoding starts before the clip's start time, as it can with reordered
// pictures. With a start of 0 and a first decoding time of -80 the origin becomes kTimeOrigin +
// 80, which leaves room for the early samples. INT64_MIN is tested first, as subtracting it would
// overflow.
int64_t PlaybackHost::OriginFor(MediaSource& source, int track) {
  const int64_t firstCoded = source.FirstDecodingTime(track);
  if (firstCoded != INT64_MIN && firstCoded < source.StartTime()) return kTimeOrigin + source.StartTime() - firstCoded;
  return kTimeOrigin;
}

// Leaves `opened` unset, so a derived player can still fail in its later steps without Play
// accepting it.
int PlaybackHost::BeginOpen(const PlayOptions& given) {
  if (opened) {
    error = "already open";
    return 1;
  }
  options = given;
  stepMode = options.UsesStepMode();
  stepDirection = options.direction;
  pluginDir = HostPaths::PluginDirFor(options.pluginDir, error);
  return pluginDir.empty() ? 1 : 0;
}

// Scans through a source of its own, so the one used for playing keeps its reading position. first
// and last go in as the requested range and come out limited to what the index shows: with
// pictures from 0 to 9960, a begin of 5000 and an end of 20000 give 5000 to 9960. A read error
// only sets a warning, provided a key frame was found before it.
int PlaybackHost::BuildIndex(const std::string& input, const Guid& guid, const std::string& label, int track,
                             int64_t offset, GopIndex& index, int64_t& first, int64_t& last) {
  MediaSource scan;
  if (OpenInput(scan, input, guid) != kOk) {
    error = "cannot read " + label + ": " + scan.Error();
    return 1;
  }
  scan.SelectTrack(track);
  scan.SetTimeOffset(offset);
  if (index.Build(scan, track, allocator) != kOk)
    warning = "read error in " + label + " after " + std::to_string(index.Pictures().size()) +
              " pictures: " + index.Error() + "; playing what comes before it";
  if (index.Groups().empty()) {
    error = label + " has no key frame: nothing in it can be decoded";
    return 1;
  }
  // Display times: with reordered pictures the first and last shown need
  // not be the first and last coded.
  if (options.begin < 0) first = index.FirstShown();
  if (options.end < 0) last = index.LastShown();
  first = std::max(first, index.FirstShown());
  last = std::min(last, index.LastShown());
  return 0;
}

int PlaybackHost::CreateClient() {
  if (CreateSearchMediaClient(client) != kOk || client == nullptr) {
    client = nullptr;
    error = "cannot create the search client";
    return 1;
  }
  client->SetStreamAllocator(&allocator);
  client->SetObserver(this);
  client->SetPluginDir(HostPaths::Widen(pluginDir));
  client->SetOutputFormats({kPixelFormatI420});
  return 0;
}

// Each step runs only while result is still kOk, so the first refusal skips the rest and its code
// ends up in the error. A null avSync means playback without sound.
int PlaybackHost::StartClient(const StreamId* avSync) {
  int result = client->Initialize(stepMode ? 1 : options.threads);
  // Step mode runs one media thread; the change leaves the client open.
  if (result == kOk && stepMode) result = client->SetPlayMode(SearchMediaClient::kStep);
  if (result == kOk) result = client->Open();
  MediaClient::StreamingControl control;
  control.direction = options.direction;
  control.videoStreams = StreamIds();
  // Begin and end follow the direction of play: for a range of 1000 to 5000, backward play begins
  // at 5000 and ends at 1000. A sessionFrom other than 0 replaces the begin only.
  control.beginTime = sessionFrom != 0 ? sessionFrom : options.direction == kForward ? lower : upper;
  control.endTime = options.direction == kForward ? upper : lower;
  if (avSync != nullptr) control.audioStreams = {*avSync};
  if (result == kOk) result = client->SetStreamingControl(control);
  // After the control: its first setting restarts the client, which clears
  // the synchronised stream.
  if (result == kOk && avSync != nullptr) result = client->SetAvSyncStream(*avSync, kAvSpanSeconds);
  if (result == kOk && !stepMode) result = client->SetSpeed(options.speed);
  if (result == kOk) client->SetKeyFramesOnly(options.keyFramesOnly ? 1 : 0);
  if (result == kOk) result = client->Start();
  if (result != kOk) {
    error = "the search client refused to start (" + std::to_string(result) + ")";
    return 1;
  }
  return 0;
}

// The sinks are served one frame at a time under sinkMutex, in the order they were added. The
// first refusal ends the round, so the sinks after it do not get this frame; its text is kept for
// Play, and the return value tells the caller.
bool PlaybackHost::PutToSinks(const std::vector<FrameSink*>& to, const Stream& frame) {
  std::lock_guard<std::mutex> hold(sinkMutex);
  for (FrameSink* sink : to) {
    if (!sink->Put(frame)) {
      sinkError = sink->Error();
      return false;
    }
  }
  return true;
}

// Covers the picture feeds only; a player with a further pusher, such as one for sound, must
// override it so that halt, pause and resume reach that one too.
std::vector<StreamPusher*> PlaybackHost::Pushers() const {
  std::vector<StreamPusher*> all;
  for (const Feed& feed : Pictures()) all.push_back(feed.pusher);
  return all;
}

void PlaybackHost::ShowProgress(bool force) {
  if (progress == nullptr) return;
  int64_t time;
  uint64_t count;
  {
    // The values are copied and the mutex released before drawing, so slow terminal output does
    // not hold up the delivering threads.
    std::lock_guard<std::mutex> hold(mutex);
    time = lastAnswerTime;
    count = delivered;
  }
  double fraction = -1;
  const std::string text = ProgressText(time, count, fraction);
  progress->Show(fraction, text, force);
}

int PlaybackHost::PlayContinuous() {
  // Set again after Configure, so that wallSeconds leaves out the setup.
  started = SteadyClock::now();
  BeginStreaming(options.direction == kForward ? StreamPusher::Mode::kForward : StreamPusher::Mode::kBackwardKeyFrames,
                 sessionFrom, 0);
  // Slow play may leave long gaps between frames.
  const auto stallLimit = kStallLimit * (options.speed < 0 ? -options.speed : 1);
  StallWatch watch(stallLimit, SteadyClock::now());
  const std::vector<Feed> feeds = Pictures();
  for (;;) {
    // Wakes at least every 100 ms even when nothing changes, to redraw the progress and look for a
    // stall.
    const bool over = WaitUntil(SteadyClock::now() + std::chrono::milliseconds(100),
                                [&] { return ended || sinkFailed; });
    ShowProgress(false);
    if (over || interrupted.load()) break;
    uint64_t pushed = 0;
    bool allIdle = true, allEnded = true;
    for (const Feed& feed : feeds) {
      const StreamPusher::Counts counts = feed.pusher->GetCounts();
      // Refused samples count as activity too, so a pusher whose samples are being turned away
      // does not look stalled.
      pushed += counts.pushed + counts.refused;
      allIdle = allIdle && counts.idle;
      allEnded = allEnded && counts.ended;
    }
    // With every pusher idle but one not ended, no end of playback can be expected, so the loop
    // stops with a warning. An earlier warning, such as a read error from BuildIndex, is kept.
    if (allIdle && !allEnded) {
      // A pusher could not tell the client where its stream ends.
      if (warning.empty())
        warning = feeds.size() == 1 ? "the end of the stream could not be handed to the client"
                                    : "the end of a stream could not be handed to the client";
      break;
    }
    uint64_t answered;
    {
      std::lock_guard<std::mutex> hold(mutex);
      answered = answers;
    }
    if (watch.Stalled(answered, pushed, SteadyClock::now())) {
      error = "playback stalled: nothing was pushed or delivered for " + std::to_string(stallLimit.count()) + " s";
      return 1;
    }
  }
  return 0;
}

// Asks for one picture, waits for its answer and then for its due time. The pushers are not
// started here, unlike in continuous play: that happens when the client calls OnStartStreaming.
int PlaybackHost::PlayStepped() {
  const int64_t position = sessionFrom != 0 ? sessionFrom : options.direction == kForward ? lower : upper;
  const int ranged = client->SetStepRange(lower, position, upper);
  if (ranged != kOk) {
    error = "the search client refused the step range (" + std::to_string(ranged) + ")";
    return 1;
  }
  const std::set<StreamId> streams = StreamIds();
  started = SteadyClock::now();
  StepPacer pacer;
  for (;;) {
    uint64_t before;
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (ended || outOfRange || sinkFailed) break;
      // Must be read before Step: an answer can arrive before the wait begins, and a count taken
      // afterwards would include it and leave the wait to run into the stall limit.
      before = answers;
    }
    if (interrupted.load()) break;
    const int stepped = client->Step(streams, options.direction);
    if (stepped != kOk) {
      error = "the search client refused to step (" + std::to_string(stepped) + ")";
      return 1;
    }
    const bool answered =
        WaitUntil(SteadyClock::now() + kStallLimit, [&] { return answers > before || ended || sinkFailed; });
    if (!answered) {
      if (interrupted.load()) break;
      error = "playback stalled: no frame came for a step within " + std::to_string(kStallLimit.count()) + " s";
      return 1;
    }
    int64_t time;
    bool framed;
    {
      std::lock_guard<std::mutex> hold(mutex);
      time = lastAnswerTime;
      framed = answers > before;
    }
    // Skipped when the wait ended without a picture, as lastAnswerTime is then still that of the
    // previous one. The predicate never holds, so other state changes do not cut the pacing short.
    if (framed && options.speed != 0) {
      if (const auto due = pacer.Due(time, options.speed, SteadyClock::now())) WaitUntil(*due, [] { return false; });
    }
    ShowProgress(false);
  }
  return 0;
}

// The first failure decides the error: one from the play loop comes before a sink's, then the
// pushers', then that of CheckShown.
int PlaybackHost::Play() {
  if (!opened) {
    if (error.empty()) error = "nothing is open";
    return 1;
  }
  opened = false;  // one playback per Open
  started = SteadyClock::now();
  if (Configure() != 0) {
    // Finish runs after a failed Configure as well, so it must cope with a setup that is only
    // partly done.
    Finish();
    return 1;
  }
  int result = stepMode ? PlayStepped() : PlayContinuous();
  ShowProgress(true);
  wallSeconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  std::string failures;
  // Collected before Finish, while the pushers are still in place, and joined with "; " when
  // several streams failed.
  for (const Feed& feed : Pictures()) {
    std::string failure;
    if (feed.pusher->Failure(failure) != 0)
      failures += (failures.empty() ? "" : "; ") + failure + " (in " + *feed.label + ")";
  }
  Finish();
  if (progress != nullptr) progress->Clear();
  {
    std::lock_guard<std::mutex> hold(sinkMutex);
    if (result == 0 && sinkFailed) {
      error = sinkError;
      result = 1;
    }
  }
  if (result == 0 && !failures.empty()) {
    error = failures;
    result = 1;
  }
  // An interrupted playback is not checked for missing pictures, since stopping early leaves some
  // unshown. Interruption alone leaves the result at 0 and only sets the warning.
  if (result == 0 && !interrupted.load()) result = CheckShown();
  if (interrupted.load()) warning = "interrupted";
  return result;
}

int PlaybackHost::OnAudio(SearchMediaClient*, Stream*) { return 0; }

void PlaybackHost::OnData(SearchMediaClient*, Stream*) {}

// Only records the end and wakes the loop; the teardown is left to the thread in Play.
void PlaybackHost::OnPlaybackEnd(SearchMediaClient*, const uint8_t&, uint32_t) {
  std::lock_guard<std::mutex> hold(mutex);
  ended = true;
  changed.notify_all();
}

// Also reached in step mode, where stepDirection rather than options.direction picks the mode.
// Continuous backward play takes key frames only.
void PlaybackHost::OnStartStreaming(SearchMediaClient*, const int64_t& from, const int64_t& to) {
  StreamPusher::Mode mode;
  if (stepMode)
    mode = stepDirection == kForward ? StreamPusher::Mode::kStepForward : StreamPusher::Mode::kStepBackward;
  else
    mode = options.direction == kForward ? StreamPusher::Mode::kForward : StreamPusher::Mode::kBackwardKeyFrames;
  BeginStreaming(mode, from, to);
}

void PlaybackHost::OnStopStreaming(SearchMediaClient*) {
  for (StreamPusher* pusher : Pushers()) pusher->Halt();
}

void PlaybackHost::OnResumeStreaming(SearchMediaClient*) {
  for (StreamPusher* pusher : Pushers()) pusher->Resume();
}

void PlaybackHost::OnPauseStreaming(SearchMediaClient*) {
  for (StreamPusher* pusher : Pushers()) pusher->Pause();
}

}  // namespace Tamrel
