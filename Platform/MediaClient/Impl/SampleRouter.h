// SampleRouter: what a media thread does with what it took out of its
// queues, decided from plain values alone, so that the decisions can be
// read, and tested, apart from the threads, locks and callbacks that carry
// them out.
//
// A media-thread pass takes one sample out, reads what it needs of the
// client (Facts of the sample, State of the client), asks Route what to do
// with the sample, and carries the answer out; a decoded picture is then
// asked about once more (ShowsPicture), since a decoder hands out pictures
// at their own times, and a picture that is to be shown with one media
// thread is either shown at once or held back for the time order
// (HoldsForOrder).
//
// No members, no locks: every function is a pure function of its arguments.
#pragma once

#include <cstdint>

#include "StreamId.h"

namespace Tamrel {

class SampleRouter {
 public:
  // What is known of the sample taken out.
  struct Facts {
    uint8_t type = 0;          // kStreamVideo, kStreamAudio, kStreamData, or another value
    bool encoded = false;      // the payload must be decoded
    bool dependent = false;    // encoded video that is not a key frame
    bool endOfStream = false;  // the end record of a stream
    // The time the range is judged by: the sample's time, or backward its
    // display time when it carries one.
    int64_t rangeTime = 0;
    StreamId id;
    bool wanted = false;      // the host's streaming control names the stream for its type
    bool keyWaiting = false;  // the stream waits for a key frame (after synchronised play)
    bool backFromSync = false;  // the stream was last fed to the A/V stream by this thread
  };
  // What the pass read of the client.
  struct State {
    uint32_t playMode = 0;  // kContinuous, kStep, or a mode that shows nothing
    uint8_t direction = 0;  // kForward or kBackward
    int64_t beginTime = 0;
    int64_t endTime = 0;
    int64_t stepTarget = 0;
    bool keyFramesOnly = false;
    StreamId syncStream;  // null while no stream plays with its audio and video synchronised
  };
  enum class Action {
    kNoRange,         // give back: no range to play was asked for
    kEndPlayback,     // the sample ends the range
    kFeedAvAudio,     // decode when encoded, then feed to the A/V stream
    kFeedAvVideo,     // feed to the A/V stream as it is
    kNotForAv,        // give back: the A/V stream carries only audio and video
    kNotSyncStream,   // give back: only the A/V stream plays meanwhile
    kUnwanted,        // give back: the host does not ask for the stream
    kDiscardGroup,    // back from synchronised play at a dependent picture: drop its group
    kWaitKeyFrame,    // give back: the stream restarts at its next key frame
    kNotKeyFrame,     // give back: key frames only
    kDecodeVideo,     // decode, then ask ShowsPicture
    kPresentVideo,    // a raw picture: ask ShowsPicture
    kDeliverAudio,    // decode when encoded, then OnAudio
    kDeliverData,     // OnData
    kUnknownType,     // give back
  };
  struct Route {
    Action action = Action::kUnknownType;
    bool clearBackFromSync = false;  // the stream is no longer "back from synchronised play"
    bool endsKeyWait = false;        // the stream stops waiting for a key frame
    // After the decode: take out and show what the decoder still holds of
    // the stream (a key frame shown on its own is let go only then).
    bool drainStream = false;
  };

  // What to do with a sample taken out of the queues.
  static Route RouteSample(const Facts& sample, const State& state);
  // A decoded picture at time is shown: it lies inside what is asked for,
  // from the range's begin (or the step target) on and, in continuous play,
  // not past its end; a mode that shows nothing shows no picture.
  static bool ShowsPicture(int64_t time, const State& state);
  // With one media thread, a picture to be shown waits in the time order
  // (rather than going out at once) when forward play, continuous or step
  // by step, may see an older picture come out later: frames already wait,
  // or the decoders may hold pictures back; and in continuous backward play
  // always, since a stream's pictures may be shown further after their
  // samples' times than another stream's.
  static bool HoldsForOrder(const State& state, bool framesWaiting, bool decodersMayHold);
  // The longest a frame waits, wall time, for an earlier one that a bound
  // says may still come (held by one media thread's time-order store, or
  // by the presentation thread for another media thread); past it the frame
  // is shown, so that a stream whose host stops pushing while its decoder
  // holds pictures does not stop the others.
  static constexpr int64_t kMaxHoldForOrderUs = 250 * 1000;
};

}  // namespace Tamrel
