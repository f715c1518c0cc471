/*
 * Plays several streams through one search client, each lane with its own source, pusher, time
 * shift and range, all on a common time origin. Open prepares the lanes; Configure then builds
 * client and pushers for one session, BeginStreaming or client steps drive it, OnVideo and OnAudio
 * receive the results, and Finish takes it all down again. Interactive play is a chain of such
 * sessions, since reversing, jumping or changing to key frames needs a newly configured client.
 * State shared between the play thread, the client's callbacks and the viewer's thread is guarded
 * by `mutex`, with `changed` waking the waiters.
 */
#include "MultiPlayer.h"

#include <algorithm>
#include <cstdio>

#include "ResultCodes.h"
#include "StepPacer.h"

namespace Tamrel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The file's name without its directories: what a cell is labelled with.
std::string BaseName(const std::string& input) {
  // An empty input stands for the built-in clip; "/a/b.mp4" gives "b.mp4".
  if (input.empty()) return "built-in clip";
  const size_t slash = input.find_last_of('/');
  return slash == std::string::npos ? input : input.substr(slash + 1);
}

}  // namespace

MultiPlayer::MultiPlayer(StreamAllocator& allocator) : PlaybackHost(allocator) {}

// Finish may run any number of times: it tests each pointer it uses and clears those it releases.
MultiPlayer::~MultiPlayer() { Finish(); }

void MultiPlayer::AddAudioSink(FrameSink* sink) {
  if (sink != nullptr) audioSinks.push_back(sink);
}

// `number` is the lane's index. Playing a.mp4 twice gives the keys "a.mp4" and "a.mp4#1", hence
// two identities, and the labels "1 a.mp4" and "2 a.mp4". A failure leaves its message in `error`.
int MultiPlayer::OpenLane(Lane& lane, size_t number) {
  // Each stream has its own source identity, also when one file is played
  // as several streams.
  const std::string key = (lane.input.empty() ? "built-in clip" : lane.input) +
                          (number == 0 ? std::string() : "#" + std::to_string(number));
  const Guid guid = MediaSource::SourceGuidFor(key);
  const std::string what = lane.input.empty() ? "the built-in clip" : lane.input;
  if (OpenInput(lane.source, lane.input, guid) != kOk) {
    error = "cannot read " + what + ": " + lane.source.Error();
    return 1;
  }
  const TrackInfo* chosen = ChooseVideoTrack(lane.source, what, error);
  if (chosen == nullptr) return 1;
  lane.track = *chosen;
  lane.id = lane.source.StreamIdOf(lane.track);
  lane.source.SelectTrack(lane.track.index);
  lane.label = std::to_string(number + 1) + " " + BaseName(lane.input);
  return 0;
}

