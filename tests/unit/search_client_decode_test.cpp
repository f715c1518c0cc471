// The search client plays encoded media through a real codec plug-in module
// (the scripted test codec, loaded by the plug-in loader from its
// directory): forward, backward by key frames, backward frame by frame
// through whole groups of pictures, and key frames only at high speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ClientHarness.h"
#include "FakeClock.h"
#include "PixelFormat.h"
#include "RecordingObserver.h"
#include "ResultCodes.h"
#include "ScriptedCodecControl.h"
#include "ScriptedCodecFixture.h"
#include "SearchMediaClientImpl.h"
#include "SlotWaitProbe.h"
#include "Valve.h"
#include "WaitFor.h"

namespace Tamrel {
namespace {

using namespace Test;

const StreamId kA = StreamBuilder::MakeId(1);
const StreamId kB = StreamBuilder::MakeId(2);
const StreamId kC = StreamBuilder::MakeId(3);
const Guid kCodec = ScriptedCodecFixture::kTypeX;
constexpr int32_t kWidth = 16;
constexpr int32_t kHeight = 8;

class SearchClientDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(codec.SetUp());
    control = &codec.Control();
    codec.Decodes(Scripted::kVideoA, kCodec, kPixelFormatI420);
    h.Client().SetPluginDir(Scripted::Directory());
    h.Client().SetOutputFormats({kPixelFormatI420});
  }

  // An encoded picture whose payload opens with its marker, which the
  // scripted decoder writes at the start of the picture.
  static StreamBuilder Picture(const StreamId& id, int64_t time, bool key, uint32_t marker,
                               uint8_t direction = kForward) {
    StreamBuilder b;
    b.Video().Encoded().Codec(kCodec).Size(kWidth, kHeight).Id(id).Time(time).Direction(direction);
    b.FrameType(key ? kKeyFrame : 1);
    b.Payload(ScriptedCodecFixture::MarkedPayload(marker, 6));
    return b;
  }

  static std::vector<uint32_t> Markers(const std::vector<Recorded>& video) {
    std::vector<uint32_t> out;
    for (const Recorded& r : video) out.push_back(r.firstPayloadWord);
    return out;
  }

  int DecoderCalls() { return (*control)[Scripted::kVideoA].decodeFrames.load(); }

  // Starts step mode forward over the video streams ids, the range from
  // rangeBegin, with the first step asked for.
  void StartSteppingForward(const std::set<StreamId>& ids, int64_t rangeBegin) {
    ASSERT_EQ(h.Client().SetPlayMode(SearchMediaClient::kStep), kOk);
    ASSERT_EQ(h.Client().Open(), kOk);
    MediaClient::StreamingControl sc = ClientHarness::AllStreams(1, 100000);
    sc.allVideo = 0;
    sc.videoStreams = ids;
    ASSERT_EQ(h.Client().SetStreamingControl(sc), kOk);
    ASSERT_EQ(h.Client().Start(), kOk);
    ASSERT_EQ(h.Client().SetStepRange(1, rangeBegin, 100000), kOk);
    ASSERT_EQ(h.Client().Step(ids, kForward), kOk);
  }

  // Starts step mode backward over stream kA, the range from rangeStart to
  // rangeEnd with the step position at position, and asks for the first
  // step.
  void StartSteppingBackward(int64_t rangeStart, int64_t rangeEnd, int64_t position) {
    ASSERT_EQ(h.Client().SetPlayMode(SearchMediaClient::kStep), kOk);
    ASSERT_EQ(h.Client().Open(), kOk);
    MediaClient::StreamingControl sc;
    sc.direction = kBackward;
    sc.videoStreams = {kA};
    sc.beginTime = 100000;
    sc.endTime = 1;
    ASSERT_EQ(h.Client().SetStreamingControl(sc), kOk);
    ASSERT_EQ(h.Client().Start(), kOk);
    ASSERT_EQ(h.Client().SetStepRange(rangeStart, rangeEnd, position), kOk);
    ASSERT_EQ(h.Client().Step({kA}, kBackward), kOk);
  }

  ScriptedCodecFixture codec;
  Scripted::Control* control = nullptr;
  ClientHarness h;
};

TEST_F(SearchClientDecode, ForwardPicturesComeFromTheirSamples) {
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 100000)));
  h.Client().SetSpeed(0);
  // Two streams, groups of three: K P P.
  std::vector<uint32_t> expectedA, expectedB;
  for (int i = 0; i < 9; ++i) {
    const bool key = i % 3 == 0;
    ASSERT_EQ(h.Push(Picture(kA, 100 + i * 40, key, 1000 + i)), kOk);
    ASSERT_EQ(h.Push(Picture(kB, 110 + i * 40, key, 2000 + i)), kOk);
    expectedA.push_back(1000 + i);
    expectedB.push_back(2000 + i);
  }
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 18));
  std::vector<uint32_t> a, b;
  for (const Recorded& r : h.Observer().Events(Call::kVideo)) {
    EXPECT_EQ(r.payloadLength, uint32_t(GetPictureSize(kPixelFormatI420, kWidth, kHeight)));
    (r.streamId == kA ? a : b).push_back(r.firstPayloadWord);
  }
  EXPECT_EQ(a, expectedA);
  EXPECT_EQ(b, expectedB);
  // One decoder per stream, one call per picture.
  EXPECT_EQ((*control)[Scripted::kVideoA].created.load(), 2);
  EXPECT_EQ(DecoderCalls(), 18);
}

TEST_F(SearchClientDecode, DecodeFailureDropsThatPictureOnly) {
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 100000)));
  h.Client().SetSpeed(0);
  (*control)[Scripted::kVideoA].ResultOnMarker(3, kErrNoOutput);  // held back: decoding goes on
  (*control)[Scripted::kVideoA].ResultOnMarker(5, -1);             // failed: wait for the next key frame
  const bool keys[] = {true, false, false, false, true, false, false, true, false};
  for (int i = 0; i < 9; ++i) ASSERT_EQ(h.Push(Picture(kA, 100 + i * 40, keys[i], 1 + i)), kOk);
  ASSERT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
  // 3 gives no picture; 5 fails, so 6 and 7 wait for the key frame at 8.
  EXPECT_EQ(Markers(h.Observer().Events(Call::kVideo)), (std::vector<uint32_t>{1, 2, 4, 8, 9}));
}

TEST_F(SearchClientDecode, WithoutAPlugInNothingIsShownAndNothingLeaks) {
  h.Client().SetPluginDir(Scripted::PluginDirectory("empty"));
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 100000)));
  h.Client().SetSpeed(0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(h.Push(Picture(kA, 100 + i * 40, i == 0, i)), kOk);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kB, 500)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
  ASSERT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
  EXPECT_EQ(h.Observer().Events(Call::kVideo)[0].streamId, kB);
}

