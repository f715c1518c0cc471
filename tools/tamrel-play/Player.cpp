#include "Player.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "CodecTypes.h"
#include "EmbeddedClip.h"
#include "HostPaths.h"
#include "PixelFormat.h"
#include "ResultCodes.h"
#include "StallWatch.h"
#include "StepPacer.h"

namespace Tamrel {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kFar = INT64_MAX / 4;  // a record time past any clip

const char* CodecLabel(const Guid& type) {
  if (type == kCodecTypeH264) return "H.264";
  if (type == kCodecTypeHevc) return "HEVC";
  if (type == kCodecTypeMjpeg) return "MJPEG";
  if (type == kCodecTypeMpeg4Video) return "MPEG-4";
  return "?";
}

std::string Seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", double(ms) / 1000.0);
  return text;
}

}  // namespace

Player::Player(StreamAllocator& allocator) : allocator(allocator) {}

Player::~Player() { Finish(); }

void Player::AddSink(FrameSink* sink) {
  if (sink != nullptr) sinks.push_back(sink);
}

void Player::Interrupt() {
  interrupted.store(true);
  std::lock_guard<std::mutex> hold(mutex);
  changed.notify_all();
}

template <typename Pred>
bool Player::WaitUntil(SteadyClock::time_point deadline, Pred pred) {
  std::unique_lock<std::mutex> hold(mutex);
  return changed.wait_until(hold, deadline, [&] { return pred() || interrupted.load(); }) && pred();
}

int Player::OpenSource(MediaSource& into, const std::string& what) {
  const Guid guid = MediaSource::SourceGuidFor(options.input.empty() ? "built-in clip" : options.input);
  const int result = options.input.empty() ? into.OpenMemory(EmbeddedClip::Data(), EmbeddedClip::Size(), guid)
                                           : into.Open(options.input, guid);
  if (result != kOk) error = "cannot " + what + " " + label + ": " + into.Error();
  return result;
}

int Player::Open(const PlayOptions& given) {
  if (opened) {
    error = "already open";
    return 1;
  }
  options = given;
  stepMode = options.UsesStepMode();
  label = options.input.empty() ? "the built-in clip" : options.input;

  pluginDir = HostPaths::PluginDirFor(options.pluginDir, error);
  if (pluginDir.empty()) return 1;

  if (OpenSource(source, "read") != kOk) return 1;
  const TrackInfo* chosen = nullptr;
  const TrackInfo* unsupported = nullptr;
  for (const TrackInfo& t : source.Tracks()) {
    if (t.type == kStreamVideo && chosen == nullptr) chosen = &t;
    if (t.isVideo && t.type != kStreamVideo && unsupported == nullptr) unsupported = &t;
  }
  if (chosen == nullptr) {
    error = unsupported != nullptr ? label + ": unsupported video codec " + unsupported->codecName +
                                         " (the plug-in decodes H.264, HEVC, MPEG-4 part 2 and MJPEG)"
                                   : label + " has no video track";
    return 1;
  }
  track = *chosen;
  streamId = source.StreamIdOf(track);
  source.SelectTrack(track.index);
  if ((options.begin >= 0 || options.end >= 0) && !source.DisplayTimesKnown(track.index)) {
    // Which pictures a range holds is known only once they are decoded.
    error = label + ": its pictures are reordered (B-frames) but the file gives them no presentation times, "
                    "so a range (--begin, --end) cannot be placed on them; play it whole";
    return 1;
  }
  const int64_t firstCoded = source.FirstDecodingTime(track.index);
  origin = kTimeOrigin;
  if (firstCoded != INT64_MIN && firstCoded < source.StartTime()) origin += source.StartTime() - firstCoded;
  const int64_t offset = origin - source.StartTime();
  source.SetTimeOffset(offset);

  lower = options.begin >= 0 ? origin + options.begin : 1;
  upper = options.end >= 0 ? origin + options.end : kFar;
  if (options.direction == kBackward) {
    // Backward play streams group by group: the groups must be known first.
    MediaSource scan;
    if (OpenSource(scan, "read") != kOk) return 1;
    scan.SelectTrack(track.index);
    scan.SetTimeOffset(offset);
    if (index.Build(scan, track.index, allocator) != kOk)
      warning = "read error in " + label + " after " + std::to_string(index.Pictures().size()) +
                " pictures: " + index.Error() + "; playing what comes before it";
    if (index.Groups().empty()) {
      error = label + " has no key frame: nothing in it can be decoded";
      return 1;
    }
    // Display times: with reordered pictures the first and last shown
    // need not be the first and last coded.
    const int64_t firstShown = index.FirstShown(), lastShown = index.LastShown();
    if (options.begin < 0) lower = firstShown;
    if (options.end < 0) upper = lastShown;
    lower = std::max(lower, firstShown);
    upper = std::min(upper, lastShown);
    if (lower > upper || index.CountIn(lower, upper, options.keyFramesOnly) == 0) {
      error = "nothing to play: no picture of " + label + " lies in the range (its pictures run from " +
              Seconds(firstShown - origin) + " to " + Seconds(lastShown - origin) + ")";
      return 1;
    }
  }
  // The progress bar spans the range, or the clip where the range is open.
  int64_t first = lower, last = upper;
  if (options.end < 0 && options.direction == kForward)
    last = source.Duration() > 0 ? origin + source.Duration() : first;
  if (options.begin < 0 && options.direction == kForward) first = origin;
  spanStart = options.direction == kForward ? first : last;
  spanEnd = options.direction == kForward ? last : first;
  opened = true;
  return 0;
}