int MultiPlayer::Open(const PlayOptions& given) {
  if (BeginOpen(given) != 0) return 1;
  std::vector<std::string> inputs = {options.input};
  inputs.insert(inputs.end(), options.moreInputs.begin(), options.moreInputs.end());
  // The requested number of streams counts only for a single input; with several inputs each is
  // played once.
  const size_t copies = inputs.size() == 1 ? size_t(std::max(1, options.streams)) : 1;
  lanes.clear();
  for (const std::string& input : inputs) {
    for (size_t c = 0; c < copies; ++c) {
      auto lane = std::make_unique<Lane>();
      lane->input = input;
      // The lane is not in the list yet, so the list's size is the index it will get.
      if (OpenLane(*lane, lanes.size()) != 0) return 1;
      lanes.push_back(std::move(lane));
    }
  }
  // One origin for all: clip time 0 of every stream at the same record
  // time, far enough that every stream's first coded sample lies above 0.
  origin = kTimeOrigin;
  for (auto& lane : lanes) origin = std::max(origin, OriginFor(lane->source, lane->track.index));
  // Copies of one file are shifted by a fraction of a picture each, so that
  // their pictures interleave.
  int num = 25, den = 1;
  FrameRate(num, den);
  // The picture period in milliseconds, at least 1 so that a very high rate does not give 0: 25/1
  // gives 40, 30000/1001 gives 33.
  const int64_t period = std::max<int64_t>(1, int64_t(1000) * den / std::max(1, num));
  laneOf.clear();
  for (size_t k = 0; k < lanes.size(); ++k) {
    Lane& lane = *lanes[k];
    // Frames are matched to lanes by stream id alone, so two lanes with one id could not be told
    // apart.
    if (laneOf.count(lane.id) != 0) {
      error = lane.label + " is the same stream as another one";
      return 1;
    }
    laneOf[lane.id] = k;
    // Four copies at a period of 40 are shifted by 0, 10, 20 and 30.
    lane.shift = copies > 1 ? int64_t(k % copies) * period / int64_t(copies) : 0;
    // Moves the source's own start time to the origin plus the shift, the same base the range
    // below is counted from.
    const int64_t offset = origin + lane.shift - lane.source.StartTime();
    lane.source.SetTimeOffset(offset);
    // A negative option leaves that side open. The open lower bound is 1 and not 0, because 0
    // means "no position given" in sessionFrom and in BeginStreaming.
    lane.lower = options.begin >= 0 ? origin + lane.shift + options.begin : 1;
    lane.upper = options.end >= 0 ? origin + lane.shift + options.end : kFar;
    if (options.direction == kBackward || options.window == 1) {
      // Backward play streams group by group, and the viewer may turn
      // back at any time: the groups must be known first.
      const Guid scanId = MediaSource::SourceGuidFor("index of " + lane.label);
      if (BuildIndex(lane.input, scanId, lane.label, lane.track.index, offset, lane.index, lane.lower, lane.upper) != 0)
        return 1;
    }
  }
  // Sound is read through a second source of the first input, so that picture and sound each have
  // their own reading position.
  if (options.audio) {
    Lane& first = *lanes.front();
    sound = std::make_unique<Sound>();
    // The same key that lane 0 used, which has no number appended, so the sound carries the
    // identity of that lane's source.
    const Guid guid = MediaSource::SourceGuidFor(first.input.empty() ? "built-in clip" : first.input);
    if (OpenInput(sound->source, first.input, guid) != kOk) {
      error = "cannot read " + first.label + ": " + sound->source.Error();
      return 1;
    }
    const TrackInfo* chosen = nullptr;
    // Takes the first audio track that has a codec type; later ones are passed over.
    for (const TrackInfo& t : sound->source.Tracks())
      if (t.type == kStreamAudio && !t.codecType.IsNull() && chosen == nullptr) chosen = &t;
    if (chosen == nullptr) {
      error = first.label + " has no sound the plug-in decodes (AAC, G.711)";
      return 1;
    }
    sound->track = *chosen;
    sound->source.SelectTrack(sound->track.index);
    // The first lane's offset, so that sound and pictures of that input stay together in time.
    sound->source.SetTimeOffset(first.source.TimeOffset());
  }
  // The overall range is the union of the lanes' ranges: with shifts 0 and 20 it runs from the
  // first lane's begin to the second lane's end. It bounds stepping and the home and end jumps.
  lower = kFar;
  upper = 1;
  for (auto& lane : lanes) {
    lower = std::min(lower, lane->lower);
    upper = std::max(upper, lane->upper);
  }
  // A begin after the end gets here: one lane with begin 5000 and end 2000 has its lower bound
  // 3000 above its upper one. RunSession's clamp relies on lower <= upper.
  if (lower > upper) {
    error = "nothing to play: no picture lies in the range";
    return 1;
  }
  opened = true;
  return 0;
}

// The first lane's rate stands for all. Without a lane, or with a rate part that is not positive,
// it is 25/1, so callers never divide by zero.
void MultiPlayer::FrameRate(int& num, int& den) const {
  num = 25;
  den = 1;
  if (!lanes.empty() && lanes.front()->track.frameRateNum > 0 && lanes.front()->track.frameRateDen > 0) {
    num = lanes.front()->track.frameRateNum;
    den = lanes.front()->track.frameRateDen;
  }
}

