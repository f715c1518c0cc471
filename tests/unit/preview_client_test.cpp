// PreviewMediaClientImpl over the scripted codec module, loaded through the
// real plug-in loader: push order across streams, the end-of-stream report
// (first decoded frame of the run, or the end sample itself), one codec
// manager per stream and codec-type changes, a codec without plug-in, no
// allocator, frames going back to the allocator that made them as soon as
// they are not the reported one, the wake event across Stop and Start, a
// worker that sleeps on an empty queue, Stop while waiting, destruction with
// queued samples and while decoding, several pushing threads, and lifecycle
// calls made from inside the observer.
//
// Pushed samples are built with StreamBuilder::BuildRaw (new uint8_t[]), the
// way the client frees them, so the address-sanitizer build proves that each
// is freed exactly once; decoded frames come from LedgerAllocators, which
// fail a test on a leak, a double release or a foreign release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "LedgerAllocator.h"
#include "Valve.h"
#include "PixelFormat.h"
#include "PreviewMediaClient.h"
#include "PreviewMediaClientImpl.h"
#include "ResultCodes.h"
#include "ScriptedCodecControl.h"
#include "ScriptedCodecFixture.h"
#include "StreamBuilder.h"
#include "WaitFor.h"

namespace Tamrel {
namespace {

namespace S = Scripted;
using Test::LedgerAllocator;
using Test::ScriptedCodecFixture;
using Test::StreamBuilder;
using Test::WaitFor;

const Guid kTypeX = ScriptedCodecFixture::kTypeX;        // decoded by video class A
const Guid kTypeY = ScriptedCodecFixture::kTypeY;        // decoded by video class B
const Guid kTypeNone = ScriptedCodecFixture::kTypeNone;  // no plug-in takes it
// The two streams most tests use. The tests with several pushing threads take ids from 10 upwards,
// so they do not collide with these.
const StreamId kA = StreamBuilder::MakeId(1);
const StreamId kB = StreamBuilder::MakeId(2);

// Samples as the host pushes them: heap blocks the client frees itself.
Stream* Video(const StreamId& id, uint32_t marker, uint16_t frameType, const Guid& type = kTypeX) {
  // The marker goes into both the time stamp and the payload. The payload copy is what the
  // scripted decoders log and what MarkerOf reads back from a frame, so one number follows a
  // picture from push to report.
  return StreamBuilder().Video().Encoded().FrameType(frameType).Codec(type).Size(4, 4).Id(id).Time(marker)
      .Payload(ScriptedCodecFixture::MarkedPayload(marker)).BuildRaw();
}
Stream* Key(const StreamId& id, uint32_t marker, const Guid& type = kTypeX) {
  return Video(id, marker, kKeyFrame, type);
}
// A picture that is not a key frame. Before a key frame has come on its stream, the client is
// expected not to hand it to a decoder at all.
Stream* Dependent(const StreamId& id, uint32_t marker, const Guid& type = kTypeX) {
  return Video(id, marker, 1, type);
}
Stream* Audio(const StreamId& id, uint32_t marker) {
  return StreamBuilder().Audio().Encoded().Codec(kTypeX).Id(id).Time(marker).Payload(ScriptedCodecFixture::MarkedPayload(marker)).BuildRaw();
}
Stream* EndOfStream(const StreamId& id, uint32_t marker) {
  return StreamBuilder().Data().EndOfStream().Id(id).Time(marker).Payload(ScriptedCodecFixture::MarkedPayload(marker)).BuildRaw();
}
// One sample that is both a key picture and the end of the stream. The state is overwritten after
// building, so everything else about it is an ordinary key picture.
Stream* EndOfStreamKey(const StreamId& id, uint32_t marker) {
  Stream* s = Key(id, marker);
  s->state = kStateEndOfStream;
  return s;
}

// What OnStreamEnd was handed, copied during the call.
struct Report {
  // Plain values rather than the Stream pointer, because the client frees or gives back the record
  // when the run ends, while the test thread reads the report later.
  uint8_t type = 0;
  uint8_t state = 0;
  uint8_t encoded = 0;
  uint32_t marker = 0;
  int ledger = -1;  // index of the ledger that made the record, -1: none did
};

// Observer shared between the client's worker, which calls it, and the test thread, which waits on
// it. Reports and the hook are exchanged under the mutex; the OnFrame counter is atomic and needs
// no lock.
class PreviewRecorder : public PreviewMediaClientObserver {
 public:
  // The position in this list becomes Report::ledger, so the order given here fixes which number
  // stands for which allocator.
  explicit PreviewRecorder(std::vector<const LedgerAllocator*> ledgers) : ledgers(std::move(ledgers)) {}

  void OnFrame(PreviewMediaClient* client, Stream* frame) override { frameCalls.fetch_add(1); }

  // Reads the record before taking the lock, stores the copy, then runs the hook with the lock
  // released, so a hook may call back into the client or the recorder without deadlock. The report
  // is visible before the hook has finished: a test that needs the hook's effects must wait for
  // something later than the report.
  int OnStreamEnd(PreviewMediaClient* client, Stream* frame) override {
    Report r;
    r.type = frame->type;
    r.state = frame->state;
    r.encoded = frame->encoded;
    r.marker = ScriptedCodecFixture::MarkerOf(*frame);
    // Ownership has to be looked up during the call, since a decoded frame is no longer
    // outstanding once the client has given it back. A pushed end sample belongs to neither ledger
    // and leaves -1.
    for (size_t i = 0; i < ledgers.size(); ++i)
      if (ledgers[i]->IsOutstanding(frame)) r.ledger = int(i);
    // A copy of the hook, so that SetHook can replace the stored one while this call is still
    // running the old one.
    std::function<void(PreviewMediaClient*)> call;
    {
      std::lock_guard<std::mutex> hold(mutex);
      reports.push_back(r);
      call = hook;
    }
    if (call) call(client);
    changed.notify_all();
    return 0;
  }

