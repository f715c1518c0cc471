#include "SampleRouter.h"

#include "SearchMediaClient.h"
#include "Stream.h"

namespace Tamrel {

namespace {

constexpr uint32_t kContinuous = SearchMediaClient::kContinuous;
constexpr uint32_t kStep = SearchMediaClient::kStep;

// Past the end of the range in the play direction. Only continuous play has
// an end to meet; step mode ends with the host's range.
bool PastEnd(int64_t time, const SampleRouter::State& state) {
  if (state.playMode != kContinuous) return false;
  return (state.direction == kForward && time > state.endTime) ||
         (state.direction == kBackward && time < state.endTime);
}

SampleRouter::Route Only(SampleRouter::Action action) {
  SampleRouter::Route route;
  route.action = action;
  return route;
}

SampleRouter::Route RouteSyncSample(const SampleRouter::Facts& sample) {
  switch (sample.type) {
    case kStreamAudio:
      return Only(SampleRouter::Action::kFeedAvAudio);
    case kStreamVideo:
      return Only(SampleRouter::Action::kFeedAvVideo);
    default:
      return Only(SampleRouter::Action::kNotForAv);
  }
}

SampleRouter::Route RouteVideo(const SampleRouter::Facts& sample, const SampleRouter::State& state) {
  SampleRouter::Route route;
  if (sample.backFromSync) {
    // Back from synchronised play: skip to the next decodable picture.
    route.clearBackFromSync = true;
    if (sample.dependent) {
      route.action = SampleRouter::Action::kDiscardGroup;
      return route;
    }
  }
  // Forward, a stream restarts at a key frame. Backward play needs no such
  // wait: a dependent picture is decoded after the rest of its group, and
  // waiting would drop the newest pictures of the first group.
  if (state.direction == kForward && sample.keyWaiting) {
    if (sample.dependent) {
      route.action = SampleRouter::Action::kWaitKeyFrame;
      return route;
    }
    route.endsKeyWait = true;
  }
  if (!sample.encoded) {
    route.action = SampleRouter::Action::kPresentVideo;
    return route;
  }
  if (state.keyFramesOnly && sample.dependent) {
    route.action = SampleRouter::Action::kNotKeyFrame;
    return route;
  }
  route.action = SampleRouter::Action::kDecodeVideo;
  route.drainStream = state.keyFramesOnly && state.direction == kForward;
  return route;
}

}  // namespace

SampleRouter::Route SampleRouter::RouteSample(const Facts& sample, const State& state) {
  if (state.beginTime <= 0 || state.endTime <= 0) return Only(Action::kNoRange);
  if (sample.endOfStream || PastEnd(sample.rangeTime, state)) return Only(Action::kEndPlayback);
  if (!state.syncStream.IsNull()) {
    if (sample.id == state.syncStream) return RouteSyncSample(sample);
    return Only(Action::kNotSyncStream);
  }
  if (!sample.wanted) return Only(Action::kUnwanted);
  switch (sample.type) {
    case kStreamVideo:
      return RouteVideo(sample, state);
    case kStreamAudio:
      return Only(Action::kDeliverAudio);
    case kStreamData:
      return Only(Action::kDeliverData);
    default:
      return Only(Action::kUnknownType);
  }
}

bool SampleRouter::ShowsPicture(int64_t time, const State& state) {
  if (state.playMode != kContinuous && state.playMode != kStep) return false;
  const int64_t mark = state.playMode == kContinuous ? state.beginTime : state.stepTarget;
  const bool reached =
      (state.direction == kForward && time >= mark) || (state.direction == kBackward && time <= mark);
  return reached && !PastEnd(time, state);
}

bool SampleRouter::HoldsForOrder(const State& state, bool framesWaiting, bool decodersMayHold) {
  const bool shows = state.playMode == kContinuous || state.playMode == kStep;
  if (!shows) return false;
  if (state.direction == kForward) return framesWaiting || decodersMayHold;
  // Backward the samples are taken latest first by their own times, while
  // their pictures are shown at display times that may lie further from
  // them in one stream than in another: only the bound can tell.
  return state.playMode == kContinuous;
}

}  // namespace Tamrel