int64_t MultiPlayer::ShiftOf(size_t lane) const { return lane < lanes.size() ? lanes[lane]->shift : 0; }

// Cells follow the order of the lanes, so cell k of the mosaic shows lane k.
std::vector<Mosaic::Cell> MultiPlayer::Cells() const {
  std::vector<Mosaic::Cell> cells;
  for (const auto& lane : lanes) cells.push_back({lane->id, lane->label, lane->track.width, lane->track.height});
  return cells;
}

std::string MultiPlayer::Describe() const {
  std::string text = std::to_string(lanes.size()) + " streams (";
  for (size_t k = 0; k < lanes.size(); ++k) {
    const Lane& lane = *lanes[k];
    text += (k == 0 ? "" : ", ") + lane.label + " " + std::to_string(lane.track.width) + "x" +
            std::to_string(lane.track.height);
  }
  text += std::string("); ") + (options.direction == kForward ? "forward" : "backward") +
          (options.keyFramesOnly ? ", key frames only" : "") + (stepMode ? ", step by step" : "") + " at speed " +
          std::to_string(options.speed) + ", " + std::to_string(stepMode ? 1 : options.threads) + " media thread" +
          ((stepMode ? 1 : options.threads) == 1 ? "" : "s");
  return text;
}

// Sets up one session. The client comes first because the pushers refer to it, then every pusher
// gets its range and gate, then the client starts, and only then the pushers. After a failure the
// caller runs Finish to release what was already made.
int MultiPlayer::Configure() {
  if (CreateClient() != 0) return 1;
  // In interactive play the step direction belongs to the viewer and was set before this call.
  if (!interactive) stepDirection = options.direction;
  Publish();
  // Sound is played only forward and continuously: the client allows no
  // synchronised stream otherwise.
  soundActive = sound != nullptr && options.direction == kForward && !stepMode;
  // One turn per lane, numbered like the lanes, and a last one for the sound if it plays.
  order = std::make_unique<PushOrder>(int(lanes.size() + (soundActive ? 1 : 0)));
  order->Reset(options.direction);
  for (size_t k = 0; k < lanes.size(); ++k) {
    Lane& lane = *lanes[k];
    lane.pusher = std::make_unique<StreamPusher>(*client, lane.source, lane.track.index,
                                                 lane.index.Groups().empty() ? nullptr : &lane.index, allocator);
    lane.pusher->SetCountRange(lane.lower, lane.upper, options.keyFramesOnly);
    lane.pusher->SetGate(order.get(), int(k));
    // From the second session on, an earlier pusher has already read from this source, and the new
    // one must be told that its position has moved.
    if (lane.sourceRead) lane.pusher->SetSourceMoved();
    lane.sourceRead = true;
  }
  if (soundActive) {
    sound->pusher = std::make_unique<StreamPusher>(*client, sound->source, sound->track.index, nullptr, allocator);
    sound->pusher->SetCountRange(1, 0, false);  // pictures only are counted
    sound->pusher->SetGate(order.get(), int(lanes.size()));
    // Sound is sent under the first lane's stream id, the id StartClient is given below.
    sound->pusher->SetStreamId(lanes.front()->id);
    if (sound->sourceRead) sound->pusher->SetSourceMoved();
    sound->sourceRead = true;
  }
  if (StartClient(soundActive ? &lanes.front()->id : nullptr) != 0) return 1;
  for (auto& lane : lanes) lane->pusher->Start();
  if (soundActive) sound->pusher->Start();
  return 0;
}

std::set<StreamId> MultiPlayer::StreamIds() const {
  std::set<StreamId> ids;
  for (const auto& lane : lanes) ids.insert(lane->id);
  return ids;
}