  void SetHook(std::function<void(PreviewMediaClient*)> h) {
    std::lock_guard<std::mutex> hold(mutex);
    hook = std::move(h);
  }
  // Returns as soon as at least n reports exist in total, counted from the start of the test, and
  // false when the deadline passes first. The ten seconds are an upper bound, not a delay.
  bool WaitForReports(size_t n, std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, deadline, [&] { return reports.size() >= n; });
  }
  // Hands out a copy, so the caller can walk it while the worker adds further reports.
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> hold(mutex);
    return reports;
  }

  std::atomic<int> frameCalls{0};

 private:
  // Set once by the constructor and const from then on, which is why OnStreamEnd can read it
  // without the mutex.
  const std::vector<const LedgerAllocator*> ledgers;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Report> reports;                        // guarded by mutex
  std::function<void(PreviewMediaClient*)> hook;      // guarded by mutex
};

// Common ground for the tests: a fresh scripted codec and a fresh client for each. A test usually
// calls Configure, pushes samples, starts the client, waits for a report or for an idle worker,
// and calls Stop before it reads the call log and the ledgers.
class PreviewClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a called function only leaves that function, so the macro is needed
    // to end SetUp as well. In that case control stays null, which TearDown checks for.
    ASSERT_NO_FATAL_FAILURE(codec.SetUp());
    control = &codec.Control();
    codec.Decodes(S::kVideoA, kTypeX, kPixelFormatI420);
    codec.Decodes(S::kVideoB, kTypeY, kPixelFormatI420);
    // An audio decoder that would take the audio samples: it must stay unused.
    (*control)[S::kAudio].Accept(kTypeX);

    PreviewMediaClient* made = nullptr;
    ASSERT_EQ(CreatePreviewMediaClient(made), kOk);
    ASSERT_NE(made, nullptr);
    // Ownership is taken before the next assertion, so an early return still deletes the client.
    // impl is a second, non-owning pointer to the same object, there for GetDiagnostics; it
    // dangles once client is reset.
    client.reset(made);
    impl = dynamic_cast<PreviewMediaClientImpl*>(made);
    ASSERT_NE(impl, nullptr);
  }

  void TearDown() override {
    // The client goes first because the checks below are about what it leaves behind: codec
    // instances still alive and frames not given back. Tests that have already destroyed it make
    // this a no-op.
    client.reset();
    if (control != nullptr) {
      codec.ExpectNoLiveInstances("the client");
      EXPECT_EQ((*control)[S::kAudio].decodeFrames.load(), 0) << "audio is never decoded";
    }
    // The preview client reports through OnStreamEnd alone; a single OnFrame call in whichever
    // test fails it here.
    EXPECT_EQ(recorder.frameCalls.load(), 0);
    ledger.ExpectNoneOutstanding("end of test");
    otherLedger.ExpectNoneOutstanding("end of test");
  }

  // The usual host set-up, up to Open. Empty preferences: plug-ins are
  // chosen in loader order.
  void Configure(StreamAllocator* allocator = nullptr) {
    client->SetStreamAllocator(allocator != nullptr ? allocator : &ledger);
    client->SetPluginDir(S::Directory());
    client->SetDecoderPreferences({});
    client->SetOutputFormats({kPixelFormatI420});
    client->SetObserver(&recorder);
    ASSERT_EQ(client->Initialize(1), kOk);
    ASSERT_EQ(client->Open(), kOk);
  }

  // Passes ownership of the sample to the client, so the pointer must not be used afterwards. The
  // assertion leaves this helper only: the test is marked as failed, but its body carries on.
  void Push(Stream* s) { ASSERT_EQ(client->PushStream(s), kOk); }
  void PushAll(const std::vector<Stream*>& list) {
    for (Stream* s : list) Push(s);
  }

  // The worker has taken exactly n samples, finished the last one and waits
  // on an empty queue.
  bool WaitIdle(uint64_t n) {
    // The three values come from one snapshot. The count alone would not do, since a sample can be
    // counted as taken while it is still being decoded; the cleared wake event shows that the
    // worker came back and found nothing. n counts from the creation of the client, so a test
    // waits for 1 and then for 2, not for 1 twice.
    return WaitFor([&] {
      const PreviewMediaClientImpl::Diagnostics d = impl->GetDiagnostics();
      return d.taken == n && d.queued == 0 && d.wakeSignalled == 0;
    });
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Without a report
  // it returns the default one, with marker 0 and ledger -1, so that front() is not called on an
  // empty vector and the caller's own checks still run. A second report arriving after this call
  // goes unnoticed.
  Report OnlyReport() {
    EXPECT_TRUE(recorder.WaitForReports(1));
    const std::vector<Report> r = recorder.Reports();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Report() : r.front();
  }

  // The markers given to video decoders, in call order.
  std::vector<uint32_t> DecodedMarkers() const {
    // The log is shared by all decoder instances, so its order is the order of the calls across
    // streams. Read it once the worker is stopped, idle or known to be past the samples of
    // interest, or the list may be incomplete.
    std::vector<uint32_t> out;
    for (int i = 0; i < control->EventCount(); ++i)
      if (control->log[i].op.load() == S::kOpDecodeFrame && control->log[i].classIndex.load() != S::kAudio)
        out.push_back(control->log[i].marker.load());
    return out;
  }
  // The instance that decoded each marker.
  std::map<uint32_t, int> DecoderOf() const {
    // Tests compare the instance numbers to see whether two pictures went through the same
    // decoder. A marker logged twice keeps its last instance, and at() on a marker that was not
    // decoded throws, which fails the test.
    std::map<uint32_t, int> out;
    for (int i = 0; i < control->EventCount(); ++i)
      if (control->log[i].op.load() == S::kOpDecodeFrame && control->log[i].classIndex.load() != S::kAudio)
        out[control->log[i].marker.load()] = control->log[i].instance.load();
    return out;
  }
  // Index in the call log of the first event with that op for that
  // instance, -1 when there is none.
  int FindEvent(int instance, int op) const {
    // Positions in the log stand for time: a smaller index happened earlier, so two results can be
    // compared to prove an order of calls.
    for (int i = 0; i < control->EventCount(); ++i)
      if (control->log[i].instance.load() == instance && control->log[i].op.load() == op) return i;
    return -1;
  }
  int IndexOfDecode(uint32_t marker) const {
    for (int i = 0; i < control->EventCount(); ++i)
      if (control->log[i].op.load() == S::kOpDecodeFrame && control->log[i].marker.load() == marker) return i;
    return -1;
  }
  // Plug-in instances asked for, over all classes.
  int PluginsAsked() const {
    // Zero is a stronger statement than an empty DecodedMarkers: the client did not even look for
    // a decoder. Audio is counted too.
    int n = 0;
    for (int i = 0; i < S::kClassCount; ++i) n += (*control)[i].factoryCalls.load();
    return n;
  }

  LedgerAllocator ledger;       // outlives the client: declared first
  LedgerAllocator otherLedger;
  // Takes the addresses of the two ledgers, so it has to be declared after them. Report::ledger 0
  // therefore means ledger and 1 means otherLedger.
  PreviewRecorder recorder{{&ledger, &otherLedger}};
  ScriptedCodecFixture codec;
  S::Control* control = nullptr;
  // Members are destroyed in reverse order, so declaring the client after the ledgers, the
  // recorder and the codec means it goes before everything it may still call.
  std::unique_ptr<PreviewMediaClient> client;
  PreviewMediaClientImpl* impl = nullptr;
};