// After the A/V stream is cleared (as every restart of streaming does) a
// stream shows nothing until its next key frame in forward play.
TEST_F(SearchClientDecode, ForwardRestartWaitsForAKeyFrame) {
  MediaClient::StreamingControl c = ClientHarness::AllStreams(1, 100000);
  c.videoStreams = {kA};
  ASSERT_TRUE(h.Begin(1, c));
  h.Client().SetSpeed(0);
  ASSERT_EQ(h.Push(Picture(kA, 100, true, 1)), kOk);
  ASSERT_EQ(h.Push(Picture(kA, 140, false, 2)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 2));
  ASSERT_EQ(h.Client().ClearAvSyncStream(), kOk);
  const bool keys[] = {false, false, true, false};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(h.Push(Picture(kA, 200 + i * 40, keys[i], 3 + i)), kOk);
  ASSERT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
  EXPECT_EQ(Markers(h.Observer().Events(Call::kVideo)), (std::vector<uint32_t>{1, 2, 5, 6}));
}

// Backward continuous play takes key frames only (the host sends them
// newest first); they are decoded and shown latest first.
TEST_F(SearchClientDecode, BackwardKeyFrames) {
  ASSERT_TRUE(h.Begin(2, ClientHarness::AllStreams(100000, 1, kBackward)));
  h.Client().SetSpeed(0);
  EXPECT_EQ(h.Push(Picture(kA, 900, false, 99, kBackward)), kErrNotAllowed);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(h.Push(Picture(kA, 900 - i * 100, true, 10 + i, kBackward)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 6));
  EXPECT_EQ(Markers(h.Observer().Events(Call::kVideo)), (std::vector<uint32_t>{10, 11, 12, 13, 14, 15}));
}

// Frame by frame backward through groups of pictures the host sends newest
// first, key frame last: every picture is decoded once and shown newest
// first.
TEST_F(SearchClientDecode, BackwardStepsThroughWholeGroups) {
  ASSERT_NO_FATAL_FAILURE(StartSteppingBackward(50, 460, 1000));
  // Two groups of five: K at 100 and 300, then P every 40 ms.
  std::vector<uint32_t> expected;
  for (int64_t t = 460; t >= 100; t -= 40) {
    const bool key = t == 100 || t == 300;
    ASSERT_EQ(h.Push(Picture(kA, t, key, uint32_t(t), kBackward)), kOk);
    expected.push_back(uint32_t(t));
  }
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
  for (size_t shown = 1; shown < expected.size(); ++shown) {
    ASSERT_EQ(h.Client().Step({kA}, kBackward), kOk);
    ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, shown + 1));
  }
  EXPECT_EQ(Markers(h.Observer().Events(Call::kVideo)), expected);
  // Each picture was decoded exactly once.
  EXPECT_EQ(DecoderCalls(), int(expected.size()));
}

// Backward play cannot start before a group's key frame, which comes last:
// a group longer than twice the step-mode buffer limit (30) is taken whole
// from a host that pushes on regardless, rather than refused at the cap and
// stalled for good; once complete it plays, newest first.
TEST_F(SearchClientDecode, BackwardGroupBeyondTheHardCapIsTakenWhole) {
  constexpr int kGroup = 100;
  const int64_t newest = 100 + (kGroup - 1) * 40;
  ASSERT_NO_FATAL_FAILURE(StartSteppingBackward(50, newest, 100000));
  for (int64_t t = newest; t >= 100; t -= 40)
    ASSERT_EQ(h.Push(Picture(kA, t, t == 100, uint32_t(t), kBackward)), kOk) << "at " << t;
  EXPECT_GE(h.Observer().Count(Call::kPause), 1u);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
  ASSERT_EQ(h.Client().Step({kA}, kBackward), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 2));
  EXPECT_EQ(Markers(h.Observer().Events(Call::kVideo)), (std::vector<uint32_t>{uint32_t(newest), uint32_t(newest - 40)}));
}

// Key frames only at high speed: pictures that are not key frames are given
// back before they reach the decoder.
TEST_F(SearchClientDecode, KeyFramesOnlyAtHighSpeed) {
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 10000000)));
  ASSERT_EQ(h.Client().SetSpeed(16), kOk);
  h.Client().SetKeyFramesOnly(1);
  EXPECT_EQ(h.Client().SetSpeed(0), kErrInvalidArg);
  std::vector<uint32_t> keys;
  for (int i = 0; i < 40; ++i) {
    const bool key = i % 8 == 0;
    ASSERT_EQ(h.Push(Picture(kA, 100 + i * 40, key, uint32_t(i))), kOk);
    if (key) keys.push_back(uint32_t(i));
  }
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kB, 150)), kOk);  // raw frames are always shown
  ASSERT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
  std::vector<uint32_t> shownA;
  size_t shownB = 0;
  for (const Recorded& r : h.Observer().Events(Call::kVideo)) {
    if (r.streamId == kA) shownA.push_back(r.firstPayloadWord);
    else ++shownB;
  }
  EXPECT_EQ(shownA, keys);
  EXPECT_EQ(shownB, 1u);
  EXPECT_EQ(DecoderCalls(), int(keys.size()));
}

// An encoded sample past the end of the range ends the playback with its
// tag and end value, undecoded.
TEST_F(SearchClientDecode, EncodedSamplePastTheEndEndsThePlayback) {
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 500)));
  h.Client().SetSpeed(0);
  ASSERT_EQ(h.Push(Picture(kA, 100, true, 1)), kOk);
  ASSERT_EQ(h.Push(Picture(kA, 600, true, 2).EndValue(31337).Tag(9)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  EXPECT_EQ(h.Observer().Events(Call::kPlaybackEnd)[0].endValue, 31337u);
  EXPECT_EQ(h.Observer().Events(Call::kPlaybackEnd)[0].tag, 9);
  EXPECT_EQ(Markers(h.Observer().Events(Call::kVideo)), std::vector<uint32_t>{1});
}

// ---------------------------------------------------------------------------
// Pictures a decoder holds back (reordered pictures)

// A picture coded at decoding position i whose display position is marker:
// the header holds the decoding time, a display time record the other.
// shift moves both times along the common time line; codec names the
// decoder class that takes it.
StreamBuilder Reordered(const StreamId& id, int i, uint32_t marker, bool key, const Guid& codec = kCodec,
                        int64_t shift = 0) {
  std::vector<uint8_t> shown(8);
  const int64_t at = 1000 + int64_t(marker) * 40 + shift;
  for (int b = 0; b < 8; ++b) shown[size_t(b)] = uint8_t(uint64_t(at) >> (8 * b));
  StreamBuilder b;
  b.Video().Encoded().Codec(codec).Size(kWidth, kHeight).Id(id).Time(900 + i * 40 + shift);
  b.FrameType(key ? kKeyFrame : 1);
  b.Payload(ScriptedCodecFixture::MarkedPayload(marker, 5));
  b.Extension(kExtensionDisplayTime, shown);
  return b;
}

// Stream A's pictures come from a decoder that holds depth pictures back,
// coded at 900 + 40 i and shown 100 later, beside raw frames of stream B at
// 1020 + 40 i; A's end ends the range. Every frame of both must come, in
// one time order. The host pushes everything while the thread that shows
// frames waits in OnVideo (a frame of a third stream, shown first): a
// media thread that ran level with the pusher would find A's queue empty
// while its decoder holds twenty pictures, and could then only hold B's
// frames for as long as its store's bound allows, which is the stall
// guard's case, not this one.
void ExpectOneTimeOrderBesideAHoldingDecoder(ClientHarness& h, Scripted::Control& control, uint64_t threads,
                                            int depth, int pictures) {
  control[Scripted::kVideoA].reportsIdentity = 1;
  control[Scripted::kVideoA].delayDepth = depth;
  ASSERT_TRUE(h.Begin(threads, ClientHarness::AllStreams(1, 100000)));
  h.Client().SetSpeed(0);
  Valve& valve = h.TheValve();
  std::atomic<bool> first{true};
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kVideo && first.exchange(false)) valve.Pass();
  });
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kC, 1)), kOk);
  ASSERT_TRUE(valve.WaitHeld());
  for (int i = 0; i < pictures; ++i) {
    ASSERT_EQ(h.Push(Reordered(kA, i, uint32_t(i), i == 0)), kOk);
    ASSERT_EQ(h.Push(ClientHarness::RawVideo(kB, 1020 + 40 * i)), kOk);
  }
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 99999).EndOfStream()), kOk);
  valve.Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  std::vector<int64_t> times;
  for (const Recorded& r : h.Observer().Events()) {
    if (r.call == Call::kPlaybackEnd) break;
    if (r.call == Call::kVideo && !(r.streamId == kC)) times.push_back(r.time);
  }
  EXPECT_EQ(times.size(), size_t(2 * pictures));
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << ::testing::PrintToString(times);
  h.Client().Stop();
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