// Lanes have a pusher only between Configure and Finish. The feeds point into the lanes and must
// not be kept beyond that.
std::vector<PlaybackHost::Feed> MultiPlayer::Pictures() const {
  std::vector<Feed> feeds;
  for (const auto& lane : lanes)
    if (lane->pusher) feeds.push_back({lane->pusher.get(), &lane->label});
  return feeds;
}

std::vector<StreamPusher*> MultiPlayer::Pushers() const {
  std::vector<StreamPusher*> all = PlaybackHost::Pushers();
  if (sound && sound->pusher) all.push_back(sound->pusher.get());
  return all;
}

// Gives every pusher its job for one run. A `from` or `to` of 0 is replaced by the lane's own
// bound, the lower or upper one depending on the direction, so shifted lanes keep their shifted
// ranges.
void MultiPlayer::BeginStreaming(StreamPusher::Mode mode, int64_t from, int64_t to) {
  if (!order) return;
  const bool forward = mode == StreamPusher::Mode::kForward || mode == StreamPusher::Mode::kStepForward;
  // Turns are reset before the first job is given, since a pusher may begin at once.
  order->Reset(forward ? kForward : kBackward);
  for (auto& lane : lanes) {
    StreamPusher::Job job;
    job.mode = mode;
    job.from = from != 0 ? from : (forward ? lane->lower : lane->upper);
    job.to = to != 0 ? to : (forward ? lane->upper : lane->lower);
    job.endTime = forward ? kFar : 1;
    lane->pusher->Begin(job);
  }
  // Stepping forward has no sound, only continuous forward play does.
  if (soundActive && mode == StreamPusher::Mode::kForward) {
    StreamPusher::Job job;
    job.mode = StreamPusher::Mode::kForward;
    job.from = from != 0 ? from : lanes.front()->lower;
    job.to = to != 0 ? to : lanes.front()->upper;
    job.endTime = kFar;
    sound->pusher->Begin(job);
  }
}

std::string MultiPlayer::ProgressText(int64_t time, uint64_t count, double& fraction) const {
  // A fraction of -1 is handed back in place of a share done. With time 0 nothing has been shown,
  // and the clip time is left out.
  fraction = -1;
  std::string text;
  if (time > 0) text = Seconds(time - origin);
  text += "  " + std::to_string(count) + " frames of " + std::to_string(lanes.size()) + " streams";
  return text;
}

// Takes a session down in an order that lets no thread wait for another: first a callback held by
// a pause, then pushers waiting for their turn, then the client. The pushers are destroyed only
// after the client is gone.
void MultiPlayer::Finish() {
  {
    std::lock_guard<std::mutex> hold(mutex);
    // Wakes OnVideo if it is holding a picture during a pause, and makes it answer that picture as
    // not shown. Without this the client's delivering thread would stay blocked while the client
    // is being stopped.
    releasing = true;
    changed.notify_all();
  }
  // Pushers waiting for their turn are let go first, so that they stop.
  if (order) order->Shutdown();
  for (auto& lane : lanes) {
    if (lane->pusher) {
      lane->pusher->Stop();
      // Saved because GetReport needs the counts after the pusher has been destroyed.
      lane->lastCounts = lane->pusher->GetCounts();
    }
  }
  if (sound && sound->pusher) sound->pusher->Stop();
  if (client != nullptr) {
    client->Stop();
    delete client;
    client = nullptr;
  }
  for (auto& lane : lanes) lane->pusher.reset();
  if (sound) sound->pusher.reset();
  std::lock_guard<std::mutex> hold(mutex);
  // Cleared again, or the next session would show nothing.
  releasing = false;
}

