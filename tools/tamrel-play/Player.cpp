/*
 * Plays one stream through a search client, then checks that no picture of the range was lost.
 * Open turns the options into record times, Configure builds the client and the pusher from them,
 * and BeginStreaming turns the client's requests into jobs for that pusher. Pictures come back
 * through OnVideo on the client's threads, which decides what reaches the sinks. CheckShown sets
 * the pusher's count of candidates against the pictures the sinks took, so both sides must use the
 * same lower..upper.
 */
#include "Player.h"

#include <algorithm>
#include <cstdio>

#include "CodecTypes.h"
#include "PixelFormat.h"
#include "ResultCodes.h"

namespace Tamrel {

namespace {

const char* CodecLabel(const Guid& type) {
  if (type == kCodecTypeH264) return "H.264";
  if (type == kCodecTypeHevc) return "HEVC";
  if (type == kCodecTypeMjpeg) return "MJPEG";
  if (type == kCodecTypeMpeg4Video) return "MPEG-4";
  return "?";
}

}  // namespace

Player::Player(StreamAllocator& allocator) : PlaybackHost(allocator) {}

// The base destructor could not do this: by then the overrides of Player are out of reach.
Player::~Player() { Finish(); }

int Player::Open(const PlayOptions& given) {
  if (BeginOpen(given) != 0) return 1;
  label = options.input.empty() ? "the built-in clip" : options.input;
  const Guid guid = MediaSource::SourceGuidFor(options.input.empty() ? "built-in clip" : options.input);
  if (OpenInput(source, options.input, guid) != kOk) {
    error = "cannot read " + label + ": " + source.Error();
    return 1;
  }
  const TrackInfo* chosen = ChooseVideoTrack(source, label, error);
  if (chosen == nullptr) return 1;
  track = *chosen;
  streamId = source.StreamIdOf(track);
  source.SelectTrack(track.index);
  if ((options.begin >= 0 || options.end >= 0) && !source.DisplayTimesKnown(track.index)) {
    // Which pictures a range holds is known only once they are decoded.
    error = label + ": its pictures are reordered (B-frames) but the file gives them no presentation times, "
                    "so a range (--begin, --end) cannot be placed on them; play it whole";
    return 1;
  }
  origin = OriginFor(source, track.index);
  // Moves the source's own times onto the record time line: with a start time of 400 and an origin
  // of 1000 the offset is 600, and the first picture shown lands on 1000.
  const int64_t offset = origin - source.StartTime();
  source.SetTimeOffset(offset);

  // An open begin becomes 1, not the origin, so that samples timed before clip time 0 are in range
  // too. With an origin of 1000, a begin of 2000 gives 3000.
  lower = options.begin >= 0 ? origin + options.begin : 1;
  upper = options.end >= 0 ? origin + options.end : kFar;
  if (options.direction == kBackward) {
    // Backward play streams group by group: the groups must be known first.
    if (BuildIndex(options.input, guid, label, track.index, offset, index, lower, upper) != 0) return 1;
    // A range in the right order can still hold nothing, such as one between two key frames when
    // only key frames are played.
    if (lower > upper || index.CountIn(lower, upper, options.keyFramesOnly) == 0) {
      error = "nothing to play: no picture of " + label + " lies in the range (its pictures run from " +
              Seconds(index.FirstShown() - origin) + " to " + Seconds(index.LastShown() - origin) + ")";
      return 1;
    }
  }
  // The progress bar spans the range, or the clip where the range is open.
  int64_t first = lower, last = upper;
  if (options.end < 0 && options.direction == kForward)
    last = source.Duration() > 0 ? origin + source.Duration() : first;
  if (options.begin < 0 && options.direction == kForward) first = origin;
  // Backward play swaps the ends, so that the fraction in ProgressText still grows: in a span from
  // 5000 to 1000, a picture at 4000 gives -1000 / -4000 = 0.25.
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

// The pusher must exist before StartClient: from then on the client's threads may ask for
// streaming, and BeginStreaming drops a request that finds no pusher. What a failure leaves behind
// is given back by Finish, at the latest in the destructor.
int Player::Configure() {
  if (CreateClient() != 0) return 1;
  pusher = std::make_unique<StreamPusher>(*client, source, track.index,
                                          options.direction == kBackward ? &index : nullptr, allocator);
  pusher->SetCountRange(lower, upper, options.keyFramesOnly);
  if (StartClient(nullptr) != 0) return 1;
  pusher->Start();
  return 0;
}

std::vector<PlaybackHost::Feed> Player::Pictures() const {
  if (!pusher) return {};
  return {Feed{pusher.get(), &label}};
}

// 0 can stand for "not given" because record times lie above 0. A backward job without times runs
// from upper down to lower, so its from is the larger of the two.
void Player::BeginStreaming(StreamPusher::Mode mode, int64_t from, int64_t to) {
  if (!pusher) return;
  const bool forward = mode == StreamPusher::Mode::kForward || mode == StreamPusher::Mode::kStepForward;
  StreamPusher::Job job;
  job.mode = mode;
  job.from = from != 0 ? from : (forward ? lower : upper);
  job.to = to != 0 ? to : (forward ? upper : lower);
  pusher->Begin(job);
}

std::string Player::ProgressText(int64_t time, uint64_t count, double& fraction) const {
  // Nothing shown yet: at the start; a span not known: no fraction.
  if (time <= 0)
    fraction = 0;
  else if (spanEnd == spanStart)
    fraction = -1;
  else
    fraction = std::clamp(double(time - spanStart) / double(spanEnd - spanStart), 0.0, 1.0);
  std::string text;
  if (time > 0) text = Seconds(time - origin);
  if (spanEnd != spanStart) text += " / " + Seconds(std::max(spanStart, spanEnd) - origin);
  text += "  " + std::to_string(count) + " frames";
  return text;
}

// The pusher stops first, so that it feeds no client that is being deleted, and its counts are
// then final. It is freed last, because the client's threads can reach it through BeginStreaming
// until the client is gone. A second call finds null pointers and keeps lastCounts.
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

int Player::CheckShown() {
  const Report report = GetReport();
  if (report.candidates == 0) {
    error = "nothing to play: no picture of " + label + " lies in the range";
    return 1;
  }
  if (report.delivered < report.candidates) {
    // Every picture the file shows in the range must be shown: one that
    // is lost is an error, with what is known of why.
    std::string cause;
    // Only the first cause that fits is named, so the ones that can be established come before
    // those merely inferred from missing pictures.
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
    return 1;
  }
  // A container that says how many pictures a track has tells a file cut
  // short from one that ends where it should.
  const bool wholeClip = options.begin < 0 && options.end < 0;
  // This catches what the comparison above cannot: with 240 of 250 pictures read and all 240
  // shown, nothing was dropped, yet the clip is incomplete. A frameCount of 0 makes no claim and
  // skips the check.
  if (wholeClip && track.frameCount > 0 && report.read < uint64_t(track.frameCount)) {
    error = "only " + std::to_string(report.read) + " of the " + std::to_string(track.frameCount) + " pictures of " +
            label + " could be read (the file is cut short or damaged)";
    return 1;
  }
  return 0;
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
  // The test keeps the unsigned difference from wrapping. During playback, pictures pushed but not
  // yet answered count as dropped too.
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
    // The lock must end with this block, since Answer takes the same non-recursive mutex. After
    // one refusal by a sink, later pictures are no longer offered.
    std::lock_guard<std::mutex> hold(mutex);
    if (sinkFailed) deliver = false;
  }
  // Answer runs this under `mutex`, which guards the fields set here. They follow delivery order,
  // so in backward play firstTime is the later time.
  Answer(*frame, deliver, [&](bool shown) {
    if (shown) {
      if (firstTime < 0) firstTime = time;
      lastTime = time;
    }
    // Step mode delivers whatever the stream holds; past the range it is over.
    if (stepMode && !inRange && !hidden) outOfRange = true;
  });
  return 0;  // the client gives the frame back
}

}  // namespace Tamrel