// ---------------------------------------------------------------- interface

TEST_F(PreviewClientTest, FactoryAndLifecycleFlags) {
  EXPECT_EQ(client->GetClientType(), 4);
  EXPECT_NE(client->GetMediaId(), 0u);
  PreviewMediaClient* second = nullptr;
  ASSERT_EQ(CreatePreviewMediaClient(second), kOk);
  EXPECT_NE(second->GetMediaId(), client->GetMediaId());
  // Deleted without ever having been initialized or opened, so destruction must cope with a client
  // in its first state.
  delete second;

  EXPECT_EQ(client->IsOpen(), 0);
  EXPECT_EQ(client->IsStarted(), 0);
  Configure();
  EXPECT_EQ(client->IsOpen(), 1);
  EXPECT_EQ(client->Start(), kOk);
  EXPECT_EQ(client->IsStarted(), 1);
  client->Stop();
  EXPECT_EQ(client->IsStarted(), 0);
  // Stop and Close clear different flags: a stopped client is still open and can be started again
  // without another Open.
  EXPECT_EQ(client->IsOpen(), 1);
  client->Close();
  EXPECT_EQ(client->IsOpen(), 0);
}

TEST_F(PreviewClientTest, StreamingControlIsStoredAndGivenBack) {
  // The values set differ from what a forgotten field would hold, including a negative time.
  // allVideo and audioStreams are left alone to show that their defaults come back and are not
  // mixed up with allAudio and videoStreams.
  MediaClient::StreamingControl c;
  c.direction = kBackward;
  c.allAudio = 1;
  c.videoStreams = {kA, kB};
  c.beginTime = -5;
  c.endTime = 77;
  EXPECT_EQ(client->SetStreamingControl(c), kOk);
  MediaClient::StreamingControl back;
  client->GetStreamingControl(back);
  EXPECT_EQ(back.direction, kBackward);
  EXPECT_EQ(back.allAudio, 1);
  EXPECT_EQ(back.allVideo, 0);
  EXPECT_EQ(back.videoStreams, c.videoStreams);
  EXPECT_TRUE(back.audioStreams.empty());
  EXPECT_EQ(back.beginTime, -5);
  EXPECT_EQ(back.endTime, 77);
}

TEST_F(PreviewClientTest, NullPushIsRefusedAndQueuesNothing) {
  // Done without Configure, so the refusal does not depend on the client being initialized. The
  // wake event must stay clear too, or the worker would later wake for nothing.
  EXPECT_EQ(client->PushStream(nullptr), kErrInvalidArg);
  EXPECT_EQ(impl->GetDiagnostics().queued, 0u);
  EXPECT_EQ(impl->GetDiagnostics().wakeSignalled, 0);
}

// ---------------------------------------------------------------- end-of-stream report

enum Kind { kKeyFrame_, kDependent_, kAudio_, kEnd_, kEndKey_, kRaw_, kMalformed_ };
// Describes a sample instead of holding a built one: the case tables are static, while each built
// block passes to the client and is freed by it. Make builds the block when the test runs.
struct Sample {
  Kind kind;
  StreamId id;
  uint32_t marker;
  Guid type = kTypeX;
};

Stream* Make(const Sample& s) {
  switch (s.kind) {
    case kKeyFrame_: return Key(s.id, s.marker, s.type);
    case kDependent_: return Dependent(s.id, s.marker, s.type);
    case kAudio_: return Audio(s.id, s.marker);
    case kEnd_: return EndOfStream(s.id, s.marker);
    case kEndKey_: return EndOfStreamKey(s.id, s.marker);
    case kRaw_:
      // A video sample that is already decoded. A 4x4 I420 picture has 16 luma bytes and two
      // chroma planes of 4 bytes, hence the 24.
      return StreamBuilder().Video().Raw().PixelFormat(kPixelFormatI420).Size(4, 4).Id(s.id).Time(s.marker)
          .Payload(ScriptedCodecFixture::MarkedPayload(s.marker, 24)).BuildRaw();
    case kMalformed_: {
      // Starts from a proper key picture and spoils the header length alone, so a refusal can only
      // be due to that field.
      Stream* m = Key(s.id, s.marker, s.type);
      m->headerLength = 90;
      return m;
    }
  }
  return nullptr;
}