// Judges a finished playback: 248 of 250 shown gives "2 of the 250 pictures of 1 a.mp4 were not
// shown". Having had no candidate at all is a failure too.
int MultiPlayer::CheckShown() {
  const Report report = GetReport();
  std::string missing;
  for (const LaneReport& lane : report.lanes) {
    if (lane.delivered < lane.candidates)
      missing += (missing.empty() ? "" : ", ") + std::to_string(lane.candidates - lane.delivered) + " of the " +
                 std::to_string(lane.candidates) + " pictures of " + lane.label;
  }
  if (report.candidates == 0) {
    error = "nothing to play: no picture lies in the range";
    return 1;
  }
  if (!missing.empty()) {
    error = missing + " were not shown";
    return 1;
  }
  return 0;
}

MultiPlayer::Report MultiPlayer::GetReport() const {
  Report r;
  std::lock_guard<std::mutex> hold(mutex);
  for (const auto& lane : lanes) {
    // The live counts during a session, the ones saved by Finish after it.
    const StreamPusher::Counts counts = lane->pusher ? lane->pusher->GetCounts() : lane->lastCounts;
    LaneReport l;
    l.label = lane->label;
    l.delivered = lane->delivered;
    l.candidates = counts.candidates;
    l.refused = counts.refused;
    l.shift = lane->shift;
    r.candidates += l.candidates;
    // The counts are unsigned, so the difference is taken only when it is positive.
    r.dropped += l.candidates > l.delivered ? l.candidates - l.delivered : 0;
    r.lanes.push_back(l);
  }
  r.delivered = delivered;
  r.audioFrames = audioFrames;
  r.outOfOrder = outOfOrder;
  r.wallSeconds = wallSeconds;
  r.ended = ended;
  return r;
}

// Runs on the client's delivering thread. Frames of unknown streams are ignored; a picture that is
// hidden or outside its lane's range is still answered, but not delivered to the sinks.
int MultiPlayer::OnVideo(SearchMediaClient*, Stream* frame) {
  if (frame == nullptr) return 0;
  const auto found = laneOf.find(frame->streamId);
  if (found == laneOf.end()) return 0;
  Lane& lane = *lanes[found->second];
  const int64_t time = frame->time;
  const bool hidden = IsHiddenPicture(*frame);
  const bool inRange = time >= lane.lower && time <= lane.upper;
  bool deliver = inRange && !hidden;
  {
    // Paused: the client's delivering thread waits here, its picture not
    // yet shown and the client's state as it is, until the viewer resumes
    // or the playback stops; the pushers pause as the client's buffer
    // fills.
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return !paused || releasing || interrupted.load(); });
    // Counted only after the wait: a picture held by the pause must not count, or the pause
    // command would wait for it in vain until its time limit.
    ++inFlight;
    // A playback being stopped shows nothing more.
    if (sinkFailed || releasing) deliver = false;
  }
  Answer(*frame, deliver, [&](bool shown) {
    if (shown) {
      ++lane.delivered;
      const uint8_t direction = published.direction;
      // Time order is judged over all lanes together. Playing forward with the mark at 1040, a
      // picture of 1020 counts as out of order and the mark stays; one of 1060 moves it.
      const bool before = direction == kForward ? time < orderMark : time > orderMark;
      if (orderMark != 0 && before) ++outOfOrder;
      if (orderMark == 0 || !before) orderMark = time;
      lastShown = time;
    }
    if (stepMode && !inRange && !hidden) {
      // Past the range of its stream: in step mode the streams are played
      // out once every stream has gone past its own.
      bool allPast = true;
      for (const auto& other : lanes)
        allPast = allPast && (options.direction == kForward ? time > other->upper : time < other->lower);
      // With upper bounds of 5000 and 5020, a picture at 5010 does not end the stepping, one at
      // 5021 does.
      if (allPast) outOfRange = true;
    }
    --inFlight;
  });
  return 0;
}

// May be called from any thread. Commands queue up in order and the play loop takes one per pass.
void MultiPlayer::Post(Command command) {
  std::lock_guard<std::mutex> hold(mutex);
  commands.push_back(command);
  changed.notify_all();
}