class HeldPictures : public SearchClientDecode, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(HeldPictures, TheEndOfTheRangeShowsEveryPictureInDisplayOrder) {
  (*control)[Scripted::kVideoA].reportsIdentity = 1;
  (*control)[Scripted::kVideoA].delayDepth = 2;
  ASSERT_TRUE(h.Begin(GetParam(), ClientHarness::AllStreams(1, 100000)));
  h.Client().SetSpeed(0);
  // Decoding order K0 P3 B1 B2 P6 B4 B5, then the end. One stream, so that
  // its end is the range's end whichever media thread serves it.
  const uint32_t markers[] = {0, 3, 1, 2, 6, 4, 5};
  for (int i = 0; i < 7; ++i) ASSERT_EQ(h.Push(Reordered(kA, i, markers[i], i == 0)), kOk);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 99999).EndOfStream()), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  std::vector<int64_t> times;
  for (const Recorded& r : h.Observer().Events(Call::kVideo)) times.push_back(r.time);
  EXPECT_EQ(Markers(h.Observer().Events(Call::kVideo)), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(times, (std::vector<int64_t>{1000, 1040, 1080, 1120, 1160, 1200, 1240})) << "each at its display time";
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

TEST_P(HeldPictures, ARangeInsideAGroupShowsThePicturesWhoseDisplayTimesLieInIt) {
  (*control)[Scripted::kVideoA].reportsIdentity = 1;
  (*control)[Scripted::kVideoA].delayDepth = 2;
  // Display times 1000 + 40 x marker; the range holds markers 2 to 5, while
  // the samples' decoding times run from 900 to 1140.
  ASSERT_TRUE(h.Begin(GetParam(), ClientHarness::AllStreams(1080, 1200)));
  h.Client().SetSpeed(0);
  const uint32_t markers[] = {0, 3, 1, 2, 6, 4, 5};
  for (int i = 0; i < 7; ++i) ASSERT_EQ(h.Push(Reordered(kA, i, markers[i], i == 0)), kOk);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 99999).EndOfStream()), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  EXPECT_EQ(Markers(h.Observer().Events(Call::kVideo)), (std::vector<uint32_t>{2, 3, 4, 5}));
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

// Backward key frames: a key frame coded before the end of the range but
// shown inside it (its decoding time earlier than its display time, as
// with B-frames) is shown; the range ends at the first one shown before it.
TEST_P(HeldPictures, BackwardKeyFramesEndTheRangeByTheirDisplayTimes) {
  (*control)[Scripted::kVideoA].reportsIdentity = 1;
  // Display times 1000 + 40 x marker: the range runs from marker 10 to
  // marker 0 (1000), while marker 0's decoding time is 900.
  ASSERT_TRUE(h.Begin(GetParam(), ClientHarness::AllStreams(1400, 1000, kBackward)));
  h.Client().SetSpeed(0);
  for (const uint32_t marker : {10u, 5u, 0u}) {
    StreamBuilder key = Reordered(kA, int(marker), marker, true);
    ASSERT_EQ(h.Push(key.Direction(kBackward)), kOk);
  }
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 1, kBackward).EndOfStream()), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  EXPECT_EQ(Markers(h.Observer().Events(Call::kVideo)), (std::vector<uint32_t>{10, 5, 0}));
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

// Two streams, each on a media thread of its own once there are two or
// more: the first one's end ends the range, and the pictures the other
// stream's decoder still holds are shown before it, in display order.
TEST_P(HeldPictures, TheEndOfTheRangeWaitsForWhatOtherStreamsDecodersHold) {
  (*control)[Scripted::kVideoA].reportsIdentity = 1;
  (*control)[Scripted::kVideoA].delayDepth = 2;
  ASSERT_TRUE(h.Begin(GetParam(), ClientHarness::AllStreams(1, 100000)));
  h.Client().SetSpeed(0);
  const uint32_t markers[] = {0, 3, 1, 2, 6, 4, 5};
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(h.Push(Reordered(kA, i, markers[i], i == 0)), kOk);
    ASSERT_EQ(h.Push(Reordered(kB, i, markers[i], i == 0)), kOk);
  }
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 99999).EndOfStream()), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  std::vector<Recorded> a, b;
  for (const Recorded& r : h.Observer().Events()) {
    if (r.call == Call::kPlaybackEnd) break;
    if (r.call == Call::kVideo) (r.streamId == kA ? a : b).push_back(r);
  }
  const std::vector<uint32_t> inOrder = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(Markers(a), inOrder) << "the stream that ended the range";
  EXPECT_EQ(Markers(b), inOrder) << "the other stream, before the end";
  h.Client().Stop();
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

// A decoder that holds twenty pictures back (deeper than the one media
// thread's own reorder store, as a frame-threaded decoder does) beside raw
// frames of the same times: each media thread feeds the deep stream first
// while what it holds is older than the other heads, and the presentation
// thread waits for a picture another thread may still bring, so every
// frame comes in one time order, with one media thread or several.
TEST_P(HeldPictures, StreamsComeInOneTimeOrderHoweverDeepADecoderHolds) {
  ExpectOneTimeOrderBesideAHoldingDecoder(h, *control, GetParam(), 20, 30);
}