std::string Player::Describe() const {
  char text[256];
  const double fps = track.frameRateNum > 0 ? double(track.frameRateNum) / track.frameRateDen : 0;
  std::snprintf(text, sizeof text, "%s: %s %dx%d, %.3g fps, %s; %s%s%s at speed %d", label.c_str(),
                CodecLabel(track.codecType), track.width, track.height, fps, Seconds(source.Duration()).c_str(),
                options.direction == kForward ? "forward" : "backward", options.keyFramesOnly ? ", key frames only" : "",
                stepMode ? ", step by step" : "", options.speed);
  return text;
}

int Player::Configure() {
  if (CreateSearchMediaClient(client) != kOk || client == nullptr) {
    client = nullptr;
    error = "cannot create the search client";
    return 1;
  }
  client->SetStreamAllocator(&allocator);
  client->SetObserver(this);
  client->SetPluginDir(HostPaths::Widen(pluginDir));
  client->SetOutputFormats({kPixelFormatI420});
  pusher = std::make_unique<StreamPusher>(*client, source, track.index,
                                          options.direction == kBackward ? &index : nullptr, allocator);
  pusher->SetCountRange(lower, upper, options.keyFramesOnly);
  int result = client->Initialize(stepMode ? 1 : options.threads);
  // Step mode runs one media thread; the change leaves the client open.
  if (result == kOk && stepMode) result = client->SetPlayMode(SearchMediaClient::kStep);
  if (result == kOk) result = client->Open();
  MediaClient::StreamingControl control;
  control.direction = options.direction;
  control.videoStreams = {streamId};
  control.beginTime = options.direction == kForward ? lower : upper;
  control.endTime = options.direction == kForward ? upper : lower;
  if (result == kOk) result = client->SetStreamingControl(control);
  if (result == kOk && !stepMode) result = client->SetSpeed(options.speed);
  if (result == kOk) client->SetKeyFramesOnly(options.keyFramesOnly ? 1 : 0);
  if (result == kOk) result = client->Start();
  if (result != kOk) {
    error = "the search client refused to start (" + std::to_string(result) + ")";
    return 1;
  }
  pusher->Start();
  return 0;
}

double Player::Fraction(int64_t time) const {
  if (spanEnd == spanStart) return -1;
  return std::clamp(double(time - spanStart) / double(spanEnd - spanStart), 0.0, 1.0);
}

void Player::ShowProgress(bool force) {
  if (progress == nullptr) return;
  int64_t time;
  uint64_t count;
  {
    std::lock_guard<std::mutex> hold(mutex);
    time = lastAnswerTime;
    count = delivered;
  }
  std::string text;
  if (time > 0) text = Seconds(time - origin);
  if (spanEnd != spanStart) text += " / " + Seconds(std::max(spanStart, spanEnd) - origin);
  text += "  " + std::to_string(count) + " frames";
  progress->Show(time > 0 ? Fraction(time) : 0, text, force);
}