bool MultiPlayer::TakeCommand(Command& command) {
  std::lock_guard<std::mutex> hold(mutex);
  if (commands.empty()) return false;
  command = commands.front();
  commands.pop_front();
  return true;
}

MultiPlayer::Status MultiPlayer::GetStatus() const {
  Status s;
  std::lock_guard<std::mutex> hold(mutex);
  // Clip time counted from the common origin, or -1 before the first picture.
  s.time = lastShown != 0 ? lastShown - origin : -1;
  s.speed = published.speed;
  s.direction = published.direction;
  s.paused = paused;
  s.stepping = manualStepping;
  s.keyFramesOnly = published.keyFramesOnly;
  s.ended = ended;
  s.delivered = delivered;
  return s;
}

// Copies the play thread's settings to where other threads may read them. It has to follow each
// change of them and takes the mutex itself, so it must not be called with the mutex held.
void MultiPlayer::Publish() {
  std::lock_guard<std::mutex> hold(mutex);
  published.speed = options.speed;
  published.direction = stepMode ? stepDirection : options.direction;
  published.keyFramesOnly = options.keyFramesOnly;
}

// The listener runs without the mutex, so it may ask for the status itself.
void MultiPlayer::Tell(const std::string& what) {
  if (!statusListener) return;
  Status s = GetStatus();
  statusListener(s, what);
}

// The last picture shown, or the session's start if none has been shown yet.
int64_t MultiPlayer::Position() const {
  std::lock_guard<std::mutex> hold(mutex);
  return lastShown != 0 ? lastShown : sessionFrom;
}

namespace {

// Speeds run -64 ... -4, -2, 1, 2 ... 64, negative ones being slower than normal. Halving -2 gives
// -1, which is not in the series and becomes 1; -4 becomes -2. A speed of 0 is left alone.
int32_t Faster(int32_t speed) {
  if (speed == 0) return 0;
  if (speed > 0) return std::min(speed * 2, 64);
  return speed / 2 == -1 ? 1 : speed / 2;
}

// The way back: 2 becomes 1, 1 becomes -2, -2 becomes -4, ending at -64.
int32_t Slower(int32_t speed) {
  if (speed == 0) return 0;
  if (speed > 1) return speed / 2;
  if (speed == 1) return -2;
  return std::max(speed * 2, -64);
}

}  // namespace