struct ReportCase {
  const char* name;
  std::vector<Sample> pushes;
  // Applied after Configure, replacing the I420 entry it sets.
  bool noOutputFormats;
  // Expected report.
  bool reportsFrame;  // a decoded frame from the ledger, else the end sample itself
  uint32_t marker;
  uint8_t state;
  std::vector<uint32_t> decoded;  // markers given to decoders, in order
  // False means that the count is not checked, not that a plug-in must have been asked.
  bool noPluginAsked;             // no decoder was even looked for
};
// Found by GoogleTest through argument-dependent lookup; without it, a failing case would be
// printed as raw bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class EndOfStreamReport : public PreviewClientTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(EndOfStreamReport, ReportsTheFirstDecodedFrameOrTheEndSample) {
  const ReportCase& c = GetParam();
  Configure();
  if (c.noOutputFormats) client->SetOutputFormats({});
  // The whole clip is queued before Start, so the outcome does not depend on how pushing and
  // decoding interleave.
  for (const Sample& s : c.pushes) Push(Make(s));
  ASSERT_EQ(client->Start(), kOk);

  const Report r = OnlyReport();
  if (c.reportsFrame) {
    EXPECT_EQ(r.ledger, 0) << "the report is a frame from the host's allocator";
    EXPECT_EQ(r.type, kStreamVideo);
    EXPECT_EQ(r.encoded, 0);
  } else {
    EXPECT_EQ(r.ledger, -1) << "the report is the pushed end sample";
  }
  EXPECT_EQ(r.marker, c.marker);
  EXPECT_EQ(r.state, c.state);
  client->Stop();  // collects the ended run

  // These checks have to follow Stop. The report reaches the test from inside OnStreamEnd, when
  // the reported frame is still held and the run has not quite ended.
  EXPECT_EQ(DecodedMarkers(), c.decoded);
  if (c.noPluginAsked) { EXPECT_EQ(PluginsAsked(), 0); }
  EXPECT_EQ(ledger.Outstanding(), 0u) << "the reported frame goes back when the run ends";
  EXPECT_EQ(ledger.AllocationCount(), c.decoded.size()) << "one frame per picture decoded";
}