int Player::PlayContinuous() {
  StreamPusher::Job job;
  job.mode = options.direction == kForward ? StreamPusher::Mode::kForward : StreamPusher::Mode::kBackwardKeyFrames;
  job.from = options.direction == kForward ? lower : upper;
  job.to = options.direction == kForward ? upper : lower;
  started = SteadyClock::now();
  pusher->Begin(job);
  // Slow play may leave long gaps between frames.
  const auto stallLimit = kStallLimit * (options.speed < 0 ? -options.speed : 1);
  StallWatch watch(stallLimit, SteadyClock::now());
  for (;;) {
    const bool over = WaitUntil(SteadyClock::now() + std::chrono::milliseconds(100),
                                [&] { return ended || sinkFailed; });
    ShowProgress(false);
    if (over || interrupted.load()) break;
    const StreamPusher::Counts counts = pusher->GetCounts();
    uint64_t answered;
    {
      std::lock_guard<std::mutex> hold(mutex);
      answered = answers;
    }
    if (counts.idle && !counts.ended) {
      // The pusher could not tell the client where the stream ends.
      if (warning.empty()) warning = "the end of the stream could not be handed to the client";
      break;
    }
    if (watch.Stalled(answered, counts.pushed + counts.refused, SteadyClock::now())) {
      error = "playback stalled: nothing was pushed or delivered for " + std::to_string(stallLimit.count()) + " s";
      return 1;
    }
  }
  return 0;
}

int Player::PlayStepped() {
  const int64_t position = options.direction == kForward ? lower : upper;
  const int ranged = client->SetStepRange(lower, position, upper);
  if (ranged != kOk) {
    error = "the search client refused the step range (" + std::to_string(ranged) + ")";
    return 1;
  }
  const std::set<StreamId> streams = {streamId};
  started = SteadyClock::now();
  StepPacer pacer;
  for (;;) {
    uint64_t before;
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (ended || outOfRange || sinkFailed) break;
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
    if (framed && options.speed != 0) {
      if (const auto due = pacer.Due(time, options.speed, SteadyClock::now())) WaitUntil(*due, [] { return false; });
    }
    ShowProgress(false);
  }
  return 0;
}

void Player::Finish() {
  if (pusher) {
    pusher->Stop();
    lastCounts = pusher->GetCounts();
  }
  if (client != nullptr) {
    client->Stop();
    delete client;
    client = nullptr;
  }
  pusher.reset();
}

int Player::Play() {
  if (!opened) {
    if (error.empty()) error = "nothing is open";
    return 1;
  }
  opened = false;  // one playback per Open
  started = SteadyClock::now();
  if (Configure() != 0) {
    Finish();
    return 1;
  }
  int result = stepMode ? PlayStepped() : PlayContinuous();
  ShowProgress(true);
  wallSeconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  std::string failure;
  const int failed = pusher->Failure(failure);
  Finish();
  if (progress != nullptr) progress->Clear();

  const Report report = GetReport();
  {
    std::lock_guard<std::mutex> hold(sinkMutex);
    if (result == 0 && sinkFailed) {
      error = sinkError;
      result = 1;
    }
  }
  if (result == 0 && failed != 0) {
    error = failure + " (in " + label + ")";
    result = 1;
  }
  if (result == 0 && !interrupted.load()) {
    if (report.candidates == 0) {
      error = "nothing to play: no picture of " + label + " lies in the range";
      result = 1;
    } else if (report.delivered < report.candidates) {
      // Every picture the file shows in the range must be shown: one that
      // is lost is an error, with what is known of why.
      std::string cause;
      if (GetPictureSize(kPixelFormatI420, track.width, track.height) <= 0)
        cause = "pictures of " + std::to_string(track.width) + "x" + std::to_string(track.height) +
                " are too large for a picture record";
      else if (report.refused > 0)
        cause = "the search client refused " + std::to_string(report.refused) + " of the samples";
      else if (report.delivered == 0)
        cause = std::string("damaged data, or no decoder for ") + CodecLabel(track.codecType) + " in " + pluginDir;
      else
        cause = "the decoder gave no picture for them: damaged data, or pictures it held back";
      if (report.delivered == 0)
        error = "no picture of " + label + " could be decoded (" + cause + ")";
      else
        error = std::to_string(report.dropped) + " of the " + std::to_string(report.candidates) + " pictures of " +
                label + " in the range were not shown (" + cause + ")";
      result = 1;
    }
  }
  // A container that says how many pictures a track has tells a file cut
  // short from one that ends where it should.
  const bool wholeClip = options.begin < 0 && options.end < 0;
  if (result == 0 && !interrupted.load() && wholeClip && track.frameCount > 0 &&
      report.read < uint64_t(track.frameCount)) {
    error = "only " + std::to_string(report.read) + " of the " + std::to_string(track.frameCount) + " pictures of " +
            label + " could be read (the file is cut short or damaged)";
    result = 1;
  }
  if (interrupted.load()) warning = "interrupted";
  return result;
}