// Runs one configured session until the viewer quits, a command needs a new session (kRestart,
// with that command in `next`) or stepping cannot be set up. In continuous play the pushers do the
// work and this loop only watches; in step mode each picture is asked for here.
MultiPlayer::Ran MultiPlayer::RunSession(bool manual, Command& next) {
  const std::set<StreamId> streams = StreamIds();
  started = SteadyClock::now();
  if (!stepMode) {
    BeginStreaming(options.direction == kForward ? StreamPusher::Mode::kForward : StreamPusher::Mode::kBackwardKeyFrames,
             sessionFrom, 0);
  } else {
    // Without a start position, stepping begins at the end of the range that its direction leaves
    // from.
    const int64_t position = sessionFrom != 0 ? sessionFrom : stepDirection == kForward ? lower : upper;
    const int ranged = client->SetStepRange(lower, std::clamp(position, lower, upper), upper);
    if (ranged != kOk) {
      error = "the search client refused the step range (" + std::to_string(ranged) + ")";
      return Ran::kFailed;
    }
  }
  // Auto-stepping (backward play of every picture): the player steps at
  // the speed; manual: a step per key.
  StepPacer pacer;
  // Asks the client for one picture and waits for the answer. The count is read before the
  // request, so an answer that comes at once is not missed. The end of the streams also ends the
  // wait, as no answer may follow then; after ten seconds the step counts as done.
  auto step = [&](uint8_t direction) -> bool {
    uint64_t before;
    {
      std::lock_guard<std::mutex> hold(mutex);
      before = answers;
    }
    stepDirection = direction;
    Publish();
    if (client->Step(streams, direction) != kOk) return false;
    WaitUntil(SteadyClock::now() + std::chrono::seconds(10),
              [&] { return answers > before || ended || outOfRange; });
    return true;
  };
  if (manual) {
    step(stepDirection);
    Tell("step");
  }
  for (;;) {
    bool idle;
    {
      std::lock_guard<std::mutex> hold(mutex);
      idle = paused || ended || outOfRange || manual || !stepMode;
    }
    if (idle) {
      // The short limit makes the loop look at the end and at an interruption even when no command
      // arrives.
      WaitUntil(SteadyClock::now() + std::chrono::milliseconds(100), [&] { return !commands.empty(); });
    } else {
      // Auto-stepping, spaced at the speed.
      if (!step(stepDirection)) return Ran::kRestart;
      int64_t time;
      {
        std::lock_guard<std::mutex> hold(mutex);
        time = lastAnswerTime;
      }
      // A frame shown at speed 0 starts no pacing: every change of the
      // speed restarts it.
      if (options.speed != 0) {
        // Waits until the next picture is due at this speed; a command cuts the wait short so that
        // keys work at slow speeds too.
        if (const auto due = pacer.Due(time, options.speed, SteadyClock::now())) {
          WaitUntil(*due, [&] { return !commands.empty(); });
        }
      }
    }
    if (interrupted.load()) return Ran::kQuit;
    bool endedNow;
    {
      std::lock_guard<std::mutex> hold(mutex);
      endedNow = (ended || outOfRange) && !paused;
    }
    if (endedNow) {
      std::lock_guard<std::mutex> hold(mutex);
      // The end is turned into a pause, which keeps the session and its last pictures until a
      // command comes.
      if (!paused) {
        paused = true;  // stays on the last pictures
        ended = true;
      }
    }
    Command command;
    if (!TakeCommand(command)) continue;
    switch (command) {
      case Command::kQuit: return Ran::kQuit;
      case Command::kPause: {
        bool atEnd;
        {
          std::lock_guard<std::mutex> hold(mutex);
          atEnd = ended || outOfRange;
          // Only running playback can be paused and resumed in place. Single steps and a finished
          // playback have nothing to resume, so they go on in a new session.
          if (!manual && !atEnd) {
            paused = !paused;
            changed.notify_all();
          }
        }
        if (manual || atEnd) {
          next = command;
          return Ran::kRestart;
        }
        // Otherwise the time spent in the pause would count as lateness.
        pacer.Restart();
        // What is on screen once no picture is on its way any more.
        WaitUntil(SteadyClock::now() + std::chrono::seconds(2), [&] { return inFlight == 0; });
        Tell(GetStatus().paused ? "paused" : "playing");
        break;
      }
      case Command::kFaster:
      case Command::kSlower: {
        const int32_t speed = command == Command::kFaster ? Faster(options.speed) : Slower(options.speed);
        // In step mode the pacing is done here and the client need not agree. In continuous play a
        // speed the client refuses is dropped, and the status tells the old one.
        if (speed != options.speed && (stepMode || client->SetSpeed(speed) == kOk)) options.speed = speed;
        Publish();
        pacer.Restart();
        Tell("speed");
        break;
      }
      case Command::kStepForward:
      case Command::kStepBackward:
        if (manual) {
          step(command == Command::kStepForward ? kForward : kBackward);
          Tell("step");
          break;
        }
        next = command;
        return Ran::kRestart;
      // Reverse, key frames, home and end change what is streamed and cannot be done within a
      // session.
      default: next = command; return Ran::kRestart;
    }
  }
}

