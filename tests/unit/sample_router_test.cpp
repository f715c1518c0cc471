// SampleRouter: the decisions of a media-thread pass, without threads. One
// table per question: what is done with a sample taken out (range, end of
// range in both directions and in step mode, the A/V stream, the wanted
// test, the return from synchronised play, the key-frame wait, key frames
// only, each sample type), whether a decoded picture is shown (inside,
// before, at and past the edges of the range, the step target), and whether
// one media thread holds a picture back for the time order.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SampleRouter.h"
#include "SearchMediaClient.h"
#include "Stream.h"
#include "StreamBuilder.h"

namespace Tamrel {
namespace {

using Action = SampleRouter::Action;

// Each table row starts from a baseline state and baseline facts, changes just the fields it is
// about, and hands both to a static function of SampleRouter. The helpers return by value, so a
// change made for one row can't leak into another. The expected side effects of routing default to
// false, so a row that leaves them out still asserts that the router does not ask for them. Checks
// are EXPECT under a trace with the row's name, so one failing row is identified and the rest
// still run.
const StreamId kStreamA = Test::StreamBuilder::MakeId(1);
// Must differ from stream A: it stands for the sample that arrives while A is the synchronised
// stream.
const StreamId kStreamB = Test::StreamBuilder::MakeId(2);

// Continuous forward play of 1000..2000.
SampleRouter::State Forward() {
  // syncStream, keyFramesOnly and stepTarget are not set here. The plain rows rely on State's
  // defaults meaning no synchronised stream and no restriction to key frames.
  SampleRouter::State s;
  s.playMode = SearchMediaClient::kContinuous;
  s.direction = kForward;
  // Both bounds must be non-zero, because 0 means "not asked for" and routes every sample to
  // kNoRange, as two rows below check.
  s.beginTime = 1000;
  s.endTime = 2000;
  return s;
}

// Continuous backward play from 2000 down to 1000.
SampleRouter::State Backward() {
  SampleRouter::State s = Forward();
  s.direction = kBackward;
  // Backward, the begin is the later time and the comparisons turn round: 1000 is still inside,
  // 999 is past the end, and 2500 merely lies before the begin, so it is decoded.
  s.beginTime = 2000;
  s.endTime = 1000;
  return s;
}

// The range of the chosen direction stays set, so rows can show that step mode does not stop at
// it: a sample at 9000 is still decoded although the range ends at 2000. Any direction other than
// kForward gives the backward range.
SampleRouter::State Step(uint8_t direction, int64_t target) {
  SampleRouter::State s = direction == kForward ? Forward() : Backward();
  s.playMode = SearchMediaClient::kStep;
  s.stepTarget = target;
  return s;
}

// An encoded key frame of stream A at 1500, wanted.
SampleRouter::Facts KeyFrame() {
  // dependent, endOfStream, keyWaiting and backFromSync stay at the defaults of Facts; rows switch
  // on the one they test.
  SampleRouter::Facts f;
  f.type = kStreamVideo;
  f.encoded = true;
  // Strictly inside both the forward and the backward range, so the same facts serve either
  // direction and the range never decides by accident.
  f.rangeTime = 1500;
  f.id = kStreamA;
  f.wanted = true;
  return f;
}

// Differs from the key frame in one flag, so a pair of rows using both shows exactly what that
// flag changes: waiting, discarding the group or skipping.
SampleRouter::Facts Dependent() {
  SampleRouter::Facts f = KeyFrame();
  f.dependent = true;
  return f;
}

// Needs no decoder, so it is presented directly. It also satisfies a key-frame wait and passes
// key-frames-only play, even though it is not an encoded key frame.
SampleRouter::Facts Raw() {
  SampleRouter::Facts f = KeyFrame();
  f.encoded = false;
  return f;
}

// Only the type changes; encoded stays true even for audio and data. The value 9 is used for a
// type the router does not know.
SampleRouter::Facts OfType(uint8_t type) {
  SampleRouter::Facts f = KeyFrame();
  f.type = type;
  return f;
}

// Rows fill this by position, so the order of the fields matters: a trailing "false, true" means
// endsKeyWait, and "false, false, true" means drainStream. Inserting a field in the middle would
// silently shift these expectations.
struct RouteCase {
  std::string name;
  SampleRouter::Facts facts;
  SampleRouter::State state;
  Action action;
  // Expected at the first picture after synchronised play whether it is decoded or discarded.
  bool clearBackFromSync = false;
  bool endsKeyWait = false;
  // Expected only for an encoded key frame in forward key-frames-only play; the backward and raw
  // rows expect none.
  bool drainStream = false;
};

// T has to be named at the call, as in With<F>(...), because it can't be deduced from a lambda
// passed as a std::function.
template <class T>
T With(T value, const std::function<void(T&)>& change) {
  change(value);
  return value;
}

// Several rows combine conditions to fix which one wins: a missing range beats an end-of-stream
// record, the end of the range or stream beats the A/V feed, the wanted test and the type, and the
// A/V feed beats the wanted test.
TEST(SampleRouter, RoutesEachSampleByRangeStreamAndKind) {
  using F = SampleRouter::Facts;
  using S = SampleRouter::State;
  const S synced = With<S>(Forward(), [](S& s) { s.syncStream = kStreamA; });
  const S keyOnly = With<S>(Forward(), [](S& s) { s.keyFramesOnly = true; });
  const std::vector<RouteCase> cases = {
      {"key frame in range", KeyFrame(), Forward(), Action::kDecodeVideo},
      {"dependent picture in range", Dependent(), Forward(), Action::kDecodeVideo},
      {"raw picture in range", Raw(), Forward(), Action::kPresentVideo},
      // A sample before the begin is still decoded: later pictures need it.
      {"before begin", With<F>(KeyFrame(), [](F& f) { f.rangeTime = 999; }), Forward(), Action::kDecodeVideo},
      {"exactly at end", With<F>(KeyFrame(), [](F& f) { f.rangeTime = 2000; }), Forward(), Action::kDecodeVideo},
      {"past end", With<F>(Dependent(), [](F& f) { f.rangeTime = 2001; }), Forward(), Action::kEndPlayback},
      {"end-of-stream record", With<F>(KeyFrame(), [](F& f) { f.endOfStream = true; }), Forward(),
       Action::kEndPlayback},
      {"end-of-stream record of an unwanted stream of no known type",
       With<F>(OfType(9), [](F& f) { f.endOfStream = true; f.wanted = false; }), Forward(), Action::kEndPlayback},
      {"no begin asked for", KeyFrame(), With<S>(Forward(), [](S& s) { s.beginTime = 0; }), Action::kNoRange},
      {"no end asked for, even at a stream's end", With<F>(KeyFrame(), [](F& f) { f.endOfStream = true; }),
       With<S>(Forward(), [](S& s) { s.endTime = 0; }), Action::kNoRange},
      {"backward inside", KeyFrame(), Backward(), Action::kDecodeVideo},
      {"backward exactly at end", With<F>(KeyFrame(), [](F& f) { f.rangeTime = 1000; }), Backward(),
       Action::kDecodeVideo},
      {"backward past end", With<F>(KeyFrame(), [](F& f) { f.rangeTime = 999; }), Backward(), Action::kEndPlayback},
      {"backward, later than the forward end", With<F>(KeyFrame(), [](F& f) { f.rangeTime = 2500; }), Backward(),
       Action::kDecodeVideo},
      {"step mode has no end of its own", With<F>(KeyFrame(), [](F& f) { f.rangeTime = 9000; }),
       Step(kForward, 1500), Action::kDecodeVideo},
      {"step mode still ends at a stream's end", With<F>(KeyFrame(), [](F& f) { f.endOfStream = true; }),
       Step(kForward, 1500), Action::kEndPlayback},
      {"A/V stream audio", OfType(kStreamAudio), synced, Action::kFeedAvAudio},
      {"A/V stream video", Dependent(), synced, Action::kFeedAvVideo},
      {"A/V stream data", OfType(kStreamData), synced, Action::kNotForAv},
      {"A/V stream sample that the control no longer names",
       With<F>(OfType(kStreamAudio), [](F& f) { f.wanted = false; }), synced, Action::kFeedAvAudio},
      {"another stream while one plays synchronised", With<F>(KeyFrame(), [](F& f) { f.id = kStreamB; }), synced,
       Action::kNotSyncStream},
      {"A/V stream past the end", With<F>(OfType(kStreamAudio), [](F& f) { f.rangeTime = 2001; }), synced,
       Action::kEndPlayback},
      {"unwanted video", With<F>(KeyFrame(), [](F& f) { f.wanted = false; }), Forward(), Action::kUnwanted},
      {"unwanted audio", With<F>(OfType(kStreamAudio), [](F& f) { f.wanted = false; }), Forward(),
       Action::kUnwanted},
      {"back from synchronised play at a dependent picture",
       With<F>(Dependent(), [](F& f) { f.backFromSync = true; }), Forward(), Action::kDiscardGroup, true},
      {"back from synchronised play at a key frame", With<F>(KeyFrame(), [](F& f) { f.backFromSync = true; }),
       Forward(), Action::kDecodeVideo, true},
      {"waiting for a key frame, dependent", With<F>(Dependent(), [](F& f) { f.keyWaiting = true; }), Forward(),
       Action::kWaitKeyFrame},
      {"waiting for a key frame, key frame", With<F>(KeyFrame(), [](F& f) { f.keyWaiting = true; }), Forward(),
       Action::kDecodeVideo, false, true},
      {"waiting for a key frame, raw picture", With<F>(Raw(), [](F& f) { f.keyWaiting = true; }), Forward(),
       Action::kPresentVideo, false, true},
      {"backward play does not wait for a key frame", With<F>(Dependent(), [](F& f) { f.keyWaiting = true; }),
       Backward(), Action::kDecodeVideo},
      {"key frames only, dependent", Dependent(), keyOnly, Action::kNotKeyFrame},
      {"key frames only, key frame forward", KeyFrame(), keyOnly, Action::kDecodeVideo, false, false, true},
      {"key frames only, key frame backward", KeyFrame(), With<S>(Backward(), [](S& s) { s.keyFramesOnly = true; }),
       Action::kDecodeVideo},
      {"key frames only, raw picture", Raw(), keyOnly, Action::kPresentVideo},
      {"audio", OfType(kStreamAudio), Forward(), Action::kDeliverAudio},
      {"data", OfType(kStreamData), Forward(), Action::kDeliverData},
      {"no known type", OfType(9), Forward(), Action::kUnknownType},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SampleRouter::Route route = SampleRouter::RouteSample(c.facts, c.state);
    EXPECT_EQ(route.action, c.action);
    EXPECT_EQ(route.clearBackFromSync, c.clearBackFromSync);
    EXPECT_EQ(route.endsKeyWait, c.endsKeyWait);
    EXPECT_EQ(route.drainStream, c.drainStream);
  }
}

// Both edges of the range are inclusive. Unlike routing, which decodes a picture before the begin,
// this question hides it.
TEST(SampleRouter, ShowsAPictureOnlyInsideWhatIsAskedFor) {
  struct Case {
    std::string name;
    SampleRouter::State state;
    int64_t time;
    bool shown;
  };
  // Asked about at 1500, inside the range, so only the mode can be what hides the picture.
  SampleRouter::State nothing = Forward();
  nothing.playMode = 2;  // decodes, shows nothing
  // In step mode the target is a one-sided bound that replaces the range: forward from 1500, 1499
  // is hidden and 5000 shown although the range ends at 2000; backward, 1501 is hidden and 1499
  // shown.
  const std::vector<Case> cases = {
      {"forward before begin", Forward(), 999, false},
      {"forward at begin", Forward(), 1000, true},
      {"forward inside", Forward(), 1500, true},
      {"forward exactly at end", Forward(), 2000, true},
      {"forward past end", Forward(), 2001, false},
      {"backward before begin", Backward(), 2001, false},
      {"backward at begin", Backward(), 2000, true},
      {"backward exactly at end", Backward(), 1000, true},
      {"backward past end", Backward(), 999, false},
      {"step forward before the target", Step(kForward, 1500), 1499, false},
      {"step forward at the target", Step(kForward, 1500), 1500, true},
      {"step forward past the range's end", Step(kForward, 1500), 5000, true},
      {"step backward before the target", Step(kBackward, 1500), 1501, false},
      {"step backward beyond the target", Step(kBackward, 1500), 1499, true},
      {"a mode that shows nothing", nothing, 1500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SampleRouter::ShowsPicture(c.time, c.state), c.shown);
  }
}

// In continuous forward play either flag alone is enough to hold a picture back, and continuous
// backward play holds with neither.
TEST(SampleRouter, HoldsBackForTheTimeOrderOnlyWhenPicturesMayComeLate) {
  struct Case {
    std::string name;
    SampleRouter::State state;
    bool framesWaiting;
    bool decodersMayHold;
    bool holds;
  };
  SampleRouter::State nothing = Forward();
  nothing.playMode = 2;  // decodes, shows nothing
  // The last two rows set both flags and still expect no hold, so there the mode and direction
  // alone must decide.
  const std::vector<Case> cases = {
      {"nothing waits, decoders hold nothing", Forward(), false, false, false},
      {"frames wait already", Forward(), true, false, true},
      {"decoders may hold pictures", Forward(), false, true, true},
      // Continuous backward, display times may run ahead of the samples'
      // times by more in one stream than in another, whatever the decoders
      // hold.
      {"backward, decoders hold nothing", Backward(), false, false, true},
      {"step mode forward, decoders may hold pictures", Step(kForward, 1500), false, true, true},
      {"step mode forward, nothing waits, decoders hold nothing", Step(kForward, 1500), false, false, false},
      {"step mode backward", Step(kBackward, 1500), true, true, false},
      {"a mode that shows nothing", nothing, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two flags are neighbouring bools: swapping them would compile, so keep the order frames
    // waiting, then decoders.
    EXPECT_EQ(SampleRouter::HoldsForOrder(c.state, c.framesWaiting, c.decodersMayHold), c.holds);
  }
}

}  // namespace
}  // namespace Tamrel