Player::Report Player::GetReport() const {
  Report r;
  const StreamPusher::Counts counts = pusher ? pusher->GetCounts() : lastCounts;
  r.candidates = counts.candidates;
  r.refused = counts.refused;
  r.pauses = counts.pauses;
  r.read = options.direction == kBackward ? index.Pictures().size() : counts.read;
  std::lock_guard<std::mutex> hold(mutex);
  r.delivered = delivered;
  r.dropped = r.candidates > delivered ? r.candidates - delivered : 0;
  r.wallSeconds = wallSeconds;
  r.firstTime = firstTime >= 0 ? firstTime - origin : -1;
  r.lastTime = lastTime >= 0 ? lastTime - origin : -1;
  r.ended = ended;
  return r;
}

int Player::OnVideo(SearchMediaClient*, Stream* frame) {
  if (frame == nullptr) return 0;
  const int64_t time = frame->time;
  // A picture the file does not show (outside its edit) was decoded only
  // for the pictures that need it.
  const bool hidden = IsHiddenPicture(*frame);
  const bool inRange = time >= lower && time <= upper;
  bool deliver = inRange && !hidden;
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (sinkFailed) deliver = false;
  }
  bool failed = false;
  if (deliver) {
    std::lock_guard<std::mutex> hold(sinkMutex);
    for (FrameSink* sink : sinks) {
      if (!sink->Put(*frame)) {
        sinkError = sink->Error();
        failed = true;
        break;
      }
    }
  }
  std::lock_guard<std::mutex> hold(mutex);
  ++answers;
  lastAnswerTime = time;
  if (failed) sinkFailed = true;
  if (deliver && !failed) {
    ++delivered;
    if (firstTime < 0) firstTime = time;
    lastTime = time;
  }
  // Step mode delivers whatever the stream holds; past the range it is over.
  if (stepMode && !inRange && !hidden) outOfRange = true;
  changed.notify_all();
  return 0;  // the client gives the frame back
}

int Player::OnAudio(SearchMediaClient*, Stream*) { return 0; }

void Player::OnData(SearchMediaClient*, Stream*) {}

void Player::OnPlaybackEnd(SearchMediaClient*, const uint8_t&, uint32_t) {
  std::lock_guard<std::mutex> hold(mutex);
  ended = true;
  changed.notify_all();
}

void Player::OnStartStreaming(SearchMediaClient*, const int64_t& from, const int64_t& to) {
  if (!pusher) return;
  StreamPusher::Job job;
  if (stepMode)
    job.mode = options.direction == kForward ? StreamPusher::Mode::kStepForward : StreamPusher::Mode::kStepBackward;
  else
    job.mode =
        options.direction == kForward ? StreamPusher::Mode::kForward : StreamPusher::Mode::kBackwardKeyFrames;
  job.from = from;
  job.to = to;
  pusher->Begin(job);
}

void Player::OnStopStreaming(SearchMediaClient*) {
  if (pusher) pusher->Halt();
}

void Player::OnResumeStreaming(SearchMediaClient*) {
  if (pusher) pusher->Resume();
}

void Player::OnPauseStreaming(SearchMediaClient*) {
  if (pusher) pusher->Pause();
}

}  // namespace Tamrel