// Each pass sets up a session, runs it, takes it down and works out from the command where and how
// the next one starts. Direction, key frames and speed live on in `options`, the position in
// `sessionFrom`.
int MultiPlayer::PlayInteractive() {
  if (!opened) {
    if (error.empty()) error = "nothing is open";
    return 1;
  }
  // One Open serves one playback; a second call without it fails.
  opened = false;
  interactive = true;
  const auto begun = SteadyClock::now();
  bool manual = false;
  const bool batchStep = options.step;
  sessionFrom = 0;
  std::string reason;  // of the restart
  for (;;) {
    // Backward play of every picture is done by stepping; backward play of key frames is streamed.
    stepMode = manual || batchStep || (options.direction == kBackward && !options.keyFramesOnly);
    if (!manual) stepDirection = options.direction;
    {
      std::lock_guard<std::mutex> hold(mutex);
      ended = outOfRange = false;
      // The next session may run the other way or start elsewhere, which must not count as out of
      // order.
      orderMark = 0;  // lastShown stays: its picture is still on screen
      paused = false;
      manualStepping = manual;
    }
    if (Configure() != 0) {
      Finish();
      return 1;
    }
    if (!reason.empty()) Tell(reason);
    Command next = Command::kQuit;
    const Ran ran = RunSession(manual, next);
    // Read once the client is gone: a picture it was handing over when the
    // key came is on screen now, and the next session starts from it.
    Finish();
    const int64_t position = Position();
    if (ran == Ran::kFailed) return 1;
    if (ran == Ran::kQuit || interrupted.load()) break;
    bool atEnd;
    {
      std::lock_guard<std::mutex> hold(mutex);
      // Read before the next pass clears both flags.
      atEnd = ended || outOfRange;
      paused = false;
    }
    sessionFrom = position;
    switch (next) {
      case Command::kPause:
        // From step mode, or after the end: play on (after the end, from the start).
        reason = "playing";
        manual = false;
        // After the end the last position would leave nothing to play, so it starts over from the
        // side the direction begins at.
        if (atEnd) sessionFrom = options.direction == kForward ? lower : upper;
        break;
      case Command::kReverse:
        options.direction = options.direction == kForward ? kBackward : kForward;
        reason = "reverse";
        manual = false;
        break;
      case Command::kKeyFrames:
        options.keyFramesOnly = !options.keyFramesOnly;
        // Key frame play is not left standing at speed 0.
        if (options.keyFramesOnly && options.speed == 0) options.speed = 1;
        reason = "key frames";
        manual = false;
        break;
      case Command::kHome:
      case Command::kEnd:
        sessionFrom = next == Command::kHome ? lower : upper;
        reason = next == Command::kHome ? "home" : "end";
        manual = false;
        break;
      case Command::kStepForward:
      case Command::kStepBackward: {
        // Step mode from the picture on screen, one picture on.
        const uint8_t direction = next == Command::kStepForward ? kForward : kBackward;
        stepDirection = direction;
        // One time unit past the picture on screen, so that the step does not show it again: from
        // 5000 it starts at 5001 forward and 4999 backward, held inside the range.
        sessionFrom = std::clamp(position + (direction == kForward ? 1 : -1), lower, upper);
        reason.clear();  // the first step tells
        manual = true;
        break;
      }
      default: break;
    }
  }
  // Covers all sessions, pauses included.
  wallSeconds = std::chrono::duration<double>(SteadyClock::now() - begun).count();
  return 0;
}

// The sinks are called without the mutex, so a slow audio sink does not block the viewer's calls.
// A failed one sets sinkFailed, which stops the pictures in OnVideo as well.
int MultiPlayer::OnAudio(SearchMediaClient*, Stream* frame) {
  if (frame == nullptr) return 0;
  const bool failed = !PutToSinks(audioSinks, *frame);
  std::lock_guard<std::mutex> hold(mutex);
  ++audioFrames;
  if (failed) sinkFailed = true;
  changed.notify_all();
  return 0;
}

void MultiPlayer::OnStopStreaming(SearchMediaClient* from) {
  PlaybackHost::OnStopStreaming(from);
  // Turns are cleared for the direction now in force, so that nothing of the stopped run holds
  // back the next one.
  if (order) order->Reset(stepMode ? stepDirection : options.direction);
}

}  // namespace Tamrel