// The pictures a decoder holds only count while its stream has something
// queued: a host that stops pushing one stream (a camera gone quiet) does
// not hold the others back; what that decoder holds comes at the end.
TEST_P(HeldPictures, AStreamWhoseHostStopsPushingDoesNotHoldTheOthersBack) {
  (*control)[Scripted::kVideoA].reportsIdentity = 1;
  (*control)[Scripted::kVideoA].delayDepth = 8;  // holds every picture pushed
  ASSERT_TRUE(h.Begin(GetParam(), ClientHarness::AllStreams(1, 100000)));
  h.Client().SetSpeed(0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(h.Push(Reordered(kA, i, uint32_t(i), i == 0)), kOk);
  ASSERT_TRUE(WaitFor([&] { return (*control)[Scripted::kVideoA].heldPictures.load() == 4; }));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kB, 1200 + 40 * i)), kOk);
  ASSERT_TRUE(WaitFor([&] { return h.Observer().Count(Call::kVideo) >= 20; }))
      << "shown " << h.Observer().Count(Call::kVideo) << " of stream B's 20 frames";
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kB, 99999).EndOfStream()), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  EXPECT_EQ(h.Observer().Count(Call::kVideo), 24u);
  h.Client().Stop();
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

// The A/V-synchronised stream decodes its pictures as its slices are cut:
// at the end of the range the pictures its decoder still holds close it.
TEST_P(HeldPictures, TheSynchronisedStreamShowsWhatItsDecoderHoldsAtTheEnd) {
  (*control)[Scripted::kVideoA].reportsIdentity = 1;
  (*control)[Scripted::kVideoA].delayDepth = 2;
  ASSERT_TRUE(h.Begin(GetParam(), ClientHarness::AllStreams(1, 100000)));
  h.Client().SetSpeed(0);
  ASSERT_EQ(h.Client().SetAvSyncStream(kA, 1), kOk);
  const uint32_t markers[] = {0, 3, 1, 2, 6, 4, 5};
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(h.Push(ClientHarness::RawAudio(kA, 880 + 40 * i)), kOk);
    ASSERT_EQ(h.Push(Reordered(kA, i, markers[i], i == 0)), kOk);
  }
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 99999).EndOfStream()), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  std::vector<Recorded> shown;
  for (const Recorded& r : h.Observer().Events()) {
    if (r.call == Call::kPlaybackEnd) break;
    if (r.call == Call::kVideo) shown.push_back(r);
  }
  EXPECT_EQ(Markers(shown), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

// One media thread serves both streams: the pictures stream A's decoder
// holds back (six deep) are older than the raw frames stream B has queued
// meanwhile, and still every frame is shown in one time order.
TEST_F(SearchClientDecode, OneMediaThreadShowsItsStreamsInOneTimeOrder) {
  ExpectOneTimeOrderBesideAHoldingDecoder(h, *control, 1, 6, 10);
}

INSTANTIATE_TEST_SUITE_P(Threads, HeldPictures, ::testing::Values(1, 2, 3, 8),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return std::to_string(info.param) + "_threads";
                         });

// ---------------------------------------------------------------------------
// Stepping over streams whose decoders hold back different numbers of
// pictures

// A stream of a stepped case: decoded by a scripted class that holds depth
// pictures back, from samples in B-frame decoding order (K0 P3 B1 B2 P6 B4
// B5 ...), or raw frames (no class) in display order; shift sets its
// pictures apart from the other streams' on the common time line.
struct SteppedStream {
  StreamId id;
  int codecClass;  // Scripted::kVideoA or kVideoB; kRawFrames for raw frames
  int depth;
  int64_t shift;
};
constexpr int kRawFrames = -1;

struct SteppedCase {
  const char* name;
  std::vector<SteppedStream> streams;
  int pictures;  // of each stream: 1 + a multiple of 3, so that the last group is whole
  // Only the first stream sends its end (which ends the range), not every
  // stream once its file is read.
  bool onlyFirstEnds = false;
};
void PrintTo(const SteppedCase& c, std::ostream* os) { *os << c.name; }

// The display position of the picture coded at position i.
uint32_t BFrameMarker(int i) {
  if (i == 0) return 0;
  const int k = (i - 1) / 3, r = (i - 1) % 3;
  return uint32_t(r == 0 ? 3 * k + 3 : 3 * k + r);
}

class SteppedStreams : public SearchClientDecode, public ::testing::WithParamInterface<SteppedCase> {};