// After the pushes, each row gives noOutputFormats, reportsFrame, marker, state, decoded and
// noPluginAsked. In the second row, picture 1 depends on a key frame that never came, so it is
// skipped and 2 is both the first decoded and the one reported. In the row with a lone end
// picture, the decoded frame carries the sample's end-of-stream state over, so state is not 0
// although a frame is reported.
const ReportCase kReportCases[] = {
    {"FirstDecodedFrameOfTheRun",
     {{kKeyFrame_, kA, 1}, {kDependent_, kA, 2}, {kKeyFrame_, kB, 3, kTypeY}, {kEnd_, kA, 9}},
     false, true, 1, 0, {1, 2, 3}, false},
    {"DependentPictureBeforeAKeyFrameIsNotReported",
     {{kDependent_, kA, 1}, {kKeyFrame_, kA, 2}, {kEnd_, kA, 9}},
     false, true, 2, 0, {2}, false},
    {"NothingDecodedReportsTheEndSampleItself",
     {{kAudio_, kA, 1}, {kAudio_, kA, 2}, {kEnd_, kA, 9}},
     false, false, 9, kStateEndOfStream, {}, true},
    {"CodecWithoutPluginDecodesNothing",
     {{kKeyFrame_, kA, 1, kTypeNone}, {kKeyFrame_, kA, 2, kTypeNone}, {kEnd_, kA, 9}},
     false, false, 9, kStateEndOfStream, {}, false},
    {"StreamWithoutPluginBesideOneWithPlugin",
     {{kKeyFrame_, kA, 1, kTypeNone}, {kKeyFrame_, kB, 2}, {kEnd_, kA, 9}},
     false, true, 2, 0, {2}, false},
    {"EndSampleThatIsAPictureIsDecodedFirst",
     {{kEndKey_, kA, 5}},
     false, true, 5, kStateEndOfStream, {5}, false},
    {"NoOutputFormatsDecodesNothing",
     {{kKeyFrame_, kA, 1}, {kKeyFrame_, kA, 2}, {kEnd_, kA, 9}},
     true, false, 9, kStateEndOfStream, {}, true},
    {"RawAndMalformedVideoReachNoDecoder",
     {{kRaw_, kA, 1}, {kMalformed_, kA, 2}, {kEnd_, kA, 9}},
     false, false, 9, kStateEndOfStream, {}, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, EndOfStreamReport, ::testing::ValuesIn(kReportCases),
                         [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

TEST_F(PreviewClientTest, PicturesADecoderHoldsBackAreTakenOutAtTheEnd) {
  // The decoder holds three pictures back: none has come out when the end
  // sample arrives, so the first picture of the run is drained then.
  (*control)[S::kVideoA].reportsIdentity = 1;
  (*control)[S::kVideoA].delayDepth = 3;
  Configure();
  // Two pictures are fewer than the depth of three, so neither can come out by itself. The end
  // sample has to trigger the drain, and the drain has to come before the report is chosen;
  // otherwise sample 9 would be reported.
  Push(Make({kKeyFrame_, kA, 1}));
  Push(Make({kDependent_, kA, 2}));
  Push(Make({kEnd_, kA, 9}));
  ASSERT_EQ(client->Start(), kOk);
  const Report r = OnlyReport();
  EXPECT_EQ(r.ledger, 0) << "a decoded frame, not the end sample";
  EXPECT_EQ(r.marker, 1u);
  client->Stop();
  EXPECT_EQ((*control)[S::kVideoA].heldPictures.load(), 0) << "the rest was drained too";
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

TEST_F(PreviewClientTest, RunEndsAtTheEndSampleAndLaterSamplesWaitForTheNextRun) {
  Configure();
  PushAll({Key(kA, 1), EndOfStream(kA, 9), Key(kA, 2), EndOfStream(kA, 8)});
  ASSERT_EQ(client->Start(), kOk);
  EXPECT_EQ(OnlyReport().marker, 1u);
  // The report comes shortly before the run is over, so the counters are read only once the kept
  // frame is back. Of the four samples, the run took 1 and 9, which leaves 2 and 8 queued.
  ASSERT_TRUE(WaitFor([&] { return ledger.Outstanding() == 0; }));
  const PreviewMediaClientImpl::Diagnostics d = impl->GetDiagnostics();
  EXPECT_EQ(d.taken, 2u);
  EXPECT_EQ(d.queued, 2u);
  EXPECT_EQ(client->IsStarted(), 1) << "the flag stays set after the run ended";

  // Starting again runs on from the queue, with the stream's decoder kept.
  ASSERT_EQ(client->Start(), kOk);
  // No Stop came in between: Start has to begin a new run although IsStarted still reads 1. Its
  // first picture is 2, so the report kept for the first run must have been cleared.
  ASSERT_TRUE(recorder.WaitForReports(2));
  EXPECT_EQ(recorder.Reports()[1].marker, 2u);
  EXPECT_EQ(recorder.Reports()[1].ledger, 0);
  client->Stop();
  EXPECT_EQ(DecoderOf().at(1), DecoderOf().at(2)) << "the stream's decoder outlives the run";
}

TEST_F(PreviewClientTest, WithoutObserverTheEndSampleAndFrameAreStillFreed) {
  Configure();
  client->SetObserver(nullptr);
  PushAll({Key(kA, 1), EndOfStream(kA, 9), Audio(kA, 2)});
  ASSERT_EQ(client->Start(), kOk);
  // With no observer there is no report to wait for. The allocation count is part of the condition
  // because zero outstanding frames is also true before the first decode.
  ASSERT_TRUE(WaitFor([&] {
    return impl->GetDiagnostics().taken == 2 && ledger.AllocationCount() == 1 && ledger.Outstanding() == 0;
  }));
  EXPECT_EQ(impl->GetDiagnostics().queued, 1u);
  EXPECT_TRUE(recorder.Reports().empty());
}

// ---------------------------------------------------------------- order and decoders

TEST_F(PreviewClientTest, PushOrderIsKeptAcrossStreamsWithOneDecoderPerStream) {
  // The two streams are interleaved with neighbours of both kinds. Stream A has markers 100, 103,
  // 105 and 106, so a client that drained one stream after the other would decode those four first
  // and fail the comparison with the push order.
  Configure();
  // Pushed before Start: the queue holds them until the worker runs.
  const std::vector<std::pair<StreamId, Guid>> order = {{kA, kTypeX}, {kB, kTypeY}, {kB, kTypeY}, {kA, kTypeX},
                                                        {kB, kTypeY}, {kA, kTypeX}, {kA, kTypeX}, {kB, kTypeY}};
  std::vector<uint32_t> pushed;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t marker = uint32_t(100 + i);
    Push(Key(order[i].first, marker, order[i].second));
    pushed.push_back(marker);
  }
  EXPECT_EQ(impl->GetDiagnostics().queued, order.size());
  Push(EndOfStream(kA, 9));
  ASSERT_EQ(client->Start(), kOk);
  EXPECT_EQ(OnlyReport().marker, 100u);
  client->Stop();

  EXPECT_EQ(DecodedMarkers(), pushed);
  // One decoder per stream, kept across its samples.
  const std::map<uint32_t, int> decoderOf = DecoderOf();
  std::map<StreamId, std::set<int>> decodersOfStream;
  // Collects the instances seen for each stream; a set of size one means that the decoder was
  // never replaced.
  for (size_t i = 0; i < order.size(); ++i) decodersOfStream[order[i].first].insert(decoderOf.at(uint32_t(100 + i)));
  ASSERT_EQ(decodersOfStream.size(), 2u);
  EXPECT_EQ(decodersOfStream[kA].size(), 1u);
  EXPECT_EQ(decodersOfStream[kB].size(), 1u);
  EXPECT_NE(*decodersOfStream[kA].begin(), *decodersOfStream[kB].begin());
  EXPECT_EQ(ledger.AllocationCount(), order.size());
}

TEST_F(PreviewClientTest, CodecTypeChangeWithinAStreamReleasesItsDecoder) {
  Configure();
  PushAll({Key(kA, 1, kTypeX), Key(kA, 2, kTypeY), Key(kA, 3, kTypeY), Key(kB, 4, kTypeX), EndOfStream(kA, 9)});
  ASSERT_EQ(client->Start(), kOk);
  EXPECT_EQ(OnlyReport().marker, 1u);
  client->Stop();

  EXPECT_EQ(DecodedMarkers(), (std::vector<uint32_t>{1, 2, 3, 4}));
  const std::map<uint32_t, int> decoderOf = DecoderOf();
  // Marker 1 went to the type-X decoder of stream A, marker 2 forced the change to type Y, and
  // marker 4 uses type X again, but on stream B. The log must show shutdown, then destruction of
  // the first decoder, then the decode of marker 2.
  const int typeX = decoderOf.at(1);
  const int typeY = decoderOf.at(2);
  EXPECT_EQ(decoderOf.at(3), typeY) << "the new decoder is kept for the rest of the type-Y samples";
  EXPECT_NE(decoderOf.at(4), typeX) << "stream B has its own decoder";
  const int shutdown = FindEvent(typeX, S::kOpShutdown);
  const int destroyed = FindEvent(typeX, S::kOpDestroy);
  ASSERT_GE(destroyed, 0) << "stream A's type-X decoder is released";
  EXPECT_LT(shutdown, destroyed);
  EXPECT_LT(destroyed, IndexOfDecode(2)) << "released before the next decode";
  EXPECT_EQ(FindEvent(decoderOf.at(4), S::kOpDestroy), -1) << "stream B's decoder stays until Close";
  EXPECT_EQ(FindEvent(typeY, S::kOpDestroy), -1);
}

// ---------------------------------------------------------------- memory of frames

TEST_F(PreviewClientTest, OnlyTheReportedFrameIsKeptWhileTheStreamRuns) {
  constexpr uint32_t kFrames = 40;
  Configure();
  ASSERT_EQ(client->Start(), kOk);
  for (uint32_t i = 1; i <= kFrames; ++i) Push(Key(kA, i));
  // Waiting for idle makes sure that the last picture is finished too. Of the 40 frames, the first
  // is held for the report and the other 39 are already back; the final release count reaches 40
  // when the run ends.
  ASSERT_TRUE(WaitIdle(kFrames));
  EXPECT_EQ(ledger.AllocationCount(), kFrames);
  EXPECT_EQ(ledger.Outstanding(), 1u) << "frames that will not be reported go back at once";

  Push(EndOfStream(kA, 99));
  const Report r = OnlyReport();
  EXPECT_EQ(r.marker, 1u);
  EXPECT_EQ(r.ledger, 0);
  client->Stop();
  EXPECT_EQ(ledger.ReleaseCount(), kFrames);
}

TEST_F(PreviewClientTest, FramesGoBackToTheAllocatorThatMadeThem) {
  Configure();
  ASSERT_EQ(client->Start(), kOk);
  Push(Key(kA, 1));
  // Each allocator change has to fall between two decodes, so the test waits for the worker first.
  // Picture 1 then comes from ledger and picture 2 from otherLedger. Picture 1 is still held when
  // the allocator changes, and giving it to the current one would be a foreign release.
  ASSERT_TRUE(WaitIdle(1));
  client->SetStreamAllocator(&otherLedger);
  Push(Key(kA, 2));
  ASSERT_TRUE(WaitIdle(2));
  EXPECT_EQ(otherLedger.AllocationCount(), 1u);
  EXPECT_EQ(otherLedger.Outstanding(), 0u);
  Push(EndOfStream(kA, 9));
  const Report r = OnlyReport();
  EXPECT_EQ(r.marker, 1u);
  EXPECT_EQ(r.ledger, 0) << "the kept frame is the first allocator's";
  client->Stop();
  EXPECT_EQ(ledger.AllocationCount(), 1u);
  EXPECT_EQ(ledger.ReleaseCount(), 1u);
}

TEST_F(PreviewClientTest, WithoutAllocatorDecodingIsRefusedUntilOneIsSet) {
  Configure();
  // Replaces the ledger that Configure has just set, before anything is pushed.
  client->SetStreamAllocator(nullptr);
  PushAll({Key(kA, 1), EndOfStream(kA, 9)});
  ASSERT_EQ(client->Start(), kOk);
  const Report r = OnlyReport();
  EXPECT_EQ(r.marker, 9u) << "nothing decoded: the end sample itself is reported";
  EXPECT_EQ(r.ledger, -1);
  ASSERT_TRUE(WaitFor([&] { return impl->GetDiagnostics().taken == 2; }));
  EXPECT_EQ(impl->GetDiagnostics().lastDecodeResult, kErrMissing);
  EXPECT_EQ(PluginsAsked(), 0) << "no decoder is looked for without an allocator";
  EXPECT_TRUE(DecodedMarkers().empty());

  // Sample 1 was used up by the refused run and is not tried again, so the next report is for
  // picture 2.
  client->SetStreamAllocator(&ledger);
  PushAll({Key(kA, 2), EndOfStream(kA, 8)});
  ASSERT_EQ(client->Start(), kOk);
  ASSERT_TRUE(recorder.WaitForReports(2));
  EXPECT_EQ(recorder.Reports()[1].marker, 2u);
  EXPECT_EQ(recorder.Reports()[1].ledger, 0);
  client->Stop();
  EXPECT_EQ(impl->GetDiagnostics().lastDecodeResult, kOk);
}

// ---------------------------------------------------------------- waking and stopping

TEST_F(PreviewClientTest, WorkerSleepsOnAnEmptyQueueAndAPushWakesIt) {
  Configure();
  ASSERT_EQ(client->Start(), kOk);
  for (uint64_t n = 1; n <= 3; ++n) {
    Push(Key(kA, uint32_t(n)));
    // Waits after each push, so the worker has gone back to sleep before the next one. A lost
    // wake-up shows as a timeout here instead of being hidden by the following push.
    ASSERT_TRUE(WaitIdle(n)) << "after push " << n << ": the worker must take it, then clear the wake event";
  }
  // The test ends with the client running and frame 1 still held for a report, so TearDown also
  // covers destruction in that state.
  EXPECT_EQ(DecodedMarkers(), (std::vector<uint32_t>{1, 2, 3}));
}

enum class PushPoint { kBeforeInitialize, kAfterStop, kBetweenRuns };
struct PushPointCase {
  const char* name;
  PushPoint point;
};
void PrintTo(const PushPointCase& c, std::ostream* os) { *os << c.name; }

class WakeEventLives : public PreviewClientTest, public ::testing::WithParamInterface<PushPointCase> {};

// The next run takes samples pushed while no run was going, without a
// further push to wake it.
TEST_P(WakeEventLives, SamplesPushedWhileNoRunGoesAreTakenByTheNextRun) {
  // Before Initialize, the queue and the wake event must already work, and Initialize and Open
  // must not reset them. After Stop, a signal set by the push must last until Start. In the last
  // case the first run ends at sample 7, and what is pushed after that belongs to the next one.
  switch (GetParam().point) {
    case PushPoint::kBeforeInitialize:
      PushAll({Key(kA, 1), EndOfStream(kA, 9)});
      Configure();
      break;
    case PushPoint::kAfterStop:
      Configure();
      ASSERT_EQ(client->Start(), kOk);
      client->Stop();
      PushAll({Key(kA, 1), EndOfStream(kA, 9)});
      break;
    case PushPoint::kBetweenRuns:
      Configure();
      PushAll({EndOfStream(kA, 7)});
      ASSERT_EQ(client->Start(), kOk);
      ASSERT_TRUE(recorder.WaitForReports(1));
      ASSERT_TRUE(WaitFor([&] { return impl->GetDiagnostics().taken == 1; }));
      PushAll({Key(kA, 1), EndOfStream(kA, 9)});
      break;
  }
  ASSERT_EQ(client->Start(), kOk);
  // Looks at the last report and not at the number of reports, because the case between runs
  // already has one, for sample 7.
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<Report> r = recorder.Reports();
    return !r.empty() && r.back().marker == 1;
  })) << "the queued samples were never taken";
  client->Stop();
}