// The host pushes every stream's samples in one order of their own times
// (as a player that reads several files does), heeding pause and resume
// with the step-mode buffer of 30, and steps once each picture has come.
// A decoder then often holds an early picture while its stream's next
// sample is still with the host, behind later samples of the other
// streams: every step must still show the next picture over all streams,
// each picture once, and the step after the last picture ends the range.
TEST_P(SteppedStreams, EachStepShowsTheNextPictureOverAllStreams) {
  const SteppedCase& c = GetParam();
  codec.Decodes(Scripted::kVideoB, ScriptedCodecFixture::kTypeY, kPixelFormatI420);
  struct Planned {
    int64_t order;  // the time the host orders its pushes by
    size_t stream;
    StreamBuilder sample;
  };
  std::vector<Planned> plan;
  // (display time, stream's place in the case), as shown.
  std::vector<std::pair<int64_t, size_t>> expected;
  std::set<StreamId> ids;
  for (size_t k = 0; k < c.streams.size(); ++k) {
    const SteppedStream& st = c.streams[k];
    ids.insert(st.id);
    if (st.codecClass != kRawFrames) {
      (*control)[st.codecClass].reportsIdentity = 1;
      (*control)[st.codecClass].delayDepth = st.depth;
    }
    const Guid& type = st.codecClass == Scripted::kVideoB ? ScriptedCodecFixture::kTypeY : kCodec;
    for (int i = 0; i < c.pictures; ++i) {
      const int64_t shown = 1000 + 40 * i + st.shift;
      expected.emplace_back(shown, k);
      if (st.codecClass == kRawFrames)
        plan.push_back({shown, k, ClientHarness::RawVideo(st.id, shown)});
      else
        plan.push_back({900 + 40 * i + st.shift, k, Reordered(st.id, i, BFrameMarker(i), i == 0, type, st.shift)});
    }
  }
  // Each stream's end goes last, as the host sends it once its file is read.
  for (size_t k = 0; k < (c.onlyFirstEnds ? 1 : c.streams.size()); ++k)
    plan.push_back({INT64_MAX, k, ClientHarness::RawVideo(c.streams[k].id, 99999).EndOfStream()});
  std::stable_sort(plan.begin(), plan.end(), [](const Planned& a, const Planned& b) {
    return a.order != b.order ? a.order < b.order : a.stream < b.stream;
  });
  std::sort(expected.begin(), expected.end());

  ASSERT_NO_FATAL_FAILURE(StartSteppingForward(ids, 1000));
  size_t pushed = 0, asked = 1;
  auto shown = [&] { return h.Observer().Count(Call::kVideo); };
  auto ended = [&] { return h.Observer().Count(Call::kPlaybackEnd) != 0; };
  while (!ended()) {
    while (pushed < plan.size() && !h.Observer().Paused()) ASSERT_EQ(h.Push(plan[pushed++].sample), kOk);
    ASSERT_LE(shown(), asked) << "a step showed more than one picture";
    if (shown() == asked) {
      ASSERT_EQ(h.Client().Step(ids, kForward), kOk);
      ++asked;
    }
    ASSERT_TRUE(WaitFor([&] {
      return shown() >= asked || ended() || (pushed < plan.size() && !h.Observer().Paused());
    })) << "step " << asked << " stalled: " << shown() << " pictures shown, " << pushed << " of " << plan.size()
        << " samples pushed";
  }
  std::vector<std::pair<int64_t, size_t>> got;
  for (const Recorded& r : h.Observer().Events()) {
    if (r.call == Call::kPlaybackEnd) break;
    if (r.call != Call::kVideo) continue;
    size_t k = 0;
    while (k < c.streams.size() && !(c.streams[k].id == r.streamId)) ++k;
    got.emplace_back(r.time, k);
  }
  EXPECT_EQ(got, expected) << "one time order over the streams, every picture once";
  EXPECT_EQ(shown(), expected.size()) << "nothing shown after the end";
  EXPECT_EQ(asked, expected.size() + 1) << "the step after the last picture ends the range";
  h.Client().Stop();
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SteppedStreams,
    ::testing::Values(
        SteppedCase{"DeepBesideShallowAndRawFrames",
                    {{kA, Scripted::kVideoA, 10, 0}, {kB, Scripted::kVideoB, 3, 10}, {kC, kRawFrames, 0, 20}},
                    31},
        // The deeper decoder on the stream that comes later in every order
        // of streams.
        SteppedCase{"ShallowBeforeDeep", {{kA, Scripted::kVideoA, 1, 25}, {kB, Scripted::kVideoB, 14, 5}}, 34},
        // Fewer samples than the decoders hold: every picture is still
        // inside them when the end comes, and each is owed a step.
        SteppedCase{"TheEndMeetsEveryPictureHeld",
                    {{kA, Scripted::kVideoA, 12, 0}, {kB, Scripted::kVideoB, 8, 13}, {kC, kRawFrames, 0, 27}},
                    7},
        // One stream's end ends the range while the other streams'
        // decoders still hold pictures and nothing of theirs is queued.
        SteppedCase{"OneStreamsEndWhileOthersHoldPictures",
                    {{kA, Scripted::kVideoA, 3, 0}, {kB, Scripted::kVideoB, 9, 13}, {kC, kRawFrames, 0, 27}},
                    13,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream whose host stops pushing while its decoder holds pictures (a
// camera gone quiet) does not stop the steps: once nothing is left to take
// out, a step waits a while for its earlier pictures, then shows the next
// picture of the others; what that decoder holds comes before the end.
TEST_F(SearchClientDecode, StepsGoOnBesideAStreamWhoseHostStopsPushing) {
  (*control)[Scripted::kVideoA].reportsIdentity = 1;
  (*control)[Scripted::kVideoA].delayDepth = 8;  // holds every picture pushed
  const std::set<StreamId> ids = {kA, kB};
  ASSERT_NO_FATAL_FAILURE(StartSteppingForward(ids, 1000));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(h.Push(Reordered(kA, i, uint32_t(i), i == 0)), kOk);
  constexpr int kRaw = 4;
  for (int i = 0; i < kRaw; ++i) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kB, 1200 + 40 * i)), kOk);
  std::vector<int64_t> expected;
  for (int i = 0; i < kRaw; ++i) expected.push_back(1200 + 40 * i);
  for (int i = 0; i < 4; ++i) expected.push_back(1000 + 40 * i);
  for (size_t shown = 1; shown <= expected.size(); ++shown) {
    ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, shown))
        << "step " << shown << " stalled: " << ::testing::PrintToString(Times(h.Observer().Events(Call::kVideo)));
    // B's frames all shown, its end comes; A's host never sends more.
    if (shown == size_t(kRaw)) ASSERT_EQ(h.Push(ClientHarness::RawVideo(kB, 99999).EndOfStream()), kOk);
    ASSERT_EQ(h.Client().Step(ids, kForward), kOk);
  }
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  EXPECT_EQ(Times(h.Observer().Events(Call::kVideo)), expected)
      << "the quiet stream's pictures, held by its decoder, come before the end";
  h.Client().Stop();
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

// Pictures that wait for their step, and the range's end record kept
// behind them, go back unshown when the steps are cut short.
struct SteppedInterruption {
  const char* name;
  void (*act)(SearchMediaClient&, const std::set<StreamId>&);
};
void PrintTo(const SteppedInterruption& c, std::ostream* os) { *os << c.name; }

class SteppedStreamsInterrupted : public SearchClientDecode,
                                  public ::testing::WithParamInterface<SteppedInterruption> {};

TEST_P(SteppedStreamsInterrupted, GiveBackWhatWaitsForItsStep) {
  codec.Decodes(Scripted::kVideoB, ScriptedCodecFixture::kTypeY, kPixelFormatI420);
  Scripted::ClassScript& a = (*control)[Scripted::kVideoA];
  Scripted::ClassScript& b = (*control)[Scripted::kVideoB];
  a.reportsIdentity = 1;
  a.delayDepth = 3;
  b.reportsIdentity = 1;
  b.delayDepth = 9;
  const std::set<StreamId> ids = {kA, kB};
  ASSERT_NO_FATAL_FAILURE(StartSteppingForward(ids, 1));
  // Thirteen pictures each (below the step-mode buffer, so the host never
  // pauses), B's 300 ms earlier than A's; only A ends. B's last nine
  // pictures stay in its decoder once its queue is empty, so every picture
  // of A waits behind them until A's end drains B's decoder: the end is
  // met while pictures wait for their steps.
  constexpr int kPictures = 13;
  for (int i = 0; i < kPictures; ++i) {
    ASSERT_EQ(h.Push(Reordered(kA, i, BFrameMarker(i), i == 0)), kOk);
    ASSERT_EQ(h.Push(Reordered(kB, i, BFrameMarker(i), i == 0, ScriptedCodecFixture::kTypeY, -300)), kOk);
  }
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 99999).EndOfStream()), kOk);
  // Step until the decoders hold nothing: every picture not yet shown is
  // then out of them, waiting for its step.
  size_t asked = 1;
  auto shown = [&] { return h.Observer().Count(Call::kVideo); };
  auto held = [&] { return a.heldPictures.load() + b.heldPictures.load(); };
  for (;;) {
    ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, asked));
    if (held() == 0) break;
    ASSERT_LT(asked, size_t(2 * kPictures)) << "the decoders still hold pictures after every picture was shown";
    ASSERT_EQ(h.Client().Step(ids, kForward), kOk);
    ++asked;
  }
  const size_t before = shown();
  ASSERT_LT(before, size_t(2 * kPictures)) << "nothing waits for its step: " << before << " shown, " << asked << " asked";
  ASSERT_EQ(h.Observer().Count(Call::kPlaybackEnd), 0u);
  GetParam().act(h.Client(), ids);
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }))
      << h.Ledger().Outstanding() << " records still out";
  EXPECT_EQ(shown(), before) << "a picture of the steps cut short was shown";
  EXPECT_EQ(h.Observer().Count(Call::kPlaybackEnd), 0u) << "the range cut short did not end";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SteppedStreamsInterrupted,
    ::testing::Values(
        SteppedInterruption{"Flush", [](SearchMediaClient& c, const std::set<StreamId>&) { c.Flush(); }},
        SteppedInterruption{"NewStepRange",
                            [](SearchMediaClient& c, const std::set<StreamId>&) {
                              ASSERT_EQ(c.SetStepRange(1, 1000, 100000), kOk);
                            }},
        SteppedInterruption{"StepBackward",
                            [](SearchMediaClient& c, const std::set<StreamId>& ids) {
                              ASSERT_EQ(c.Step(ids, kBackward), kOk);
                            }},
        SteppedInterruption{"Stop", [](SearchMediaClient& c, const std::set<StreamId>&) { c.Stop(); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct Interruption {
  const char* name;
  void (*act)(SearchMediaClient&);
};

class HeldPicturesInterrupted : public SearchClientDecode, public ::testing::WithParamInterface<Interruption> {};

TEST_P(HeldPicturesInterrupted, AreThrownAwayNeverShownAndNothingLeaks) {
  (*control)[Scripted::kVideoA].reportsIdentity = 1;
  (*control)[Scripted::kVideoA].delayDepth = 8;  // holds every picture pushed
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 100000)));
  h.Client().SetSpeed(0);
  const uint32_t markers[] = {0, 3, 1, 2};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(h.Push(Reordered(kA, i, markers[i], i == 0)), kOk);
  ASSERT_TRUE(WaitFor([&] { return (*control)[Scripted::kVideoA].heldPictures.load() == 4; }));
  GetParam().act(h.Client());
  ASSERT_TRUE(WaitFor([&] { return (*control)[Scripted::kVideoA].heldPictures.load() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
  EXPECT_EQ(h.Observer().Count(Call::kVideo), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Decode, HeldPicturesInterrupted,
    ::testing::Values(Interruption{"Flush", [](SearchMediaClient& c) { c.Flush(); }},
                      Interruption{"Stop", [](SearchMediaClient& c) { c.Stop(); }},
                      Interruption{"DirectionChange",
                                   [](SearchMediaClient& c) {
                                     ASSERT_EQ(c.ApplyStreamingControl(ClientHarness::AllStreams(90000, 1, kBackward)),
                                               kOk);
                                   }}),
    [](const ::testing::TestParamInfo<Interruption>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Backward key frames over several media threads

// A backward key frame coded at decodeTime and shown at shownTime (its
// display time record), whose marker is its index in the expected order.
StreamBuilder BackwardKey(const StreamId& id, int64_t decodeTime, int64_t shownTime, uint32_t marker) {
  std::vector<uint8_t> shown(8);
  for (int b = 0; b < 8; ++b) shown[size_t(b)] = uint8_t(uint64_t(shownTime) >> (8 * b));
  StreamBuilder b;
  b.Video().Encoded().Codec(kCodec).Size(kWidth, kHeight).Id(id).Time(decodeTime).FrameType(kKeyFrame);
  b.Direction(kBackward).Payload(ScriptedCodecFixture::MarkedPayload(marker, 6)).Extension(kExtensionDisplayTime, shown);
  return b;
}

// The late stream's media thread held in OnData (the harness's valve): its
// key frame, shown at 2000, the first in backward order, is pushed behind
// the held data sample, so it comes only once the valve opens.
void HoldTheLateStreamsThread(ClientHarness& h, const StreamId& late) {
  Valve& valve = h.TheValve();
  h.Observer().SetHook([&valve](const Recorded& r) {
    if (r.call == Call::kData) valve.Pass();
  });
  ASSERT_EQ(h.Push(ClientHarness::DataSample(late, 2100, kBackward)), kOk);
  ASSERT_TRUE(valve.WaitHeld());
  ASSERT_EQ(h.Push(BackwardKey(late, 1900, 2000, 0)), kOk);
}

struct LateStreamCase {
  const char* name;
  uint64_t threads;  // one stream each
  bool keyFramesOnly;
};
void PrintTo(const LateStreamCase& c, std::ostream* os) { *os << c.name; }

class BackwardLateStream : public SearchClientDecode, public ::testing::WithParamInterface<LateStreamCase> {};

// Backward the latest picture is shown first. Each stream has a media
// thread of its own; the thread of the stream whose key frame is shown
// first is held in OnData (a data record queued ahead of its key frame)
// while every other thread has parked its newest frame and waits to park
// the next. The presentation must hold those due frames for the late one,
// whose display time is the latest though its decoding time is earlier
// than theirs, and then show every frame in one backward time order.
TEST_P(BackwardLateStream, ItsFrameStillComesFirst) {
  const LateStreamCase& c = GetParam();
  FakeClock clock(1000);  // pacing at speed 1 runs at once
  SlotWaitProbe slots;
  const StreamId late = StreamBuilder::MakeId(40);
  (*control)[Scripted::kVideoA].reportsIdentity = 1;  // pictures keep their display times
  ASSERT_TRUE(h.Begin(c.threads, ClientHarness::AllStreams(100000, 1, kBackward)));
  if (c.keyFramesOnly) h.Client().SetKeyFramesOnly(1);
  DestroyClientOnExit destroyFirst(h);
  ASSERT_NO_FATAL_FAILURE(HoldTheLateStreamsThread(h, late));
  // The other streams' key frames, two each, interleaved 10 ms apart below
  // the late one's display time; each coded 50 ms before it is shown.
  const int others = int(c.threads) - 1;
  std::vector<int64_t> expected = {2000};
  for (int i = 0; i < 2; ++i)
    for (int s = 0; s < others; ++s) {
      const int64_t shown = 1990 - 10 * (i * others + s);
      expected.push_back(shown);
      ASSERT_EQ(h.Push(BackwardKey(StreamBuilder::MakeId(50 + s), shown - 50, shown, uint32_t(expected.size() - 1))),
                kOk);
    }
  // Every other thread has parked its newest frame and holds the next.
  ASSERT_TRUE(slots.WaitForWaiting(size_t(others))) << slots.Waiting() << " of " << others << " waiting";
  EXPECT_EQ(h.Observer().Count(Call::kVideo), 0u) << "shown before the late stream's frame came";
  h.TheValve().Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, expected.size()));
  const std::vector<Recorded> video = h.Observer().Events(Call::kVideo);
  EXPECT_EQ(Times(video), expected);
  std::vector<uint32_t> inOrder(expected.size());
  for (size_t i = 0; i < inOrder.size(); ++i) inOrder[i] = uint32_t(i);
  EXPECT_EQ(Markers(video), inOrder) << "each frame's own picture";
  h.Client().Stop();
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Threads, BackwardLateStream,
                         ::testing::Values(LateStreamCase{"two_threads_key_frames_only", 2, true},
                                           LateStreamCase{"three_threads", 3, false},
                                           LateStreamCase{"eight_threads_key_frames_only", 8, true},
                                           LateStreamCase{"sixteen_threads_key_frames_only", 16, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The hold has the forward bound: a stream whose media thread stays held
// (a host callback that does not return) holds the others' due frames back
// for a while only; they are shown in their own order, and its frame
// follows once its thread goes on.
TEST_F(SearchClientDecode, BackwardAThreadHeldForGoodDoesNotStopTheOthers) {
  (*control)[Scripted::kVideoA].reportsIdentity = 1;
  const StreamId late = StreamBuilder::MakeId(40);
  ASSERT_TRUE(h.Begin(3, ClientHarness::AllStreams(100000, 1, kBackward)));
  h.Client().SetKeyFramesOnly(1);
  DestroyClientOnExit destroyFirst(h);
  ASSERT_NO_FATAL_FAILURE(HoldTheLateStreamsThread(h, late));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(h.Push(BackwardKey(kA, 1990 - 20 * i, 1990 - 20 * i, uint32_t(1 + 2 * i))), kOk);
    ASSERT_EQ(h.Push(BackwardKey(kB, 1980 - 20 * i, 1980 - 20 * i, uint32_t(2 + 2 * i))), kOk);
  }
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 6)) << "the others' frames wait for good";
  EXPECT_EQ(Times(h.Observer().Events(Call::kVideo)), (std::vector<int64_t>{1990, 1980, 1970, 1960, 1950, 1940}));
  h.TheValve().Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 7));
  EXPECT_EQ(h.Observer().Events(Call::kVideo).back().time, 2000);
  h.Client().Stop();
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

class BackwardDisplayDelays : public SearchClientDecode, public ::testing::WithParamInterface<uint64_t> {};

// Backward by key frames, stream A's pictures are shown 100 ms after their
// samples' times (as with B-frames) and stream B's at them: taken in their
// samples' order (B at 1050 before A at 1000), they would show B's 1050
// before A's 1100. Everything is queued while the media thread that serves
// a third stream is held in OnData; with one media thread, that is the
// thread of A and B too, and its own time-order store must put A's picture
// first; with more, the presentation must.
TEST_P(BackwardDisplayDelays, PicturesComeInBackwardDisplayOrder) {
  FakeClock clock(1000);
  (*control)[Scripted::kVideoA].reportsIdentity = 1;
  ASSERT_TRUE(h.Begin(GetParam(), ClientHarness::AllStreams(100000, 1, kBackward)));
  h.Client().SetKeyFramesOnly(1);
  Valve& valve = h.TheValve();
  h.Observer().SetHook([&](const Recorded& r) {
    if (r.call == Call::kData) valve.Pass();
  });
  DestroyClientOnExit destroyFirst(h);
  ASSERT_EQ(h.Push(ClientHarness::DataSample(kC, 5000, kBackward)), kOk);
  ASSERT_TRUE(valve.WaitHeld());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(h.Push(BackwardKey(kA, 1000 - 200 * i, 1100 - 200 * i, uint32_t(2 * i))), kOk);
    ASSERT_EQ(h.Push(BackwardKey(kB, 1050 - 200 * i, 1050 - 200 * i, uint32_t(2 * i + 1))), kOk);
  }
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 1, kBackward).EndOfStream()), kOk);
  valve.Open();
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  std::vector<Recorded> video;
  for (const Recorded& r : h.Observer().Events()) {
    if (r.call == Call::kPlaybackEnd) break;
    if (r.call == Call::kVideo) video.push_back(r);
  }
  EXPECT_EQ(Times(video), (std::vector<int64_t>{1100, 1050, 900, 850, 700, 650}));
  EXPECT_EQ(Markers(video), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  h.Client().Stop();
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Threads, BackwardDisplayDelays, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return std::to_string(info.param) + "_threads";
                         });