const PushPointCase kPushPoints[] = {
    {"BeforeInitialize", PushPoint::kBeforeInitialize},
    {"AfterStop", PushPoint::kAfterStop},
    {"AfterARunEnded", PushPoint::kBetweenRuns},
};
INSTANTIATE_TEST_SUITE_P(Cases, WakeEventLives, ::testing::ValuesIn(kPushPoints),
                         [](const ::testing::TestParamInfo<PushPointCase>& info) { return info.param.name; });

TEST_F(PreviewClientTest, StopWhileWaitingEndsTheRunWithoutAReport) {
  Configure();
  ASSERT_EQ(client->Start(), kOk);
  Push(Key(kA, 1));
  ASSERT_TRUE(WaitIdle(1));
  EXPECT_EQ(ledger.Outstanding(), 1u);
  // The worker is asleep on an empty queue, so Stop has to wake it. The checks that follow do not
  // wait, so the frame must be back by the time Stop returns.
  client->Stop();
  EXPECT_EQ(client->IsStarted(), 0);
  EXPECT_TRUE(recorder.Reports().empty());
  EXPECT_EQ(ledger.Outstanding(), 0u) << "the frame kept for the report is given back";
  EXPECT_EQ(ledger.ReleaseCount(), 1u);
}

struct KeepCase {
  const char* name;
  bool close;  // Close and Open again rather than Stop
};
void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class QueueOutlivesStop : public PreviewClientTest, public ::testing::WithParamInterface<KeepCase> {};