// ---------------------------------------------------------------------------
// Backward steps through an open group of pictures

// Two groups in decoding order, display position = marker, display time
// 1000 + 40 x marker: K0 P3 B1 B2, then the open group K6 B4 B5 P7. B4 and
// B5 are leading pictures made from P3; P7 is shown after its key frame but
// needs P3 too (a decoder may refuse a picture it cannot yet trust), so the
// newer group decoded on its own gives only K6.
struct OpenGroupCase {
  const char* name;
  bool groupBefore;  // the host sends the older group too
  std::vector<uint32_t> shown;
};
void PrintTo(const OpenGroupCase& c, std::ostream* os) { *os << c.name; }

class OpenGroupSteps : public SearchClientDecode, public ::testing::WithParamInterface<OpenGroupCase> {};

TEST_P(OpenGroupSteps, ShowEveryPictureNewestFirstByDisplayTime) {
  const OpenGroupCase& c = GetParam();
  Scripted::ClassScript& codec = (*control)[Scripted::kVideoA];
  codec.reportsIdentity = 1;
  codec.delayDepth = 2;
  for (const uint32_t needy : {4u, 5u, 7u}) codec.NeedsEarlier(needy, 3);
  // From the newest display time, which lies past every decoding time.
  ASSERT_NO_FATAL_FAILURE(StartSteppingBackward(1000, 1000 + 7 * 40, 1000 + 7 * 40));
  const uint32_t markers[] = {0, 3, 1, 2, 6, 4, 5, 7};
  auto pushGroup = [&](int first, int last) {
    for (int i = last; i >= first; --i) {
      StreamBuilder sample = Reordered(kA, i, markers[i], i == first);
      ASSERT_EQ(h.Push(sample.Direction(kBackward)), kOk);
    }
  };
  pushGroup(4, 7);
  if (c.groupBefore) pushGroup(0, 3);
  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 1, kBackward).EndOfStream()), kOk);
  // One picture a step; the step after the last one meets the end.
  for (size_t shown = 1; shown <= c.shown.size(); ++shown) {
    ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, shown))
        << ::testing::PrintToString(Markers(h.Observer().Events(Call::kVideo)));
    ASSERT_EQ(h.Client().Step({kA}, kBackward), kOk);
  }
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  EXPECT_EQ(Markers(h.Observer().Events(Call::kVideo)), c.shown);
  std::vector<int64_t> times;
  for (const Recorded& r : h.Observer().Events(Call::kVideo)) times.push_back(r.time);
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], 1000 + 40 * int64_t(c.shown[i])) << "picture " << i;
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Groups, OpenGroupSteps,
    ::testing::Values(OpenGroupCase{"TheGroupBeforeFollows", true, {7, 6, 5, 4, 3, 2, 1, 0}},
                      // Nothing to make the leading pictures from: what the
                      // newer group makes on its own is still shown.
                      OpenGroupCase{"NoGroupBefore", false, {6}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Backward steps through closed groups longer than half the step buffer

// Two closed groups of 20 (step mode buffers 30), each shown in decoding
// order. The scripted decoder gives the held picture of the smallest marker
// first, so the newer group's markers are the smaller ones, as a key frame
// ends the pictures before it. Once the newest group is decoded and the one before it has gone
// into the decoder behind it, their queued samples wait only for their
// turn to be shown: the host is asked to resume while the newest group's
// pictures are still stepped through, so that the group after them can be
// queued whole before the decoder needs it. Every picture still comes,
// newest first.
TEST_F(SearchClientDecode, BackwardStepsAskForMoreWhileTheShownGroupIsSteppedThrough) {
  constexpr int kGroup = 20;
  constexpr int kPictures = 2 * kGroup;
  Scripted::ClassScript& codec = (*control)[Scripted::kVideoA];
  codec.reportsIdentity = 1;
  codec.delayDepth = 2;
  const int64_t newest = 1000 + (kPictures - 1) * 40;
  ASSERT_NO_FATAL_FAILURE(StartSteppingBackward(1000, newest, newest));
  // Newest group first, each newest first and its key frame last; the host
  // goes on past the pause, below the hard cap.
  // Group g (1 the newer) holds the decoding positions i of g * kGroup on,
  // coded at 900 + 40 i and shown 100 later; its markers start at
  // (1 - g) * kGroup.
  auto sample = [&](int g, int i) {
    const uint32_t marker = uint32_t(i - g * kGroup + (1 - g) * kGroup);
    std::vector<uint8_t> shownAt(8);
    for (int b = 0; b < 8; ++b) shownAt[size_t(b)] = uint8_t(uint64_t(1000 + 40 * i) >> (8 * b));
    StreamBuilder b;
    b.Video().Encoded().Codec(kCodec).Size(kWidth, kHeight).Id(kA).Time(900 + 40 * i).Direction(kBackward);
    b.FrameType(i == g * kGroup ? kKeyFrame : 1);
    b.Payload(ScriptedCodecFixture::MarkedPayload(marker, 5));
    b.Extension(kExtensionDisplayTime, shownAt);
    return b;
  };
  for (int g = 1; g >= 0; --g)
    for (int i = (g + 1) * kGroup - 1; i >= g * kGroup; --i) ASSERT_EQ(h.Push(sample(g, i)), kOk) << i;
  EXPECT_EQ(h.Observer().Count(Call::kPause), 1u);
  EXPECT_EQ(h.Observer().Count(Call::kResume), 0u);

  size_t shown = 0;
  while (h.Observer().Count(Call::kResume) == 0 && shown < size_t(kGroup)) {
    ++shown;
    ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, shown));
    ASSERT_EQ(h.Client().Step({kA}, kBackward), kOk);
  }
  EXPECT_TRUE(h.Observer().WaitForCount(Call::kResume, 1));
  EXPECT_LT(shown, size_t(kGroup)) << "asked for more only once the newest group was shown";

  ASSERT_EQ(h.Push(ClientHarness::RawVideo(kA, 1, kBackward).EndOfStream()), kOk);
  for (; shown < size_t(kPictures); ++shown) {
    ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, shown + 1));
    ASSERT_EQ(h.Client().Step({kA}, kBackward), kOk);
  }
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, 1));
  std::vector<uint32_t> expected;
  for (int g = 1; g >= 0; --g)
    for (int m = kGroup - 1; m >= 0; --m) expected.push_back(uint32_t((1 - g) * kGroup + m));
  EXPECT_EQ(Markers(h.Observer().Events(Call::kVideo)), expected);
  EXPECT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
}

// A media thread that takes one sample after another starts each pass from
// what it read of the client state before, for as long as nothing in it has
// changed. Each change below is made between two samples, while the thread
// waits for the next one: the sample after it must already be played by the
// new state. The first sample (a key frame, marker 1) is shown before the
// change, so that the thread has read the state once.
struct PassStateChange {
  const char* name;
  std::function<void(ClientHarness&, RecordingObserver& other)> change;
  // Pushed after the change: time, key frame, marker.
  std::vector<std::tuple<int64_t, bool, uint32_t>> next;
  std::vector<uint32_t> shownFirst;  // markers the harness's observer shows
  std::vector<uint32_t> shownOther;  // markers the observer set by the change shows
  size_t ends;                       // playback ends
};

std::ostream& operator<<(std::ostream& out, const PassStateChange& c) { return out << c.name; }

class PassStateChanges : public SearchClientDecode, public ::testing::WithParamInterface<PassStateChange> {};

TEST_P(PassStateChanges, TheSampleAfterAChangeSeesIt) {
  const PassStateChange& c = GetParam();
  RecordingObserver other(&h.Ledger());
  ASSERT_TRUE(h.Begin(1, ClientHarness::AllStreams(1, 100000)));
  ASSERT_EQ(h.Client().SetSpeed(16), kOk);
  DestroyClientOnExit destroyFirst(h);
  ASSERT_EQ(h.Push(Picture(kA, 100, true, 1)), kOk);
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kVideo, 1));
  ASSERT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
  c.change(h, other);
  for (const auto& [time, key, marker] : c.next) ASSERT_EQ(h.Push(Picture(kA, time, key, marker)), kOk);
  ASSERT_TRUE(WaitFor([&] { return h.Ledger().Outstanding() == 0; }));
  ASSERT_TRUE(h.Observer().WaitForCount(Call::kPlaybackEnd, c.ends));
  EXPECT_EQ(Markers(h.Observer().Events(Call::kVideo)), c.shownFirst);
  EXPECT_EQ(Markers(other.Events(Call::kVideo)), c.shownOther);
  EXPECT_EQ(h.Observer().Count(Call::kPlaybackEnd), c.ends);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PassStateChanges,
    ::testing::Values(
        // The picture that is not a key frame is given back undecoded.
        PassStateChange{"key_frames_only", [](ClientHarness& h, RecordingObserver&) { h.Client().SetKeyFramesOnly(1); },
                        {{102, false, 2}, {104, true, 3}}, {1, 3}, {}, 0},
        // The range now ends between the two key frames.
        PassStateChange{"range_ends_sooner",
                        [](ClientHarness& h, RecordingObserver&) {
                          ASSERT_EQ(h.Client().ApplyStreamingControl(ClientHarness::AllStreams(1, 103)), kOk);
                        },
                        {{102, true, 2}, {104, true, 3}}, {1, 2}, {}, 1},
        // The next picture goes to the new observer.
        PassStateChange{"observer_swapped",
                        [](ClientHarness& h, RecordingObserver& other) { h.Client().SetObserver(&other); },
                        {{102, false, 2}}, {1}, {2}, 0}),
    [](const ::testing::TestParamInfo<PassStateChange>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tamrel