// Stopping (or closing) keeps what was pushed: the next run decodes it and
// reports its end, and a second clip pushed after it is reported as well.
TEST_P(QueueOutlivesStop, TheNextRunDecodesWhatWasQueued) {
  Configure();
  // Nothing has been started yet, so Stop and Close are called here on a client without a run. All
  // three samples must still be queued afterwards.
  PushAll({Key(kA, 1), Audio(kA, 2), EndOfStream(kA, 9)});
  if (GetParam().close) {
    client->Close();
    ASSERT_EQ(client->Open(), kOk);
  } else {
    client->Stop();
  }
  EXPECT_EQ(impl->GetDiagnostics().queued, 3u) << "queued samples were freed";
  ASSERT_EQ(client->Start(), kOk);
  EXPECT_EQ(OnlyReport().marker, 1u);
  client->Stop();
  // A second clip after a stop and start is reported too.
  ASSERT_EQ(client->Start(), kOk);
  // Pushed into a run that is already going, unlike the first clip. It needs its own key frame and
  // end sample to give the second report.
  PushAll({Key(kA, 3), EndOfStream(kA, 8)});
  ASSERT_TRUE(recorder.WaitForReports(2));
  EXPECT_EQ(recorder.Reports()[1].marker, 3u);
  client->Stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueOutlivesStop,
                         ::testing::Values(KeepCase{"Stop", false}, KeepCase{"CloseAndOpen", true}),
                         [](const ::testing::TestParamInfo<KeepCase>& info) { return std::string(info.param.name); });

TEST_F(PreviewClientTest, PushesRacingStopAndStartAreTakenOrFreed) {
  Configure();
  std::atomic<bool> done{false};
  std::atomic<uint32_t> pushedCount{0};
  // Every third sample is a key picture and the rest are audio. No end sample is pushed, so a
  // report would be an error. PushStream is called directly because the loop counts what was
  // accepted and must go on regardless.
  std::thread pusher([&] {
    uint32_t marker = 1;
    while (!done.load()) {
      if (client->PushStream(marker % 3 == 0 ? Key(kA, marker) : Audio(kA, marker)) == kOk) pushedCount.fetch_add(1);
      ++marker;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(client->Start(), kOk);
    const uint32_t before = pushedCount.load();
    // Lets at least three pushes succeed before each Stop, so every round has traffic while the
    // client runs. The pusher does not pause between Stop and the next Start, which puts pushes in
    // that gap too.
    ASSERT_TRUE(WaitFor([&] { return pushedCount.load() > before + 2; }));
    client->Stop();
  }
  done.store(true);
  pusher.join();
  EXPECT_GT(impl->GetDiagnostics().taken, 0u);
  EXPECT_TRUE(recorder.Reports().empty());
  // Samples pushed after the last Stop may still be queued here; freeing them is left to the
  // client's destruction in TearDown.
  EXPECT_EQ(ledger.Outstanding(), 0u);
}

// ---------------------------------------------------------------- destruction

TEST_F(PreviewClientTest, DestroyWithSamplesQueuedAndNeverStarted) {
  Configure();
  // Key pictures on stream A alternate with audio on stream B; ten of them and the end sample make
  // eleven.
  for (uint32_t i = 1; i <= 10; ++i) Push(i % 2 ? Key(kA, i) : Audio(kB, i));
  Push(EndOfStream(kA, 99));
  EXPECT_EQ(impl->GetDiagnostics().queued, 11u);
  client.reset();
  // Destruction has to free the queue without decoding from it, so no frame was ever allocated.
  EXPECT_EQ(ledger.AllocationCount(), 0u);
}

TEST_F(PreviewClientTest, DestroyWithSamplesQueuedBehindAnEndedRun) {
  Configure();
  PushAll({Key(kA, 1), EndOfStream(kA, 9), Key(kA, 2), Key(kB, 3, kTypeY)});
  ASSERT_EQ(client->Start(), kOk);
  ASSERT_TRUE(recorder.WaitForReports(1));
  // Waits until the first run has let go of its frame. The two pictures behind the end sample are
  // then the whole queue, and the single allocation checked after the reset shows that destruction
  // decoded neither.
  ASSERT_TRUE(WaitFor([&] { return ledger.Outstanding() == 0; }));
  EXPECT_EQ(impl->GetDiagnostics().queued, 2u);
  client.reset();
  EXPECT_EQ(ledger.AllocationCount(), 1u);
}

// A ledger whose Allocate holds the calling decoder until the gate opens, so
// a test can act while the worker is inside a decode.
class GatedLedger : public LedgerAllocator {
 public:
  Stream* Allocate(const uint64_t& size) override {
    // The hold comes before the ledger books the frame, so a decoder waiting here does not yet
    // count as an allocation.
    gate.Pass();
    return LedgerAllocator::Allocate(size);
  }
  Test::Valve gate;
};

TEST_F(PreviewClientTest, DestroyWhileTheWorkerDecodes) {
  GatedLedger gated;  // outlives the client, which goes within this test
  Configure(&gated);
  for (uint32_t i = 1; i <= 50; ++i) Push(Key(i % 2 ? kA : kB, i, i % 2 ? kTypeX : kTypeY));
  Push(EndOfStream(kA, 99));
  ASSERT_EQ(client->Start(), kOk);
  ASSERT_TRUE(gated.gate.WaitHeld()) << "the worker never reached its first decode";

  std::atomic<bool> destroying{false};
  // Destruction has to wait for the decode in progress, and that decode waits for the gate. It
  // therefore runs on a second thread, leaving this one free to open the gate; on one thread the
  // two would wait for each other.
  std::thread host([&] {
    destroying.store(true);
    client.reset();
  });
  ASSERT_TRUE(WaitFor([&] { return destroying.load(); }));
  gated.gate.Open();  // the decode in progress completes; the worker then sees the stop
  host.join();

  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(control->liveInstances.load(), 0);
  // How many of the 50 pictures get decoded depends on when the worker sees the stop, so only the
  // one that was held is certain.
  EXPECT_GE(gated.AllocationCount(), 1u);
  gated.ExpectNoneOutstanding("after destruction");
}

// ---------------------------------------------------------------- several pushers

TEST_F(PreviewClientTest, SeveralHostThreadsPushingKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr uint32_t kPerThread = 40;
  Configure();
  ASSERT_EQ(client->Start(), kOk);
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      const StreamId id = StreamBuilder::MakeId(10 + t);
      // Thread t uses markers from (t + 1) * 1000, so thread 0 has 1000 to 1039 and thread 3 has
      // 4000 to 4039. Dividing by 1000 gives the pusher back and the remainder gives its position.
      for (uint32_t i = 0; i < kPerThread; ++i) EXPECT_EQ(client->PushStream(Key(id, uint32_t(t + 1) * 1000 + i)), kOk);
    });
  }
  for (std::thread& p : pushers) p.join();
  ASSERT_TRUE(WaitIdle(kThreads * kPerThread));
  // Pushed after all threads are joined and the queue is empty, so it is certain to be last. It is
  // on a stream that carried no pictures, yet it ends the run for all of them.
  Push(EndOfStream(kA, 9));
  const Report r = OnlyReport();
  EXPECT_EQ(r.ledger, 0);
  client->Stop();

  const std::vector<uint32_t> decoded = DecodedMarkers();
  ASSERT_EQ(decoded.size(), size_t(kThreads * kPerThread));
  EXPECT_EQ(decoded.front(), r.marker) << "the report is the first frame decoded";
  std::map<uint32_t, uint32_t> next;  // thread -> next expected index
  // Nothing is assumed about how the threads interleave; each thread's remainders just have to run
  // 0, 1, 2 and so on. A new map entry starts at 0, which is the first index expected.
  for (uint32_t m : decoded) {
    const uint32_t t = m / 1000;
    EXPECT_EQ(m % 1000, next[t]) << "thread " << t << " out of order";
    next[t] = m % 1000 + 1;
  }
  std::set<int> decoders;
  for (const auto& [marker, instance] : DecoderOf()) decoders.insert(instance);
  EXPECT_EQ(decoders.size(), size_t(kThreads)) << "one decoder per stream";
  EXPECT_EQ(ledger.AllocationCount(), uint64_t(kThreads * kPerThread));
}

// ---------------------------------------------------------------- calls from the observer

TEST_F(PreviewClientTest, ObserverMayStopAndCloseFromOnStreamEnd) {
  Configure();
  std::atomic<int> startResult{-1};
  // Runs on the thread that delivers the report, so Stop and Close must not wait for that same
  // thread to finish. Start is tried last to show that a closed client refuses it; the -1 stands
  // until the hook has stored a result.
  recorder.SetHook([&](PreviewMediaClient* c) {
    c->Stop();
    c->Close();
    startResult.store(c->Start());
  });
  PushAll({Key(kA, 1), EndOfStream(kA, 9), Key(kA, 2)});
  ASSERT_EQ(client->Start(), kOk);
  EXPECT_EQ(OnlyReport().marker, 1u);
  // The report can be seen while the hook is still running. The reported frame is held until
  // OnStreamEnd has returned, so its release shows that the hook is done and startResult is set.
  ASSERT_TRUE(WaitFor([&] { return ledger.Outstanding() == 0; }));
  EXPECT_EQ(startResult.load(), kErrNotAllowed);
  EXPECT_EQ(client->IsStarted(), 0);
  EXPECT_EQ(client->IsOpen(), 0);
  EXPECT_EQ(impl->GetDiagnostics().queued, 1u) << "what is queued behind the end waits for the next run";

  // The host carries on: open and start again. The next run begins with
  // the picture left queued.
  recorder.SetHook(nullptr);
  ASSERT_EQ(client->Open(), kOk);
  // The queue now holds 2, 3 and 8. The run starts with the leftover picture, so the second report
  // has marker 2 and not 3.
  PushAll({Key(kA, 3), EndOfStream(kA, 8)});
  ASSERT_EQ(client->Start(), kOk);
  ASSERT_TRUE(recorder.WaitForReports(2));
  EXPECT_EQ(recorder.Reports()[1].marker, 2u);
  EXPECT_EQ(DecodedMarkers(), (std::vector<uint32_t>{1, 2, 3}));
  client->Close();
}

}  // namespace
}  // namespace Tamrel
