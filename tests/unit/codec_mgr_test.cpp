// CodecMgr over the scripted codec module, loaded through the real plug-in
// loader from its directory: plug-in choice and the test of an instance,
// output formats and record sizes, the key-frame wait, refusal of malformed
// samples and of over-reporting decoders, audio, medium and codec-type
// switches, a manager without a loader, and CreateCodecLoader over good and
// bad plug-in directories.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "CodecLoader.h"
#include "CodecMgr.h"
#include "DecoderThreads.h"
#include "ExpectedDecoder.h"
#include "GopShape.h"
#include "LedgerAllocator.h"
#include "PixelFormat.h"
#include "ResultCodes.h"
#include "ScriptedCodecControl.h"
#include "ScriptedCodecFixture.h"
#include "StreamBuilder.h"

namespace Tamrel {
namespace {

namespace S = Scripted;
using Test::LedgerAllocator;
using Test::ScriptedCodecFixture;
using Test::StreamBuilder;

const Guid kTypeX = ScriptedCodecFixture::kTypeX;
const Guid kTypeY = ScriptedCodecFixture::kTypeY;
// A codec type of the manager's built-in preference table.
const Guid kBuiltInType = Guid::Parse("{657A52C2-F5E8-444D-AFD6-261955521B32}");
// The four bytes all differ, so a value read back with its bytes swapped or shifted by one place
// does not compare equal.
constexpr uint32_t kEndValue = 0x0A0B0C0D;
// An end value record: 6-byte block head, 6-byte record head, 4 data bytes.
constexpr uint32_t kEndValueBlockLength = 16;

// The module's call log as text, one token per call: the class (u audio,
// a video A, b video B, p preferred video), then the call (C created, N no
// instance, P Probe, E GetError, A Accepts, F SupportsFormat, X DecodeFrame,
// R IsReady, O GetOutputDesc, S Shutdown, D destroyed, Y DecodePicture).
std::string LogText(const S::Control& c, int from = 0) {
  // Both strings are indexed by the numbers in the log: position 0 of kClasses is S::kAudio, and
  // position 0 of kOps is a question mark, so an entry without a call shows up as text instead of
  // vanishing. A change in the order of the scripted module's classes or calls needs the same
  // change here, or the expected logs of the tests read wrongly.
  static const char kClasses[] = "uabp";
  static const char kOps[] = "?CNPEAFXROSDY";
  std::string text;
  // A test takes EventCount() as a mark before a step and passes it as from, so the text holds
  // just the calls that step caused. With nothing logged since the mark the result is the empty
  // string, which the tests compare against too.
  for (int i = from; i < c.EventCount(); ++i) {
    const int cls = c.log[i].classIndex.load();
    const int op = c.log[i].op.load();
    if (!text.empty()) text += ' ';
    text += cls >= 0 && cls < S::kClassCount ? kClasses[cls] : '?';
    // sizeof counts the terminating zero, so one is taken off: the 13 letters give the valid range
    // 0 to 12. Without it, op 13 would append a zero character and the comparison with the
    // expected text would fail for an invisible reason.
    text += op >= 0 && op < int(sizeof(kOps) - 1) ? kOps[op] : '?';
  }
  return text;
}

// The pictures that reached a video decoder, in order: "n:K5" is the key
// frame with marker 5 given to the n-th decoder instance that decoded.
std::string DecodedText(const S::Control& c) {
  // Instance numbers are mapped to 1, 2, 3 in the order in which the instances first decoded. An
  // instance that was made but not given a picture gets no number, so a search that creates and
  // drops several decoders does not disturb the expected text.
  std::map<int, int> ordinal;
  std::string text;
  for (int i = 0; i < c.EventCount(); ++i) {
    // Audio decodes log the same call, so they are left out by class. Calls logged as
    // DecodePicture are not listed either; the tests that use this text script decoders without
    // picture identity.
    if (c.log[i].op.load() != S::kOpDecodeFrame || c.log[i].classIndex.load() == S::kAudio) continue;
    const int instance = c.log[i].instance.load();
    if (ordinal.count(instance) == 0) {
      // The size is read before ordinal[instance] inserts the new key, so the first instance gets
      // 1 and the second 2.
      const int next = int(ordinal.size()) + 1;
      ordinal[instance] = next;
    }
    if (!text.empty()) text += ' ';
    text += std::to_string(ordinal[instance]) + ':' + (c.log[i].frameType.load() == kKeyFrame ? 'K' : 'P') +
            std::to_string(c.log[i].marker.load());
  }
  return text;
}

// Base of the manager tests. The manager under test is wired to a ledger that counts the records
// handed out and to a real loader over the scripted module, and the Control block is how a test
// scripts the module and reads what it did. The manager borrows the allocator and the loader: the
// fixture deletes the loader itself, after the manager.
class CodecMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT inside a called function ends just that function, so this wrapper is what stops
    // SetUp when the module's own set-up failed. control stays null in that case, which TearDown
    // checks before it reads any counter.
    ASSERT_NO_FATAL_FAILURE(codec.SetUp());
    control = &codec.Control();
    loader = CreateCodecLoader(S::Directory());
    ASSERT_NE(loader, nullptr);
    mgr = std::make_unique<CodecMgr>();
    mgr->SetStreamAllocator(&ledger);
    mgr->SetPluginLoader(loader);
  }

  // The order matters: the manager goes first so that its decoder is shut down and deleted before
  // the live instances are counted, the inputs go back to the ledger next, then the loader is
  // deleted, and the ledger is asked last, when nothing should be out any more.
  void TearDown() override {
    const uint64_t releasesBefore = ledger.ReleaseCount();
    mgr.reset();
    EXPECT_EQ(ledger.ReleaseCount(), releasesBefore) << "destroying a manager releases no record";
    for (Stream* s : inputs) ledger.Release(s);
    inputs.clear();
    if (control != nullptr) {
      codec.ExpectNoLiveInstances("their manager");
      for (int i = 0; i < S::kClassCount; ++i) {
        // The two counts work together: none was destroyed without a shutdown, and as many
        // shutdowns as deletions were logged, so a second Shutdown on one instance would also fail
        // the test.
        EXPECT_EQ(Script(i).destroyedWithoutShutdown.load(), 0) << "class " << i;
        EXPECT_EQ(Script(i).shutdowns.load(), Script(i).destroyed.load()) << "class " << i;
      }
    }
    delete loader;
    loader = nullptr;
    ledger.ExpectNoneOutstanding("end of test");
  }

  S::ClassScript& Script(int classIndex) { return (*control)[classIndex]; }
  // Sums the instances made over all classes, including those a search made and dropped again.
  // Tests compare it before and after a step to see that no search took place.
  int Created() const {
    int n = 0;
    for (int i = 0; i < S::kClassCount; ++i) n += control->classes[i].created.load();
    return n;
  }

  // One video class that decodes kTypeX into I420, the only output format.
  void ScriptOneVideoDecoder() {
    codec.Decodes(S::kVideoA, kTypeX, kPixelFormatI420);
    mgr->SetOutputFormats({kPixelFormatI420});
  }

  // Inputs stay alive until TearDown, because managers are given plain pointers and tests look at
  // a sample again after decoding it. Building them must not add to AllocationSizes(): tests
  // expect that list to be empty, or to hold just the output record, after samples have been made.
  Stream* Keep(Stream* s) {
    inputs.push_back(s);
    return s;
  }
  // The marker goes into the payload and into the time, and the scripted decoder carries it into
  // the picture, so MarkerOf on an output tells which sample it was made from. At 16 by 8, an I420
  // picture takes 128 + 32 + 32 = 192 bytes.
  Stream* Video(uint32_t marker, uint16_t frameType, const Guid& type = kTypeX) {
    return Keep(StreamBuilder().Video().Encoded().FrameType(frameType).Codec(type).Size(16, 8).Time(marker)
                    .Payload(ScriptedCodecFixture::MarkedPayload(marker)).Build(ledger));
  }
  Stream* Key(uint32_t marker, const Guid& type = kTypeX) { return Video(marker, kKeyFrame, type); }
  // Any frame type other than kKeyFrame would do for a picture that depends on earlier ones; these
  // tests use 1.
  Stream* Dependent(uint32_t marker, const Guid& type = kTypeX) { return Video(marker, 1, type); }
  Stream* Audio(uint32_t marker, const Guid& type = kTypeX) {
    return Keep(StreamBuilder().Audio().Encoded().Codec(type).Time(marker).Payload(ScriptedCodecFixture::MarkedPayload(marker, 40))
                    .Build(ledger));
  }

  // One decode, checking the output contract on the way: on success a live
  // record from the allocator; otherwise no record kept, the output null when
  // a record had been allocated and untouched when none was. The record is
  // handed to *kept when asked for, else given back.
  int Decode(bool audio, Stream* input, Stream** kept = nullptr, CodecMgr* target = nullptr) {
    // The tests reach both media and second managers through this one function, so the output
    // contract is checked on each such decode and not just in a test of its own. It measures the
    // ledger before and after, so it can't be used while another thread allocates from the same
    // ledger.
    CodecMgr& m = target != nullptr ? *target : *mgr;
    const size_t allocationsBefore = ledger.AllocationSizes().size();
    const uint64_t outstandingBefore = ledger.Outstanding();
    Stream untouched;
    // The address of a local record is the sentinel: comparing pointers tells an output that was
    // left alone from one set to null. The local is not from the ledger, so it must not be
    // released, and the early return below makes sure of that.
    Stream* out = &untouched;
    const int result = audio ? m.DecodeAudio(input, out) : m.DecodeVideo(input, out);
    // A refused allocation adds no entry to the list, so after FailNextAllocations(1) this is
    // false and the output is expected untouched, not null.
    const bool allocated = ledger.AllocationSizes().size() > allocationsBefore;
    if (result == kOk) {
      EXPECT_TRUE(allocated);
      EXPECT_NE(out, &untouched);
      EXPECT_TRUE(out != nullptr && ledger.IsOutstanding(out));
      if (out == &untouched || out == nullptr) return result;
      // kept is written on success alone. A caller that starts with a null pointer can therefore
      // test it after a failed decode, as the key-frame tests do.
      if (kept != nullptr) *kept = out;
      else ledger.Release(out);
    } else {
      EXPECT_EQ(ledger.Outstanding(), outstandingBefore) << "a failed decode keeps no record";
      if (allocated) EXPECT_EQ(out, nullptr) << "result " << result;
      else EXPECT_EQ(out, &untouched) << "result " << result;
    }
    return result;
  }
  int DecodeVideo(Stream* input, Stream** kept = nullptr) { return Decode(false, input, kept); }
  int DecodeAudio(Stream* input, Stream** kept = nullptr) { return Decode(true, input, kept); }

  // Members are destroyed in reverse order, so the ledger declared first goes last, after the
  // manager and the fixture that may still refer to it.
  LedgerAllocator ledger;  // first in, last out: outlives every record
  ScriptedCodecFixture codec;
  S::Control* control = nullptr;
  PluginLoader* loader = nullptr;
  std::unique_ptr<CodecMgr> mgr;
  std::vector<Stream*> inputs;
};

// ---------------------------------------------------------------- plug-in choice

enum class Table { kBuiltIn, kEmpty, kCustom };

// One search for a decoder: which preference table is set, what the classes are scripted to do,
// and the exact sequence of calls expected. The log is compared whole, so an extra probe or a
// missing shutdown fails the case even when the right class was chosen.
struct ChoiceCase {
  const char* name;
  Table table;
  std::vector<int> preferred;  // classes listed for the codec type (kCustom)
  Guid codecType;
  bool audio;
  std::function<void(S::Control&)> script;
  int chosen;       // class index, -1 for none
  const char* log;  // every plug-in call up to the decoder's first use
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class PluginChoice : public CodecMgrTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(PluginChoice, TriesClassesInOrderAndKeepsTheFirstThatPasses) {
  const ChoiceCase& c = GetParam();
  // The video classes all support the format that is asked for, so the choice hangs on creating,
  // probing and accepting alone and a lack of formats can't hide a wrong order.
  for (int i = S::kVideoA; i < S::kClassCount; ++i) Script(i).Support(kPixelFormatI420);
  c.script(*control);
  // kBuiltIn sets nothing and leaves the manager's own table in place. Setting an empty table is a
  // different case: it removes the built-in entries, and the search then goes through the classes
  // in loader order.
  if (c.table == Table::kEmpty) mgr->SetDecoderPreferences({});
  if (c.table == Table::kCustom) {
    std::list<Guid> classes;
    for (int i : c.preferred) classes.push_back(S::ClassId(i));
    mgr->SetDecoderPreferences({{c.codecType, classes}});
  }

  Guid held;
  if (c.audio) {
    EXPECT_EQ(DecodeAudio(Audio(1, c.codecType)), c.chosen >= 0 ? kOk : kErrDecoderWaitKey);
    // The record is asked for whether or not a decoder is found (and given
    // back without one, as Decode checks).
    EXPECT_EQ(ledger.AllocationSizes().size(), 1u);
  } else {
    // CheckOutputFormat makes the decoder and asks it about a format without decoding, so the log
    // of a video case ends at F and no record is involved. Audio has no such call here, so its
    // cases run a whole decode and their logs go on to R, O and X.
    EXPECT_EQ(mgr->CheckOutputFormat(Key(1, c.codecType), kPixelFormatI420), c.chosen >= 0 ? kOk : kErrMissing);
  }
  EXPECT_EQ(LogText(*control), c.log);
  for (int i = 0; i < S::kClassCount; ++i) {
    // Created less destroyed is what still lives: one instance of the chosen class and none of the
    // others, so a search must delete each candidate it turns down.
    const int live = Script(i).created.load() - Script(i).destroyed.load();
    EXPECT_EQ(live, i == c.chosen ? 1 : 0) << "class " << i;
  }
  if (c.chosen >= 0) {
    EXPECT_EQ(Script(c.chosen).lastKind.load(), c.audio ? kDecoderKindAudio : kDecoderKindVideo);
  }
  // Only a video decoder records the codec type it was made for.
  mgr->GetCodecType(held);
  EXPECT_EQ(held, !c.audio && c.chosen >= 0 ? c.codecType : Guid());
}

void AcceptX(S::Control& c, std::initializer_list<int> classes) {
  for (int i : classes) c[i].Accept(kTypeX);
}

// To read a log, take a letter pair per call. A class that passes shows C P E A and is kept; one
// turned down ends in S D. In a video search the audio class u gets as far as E and is dropped
// before Accepts, even where it is scripted to accept the type, because it was probed for the
// other medium.
INSTANTIATE_TEST_SUITE_P(
    CodecMgr, PluginChoice,
    ::testing::Values(
        ChoiceCase{"SecondPreferredChosenWhenFirstGivesNoInstance", Table::kCustom, {S::kVideoA, S::kVideoB}, kTypeX,
                   false,
                   [](S::Control& c) {
                     // No instance comes back, so aN is the whole trace of class a: there is
                     // nothing to probe, shut down or delete. Class p would accept the type too
                     // but is not tried, since b is listed and passes.
                     c[S::kVideoA].createNull = 1;
                     AcceptX(c, {S::kAudio, S::kVideoA, S::kVideoB, S::kVideoPreferred});
                   },
                   S::kVideoB, "aN bC bP bE bA bF"},
        ChoiceCase{"FirstPreferredRefusesTheType", Table::kCustom, {S::kVideoA, S::kVideoB}, kTypeX, false,
                   [](S::Control& c) { AcceptX(c, {S::kVideoB, S::kVideoPreferred}); }, S::kVideoB,
                   "aC aP aE aA aS aD bC bP bE bA bF"},
        ChoiceCase{"EmptyTableUsesLoaderOrderAndSkipsTheWrongClass", Table::kEmpty, {}, kTypeX, false,
                   [](S::Control& c) { AcceptX(c, {S::kAudio, S::kVideoA, S::kVideoB}); }, S::kVideoA,
                   "uC uP uE uS uD aC aP aE aA aF"},
        ChoiceCase{"FailedPreferenceFallsBackToEveryClassAgain", Table::kCustom, {S::kVideoB}, kTypeX, false,
                   [](S::Control& c) {
                     // The nonzero error makes b fail after Probe, so the listed classes are used
                     // up and the search starts over with every class in loader order u, a, b, p.
                     // That is why bC bP bE bS bD stands twice in the log. Class a has no error
                     // but refuses the type at A, and p is the first to pass.
                     c[S::kVideoB].error = 5;
                     AcceptX(c, {S::kVideoB, S::kVideoPreferred});
                   },
                   S::kVideoPreferred,
                   "bC bP bE bS bD uC uP uE uS uD aC aP aE aA aS aD bC bP bE bS bD pC pP pE pA pF"},
        ChoiceCase{"BuiltInTableNamesItsClassFirst", Table::kBuiltIn, {}, kBuiltInType, false,
                   [](S::Control& c) {
                     // Both a and p accept this type and a comes earlier in loader order, so
                     // choosing p with no call to a shows that the built-in entry was used.
                     c[S::kVideoA].Accept(kBuiltInType);
                     c[S::kVideoPreferred].Accept(kBuiltInType);
                   },
                   S::kVideoPreferred, "pC pP pE pA pF"},
        ChoiceCase{"EmptyTableReplacesBuiltInEntries", Table::kEmpty, {}, kBuiltInType, false,
                   [](S::Control& c) {
                     // Same script as the case above, but with the empty table set: now loader
                     // order decides, a is reached before p, and p is not created at all.
                     c[S::kVideoA].Accept(kBuiltInType);
                     c[S::kVideoPreferred].Accept(kBuiltInType);
                   },
                   S::kVideoA, "uC uP uE uS uD aC aP aE aA aF"},
        ChoiceCase{"PluginThatIsNoCodecIsDroppedUnasked", Table::kCustom, {S::kVideoA, S::kVideoB}, kTypeX, false,
                   [](S::Control& c) {
                     // The instance is made but turns out not to be a codec, so there is no P in
                     // its trace. It still gets S and D: a plug-in is shut down before it is
                     // deleted whatever it is.
                     c[S::kVideoA].notACodec = 1;
                     AcceptX(c, {S::kVideoA, S::kVideoB});
                   },
                   S::kVideoB, "aC aS aD bC bP bE bA bF"},
        ChoiceCase{"ErrorAfterProbeRejectsBeforeAccepts", Table::kCustom, {S::kVideoA, S::kVideoB}, kTypeX, false,
                   [](S::Control& c) {
                     // The class would accept the type, but a nonzero GetError after Probe ends
                     // its turn, so no aA appears before aS aD.
                     c[S::kVideoA].error = 3;
                     AcceptX(c, {S::kVideoA, S::kVideoB});
                   },
                   S::kVideoB, "aC aP aE aS aD bC bP bE bA bF"},
        ChoiceCase{"NoClassAcceptsTheType", Table::kEmpty, {}, kTypeX, false, [](S::Control&) {}, -1,
                   "uC uP uE uS uD aC aP aE aA aS aD bC bP bE bA bS bD pC pP pE pA pS pD"},
        ChoiceCase{"AudioSkipsPreferredVideoClass", Table::kCustom, {S::kVideoA, S::kAudio}, kTypeX, true,
                   [](S::Control& c) { AcceptX(c, {S::kVideoA, S::kAudio}); }, S::kAudio,
                   "aC aP aE aS aD uC uP uE uA uR uO uX"},
        ChoiceCase{"AudioWithoutAcceptingClass", Table::kEmpty, {}, kTypeX, true,
                   [](S::Control& c) { AcceptX(c, {S::kVideoA}); }, -1,
                   "uC uP uE uA uS uD aC aP aE aS aD bC bP bE bS bD pC pP pE pS pD"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// A decoder once chosen is kept: the search runs again only without one.
TEST_F(CodecMgrTest, ChosenDecoderIsKeptAcrossSamples) {
  // Created() is taken after the first decode, so the classes the search tried and dropped are
  // already in the number. The later samples must not change it, and the ordinal 1 in front of
  // each picture shows that one instance decoded them all.
  ScriptOneVideoDecoder();
  ASSERT_EQ(DecodeVideo(Key(1)), kOk);
  const int created = Created();
  for (uint32_t m = 2; m < 6; ++m) EXPECT_EQ(DecodeVideo(Dependent(m)), kOk);
  EXPECT_EQ(Created(), created);
  EXPECT_EQ(DecodedText(*control), "1:K1 1:P2 1:P3 1:P4 1:P5");
}

// ---------------------------------------------------------------- output formats

struct FormatCase {
  // One sample through a decoder, with the sizes that follow from the chosen format: the single
  // allocation, the room given to the decoder, and the payload length announced afterwards. The
  // last two differ when lengthDelta is not zero.
  const char* name;
  std::optional<std::deque<uint32_t>> formats;  // none: the manager's defaults
  std::vector<uint32_t> supported;
  int32_t width, height;
  bool endValue;
  int64_t lengthDelta;  // the decoder reports this many bytes more (or fewer)
  uint32_t chosen;
  uint64_t allocation;  // the one Allocate size
  uint32_t capacity;    // picture bytes given to the decoder
  uint32_t payloadLength;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class OutputFormat : public CodecMgrTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(OutputFormat, FirstListedFormatTheDecoderSupportsSizesTheRecord) {
  const FormatCase& c = GetParam();
  Script(S::kVideoA).Accept(kTypeX);
  for (uint32_t f : c.supported) Script(S::kVideoA).Support(f);
  // Added to the length the decoder reports. With -100 on a 192 byte picture the record announces
  // 92 bytes, while the capacity was 192 and the allocation does not shrink.
  Script(S::kVideoA).lengthDelta = c.lengthDelta;
  if (c.formats) mgr->SetOutputFormats(*c.formats);
  const StreamId id = StreamBuilder::MakeId(77, 3);
  StreamBuilder b;
  // The header fields get values unlike a plain forward sample: backward, state 7, a tag, a label
  // and a negative time. A field that the manager failed to carry over to the output would then
  // show its default and fail below.
  b.Video().Encoded().KeyFrame().Codec(kTypeX).Size(c.width, c.height).Backward().State(7).Tag(0x5C).Id(id)
      .Time(-1234).Label("abcd").Payload(ScriptedCodecFixture::MarkedPayload(0x44332211, 24));
  if (c.endValue) b.EndValue(kEndValue);
  Stream* input = Keep(b.Build(ledger));

  Stream* out = nullptr;
  ASSERT_EQ(DecodeVideo(input, &out), kOk);
  EXPECT_EQ(ledger.AllocationSizes(), std::vector<uint64_t>{c.allocation});
  EXPECT_EQ(Script(S::kVideoA).lastCapacity.load(), c.capacity);
  EXPECT_EQ(Script(S::kVideoA).lastOutputLengthIn.load(), c.capacity) << "payloadLength before decoding";
  EXPECT_EQ(Script(S::kVideoA).lastFormat.load(), c.chosen);
  EXPECT_EQ(Script(S::kVideoA).lastWidth.load(), c.width);
  EXPECT_EQ(Script(S::kVideoA).lastHeight.load(), c.height);

  EXPECT_EQ(out->headerLength, kStreamHeaderLength);
  EXPECT_EQ(out->type, kStreamVideo);
  EXPECT_EQ(out->encoded, 0);
  EXPECT_EQ(out->direction, kBackward);
  EXPECT_EQ(out->state, 7);
  EXPECT_EQ(out->tag, 0x5C);
  EXPECT_TRUE(out->streamId == id);
  // The unary plus hands EXPECT_EQ a temporary copy instead of a reference to the field inside the
  // record; the other number fields below are read the same way.
  EXPECT_EQ(+out->time, -1234);
  EXPECT_STREQ(out->label, "abcd");
  EXPECT_EQ(+out->desc.videoRaw.video.width, c.width);
  EXPECT_EQ(+out->desc.videoRaw.video.height, c.height);
  EXPECT_EQ(+out->desc.videoRaw.pixelFormat, c.chosen);
  EXPECT_EQ(+out->desc.videoRaw.frameType, kKeyFrame);
  EXPECT_EQ(+out->payloadLength, c.payloadLength);
  // An empty picture has no room for the four marker bytes, so the cases with an unknown format
  // size or a zero width skip this check.
  if (c.payloadLength >= 4) { EXPECT_EQ(ScriptedCodecFixture::MarkerOf(*out), 0x44332211u) << "the picture of this sample"; }
  EXPECT_EQ(+out->extensionLength, c.endValue ? kEndValueBlockLength : 0u);
  if (c.endValue) {
    EXPECT_EQ(GetEndValue(out), kEndValue);
    // The block is compared byte for byte at the place Extensions() computes from the output's own
    // payloadLength. In the case with a shorter picture that is 100 bytes nearer the header than
    // the block's place at full length, so a block left behind the full capacity would not be
    // found.
    EXPECT_EQ(std::memcmp(out->Extensions(), input->Extensions(), kEndValueBlockLength), 0);
  }
  // Everything the record announces lies inside what was allocated.
  EXPECT_LE(out->TotalSize(), c.allocation);
  ledger.Release(out);
}

// The allocation is the 109 byte header plus the picture plus the extension block. I420 at 16 by 8
// gives 109 + 192 = 301, and 317 with the 16 byte end value. YV12 at 7 by 3 rounds each chroma
// side up to 4 by 2: 21 + 8 + 8 = 37, so 146. A format of unknown size or a zero width leaves the
// bare 109, and decoding still succeeds.
INSTANTIATE_TEST_SUITE_P(
    CodecMgr, OutputFormat,
    ::testing::Values(
        FormatCase{"I420Of16By8", std::deque<uint32_t>{kPixelFormatI420}, {kPixelFormatI420}, 16, 8, false, 0,
                   kPixelFormatI420, 301, 192, 192},
        FormatCase{"YV12Of7By3RoundsChromaUp", std::deque<uint32_t>{kPixelFormatYV12}, {kPixelFormatYV12}, 7, 3, false,
                   0, kPixelFormatYV12, 146, 37, 37},
        FormatCase{"DefaultsInOrderFirstSupported", std::nullopt, {kPixelFormatBGRA, kPixelFormatNV12}, 4, 2, false, 0,
                   kPixelFormatNV12, 121, 12, 12},
        FormatCase{"DefaultsStartWithYUY2", std::nullopt,
                   {kPixelFormatYUY2, kPixelFormatYV12, kPixelFormatNV12, kPixelFormatRGB24, kPixelFormatBGRA}, 4, 2,
                   false, 0, kPixelFormatYUY2, 125, 16, 16},
        FormatCase{"ListOrderBeatsDecoderOrder", std::deque<uint32_t>{kPixelFormatBGRA, kPixelFormatI420},
                   {kPixelFormatI420, kPixelFormatBGRA}, 4, 4, false, 0, kPixelFormatBGRA, 173, 64, 64},
        FormatCase{"UnsupportedFormatsSkipped", std::deque<uint32_t>{kPixelFormatYUV24, kPixelFormatGray8},
                   {kPixelFormatGray8}, 5, 3, false, 0, kPixelFormatGray8, 124, 15, 15},
        FormatCase{"FormatOfUnknownSizeGivesEmptyPicture", std::deque<uint32_t>{0x300001}, {0x300001}, 4, 4, false, 0,
                   0x300001, 109, 0, 0},
        FormatCase{"ZeroWidthGivesEmptyPicture", std::deque<uint32_t>{kPixelFormatI420}, {kPixelFormatI420}, 0, 8,
                   false, 0, kPixelFormatI420, 109, 0, 0},
        FormatCase{"EndValueTravelsWithThePicture", std::deque<uint32_t>{kPixelFormatI420}, {kPixelFormatI420}, 16, 8,
                   true, 0, kPixelFormatI420, 301 + kEndValueBlockLength, 192, 192},
        FormatCase{"ExtensionsFollowAShorterPicture", std::deque<uint32_t>{kPixelFormatI420}, {kPixelFormatI420}, 16,
                   8, true, -100, kPixelFormatI420, 301 + kEndValueBlockLength, 192, 92}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// The three ways to end without a format: nothing listed, nothing listed that the decoder
// supports, and a listed code of 0. The last is refused even though the decoder is scripted to
// support 0, so 0 can't serve as a format code.
struct NoFormatCase {
  const char* name;
  std::deque<uint32_t> formats;
  std::vector<uint32_t> supported;
};
void PrintTo(const NoFormatCase& c, std::ostream* os) { *os << c.name; }

class NoOutputFormat : public CodecMgrTest, public ::testing::WithParamInterface<NoFormatCase> {};

// A key frame clears the wait even when it gets no format, so the pictures
// after it get 1801 too; none of them reaches a decoder or an allocation.
TEST_P(NoOutputFormat, GivesNoFormatToEverySample) {
  const NoFormatCase& c = GetParam();
  Script(S::kVideoA).Accept(kTypeX);
  for (uint32_t f : c.supported) Script(S::kVideoA).Support(f);
  mgr->SetOutputFormats(c.formats);
  // The three samples get the same answer for a reason: if the first key frame had left the wait
  // standing, the dependent picture after it would get kErrDecoderWaitKey instead.
  EXPECT_EQ(DecodeVideo(Key(1)), kErrNoOutputFormat);
  EXPECT_EQ(DecodeVideo(Dependent(2)), kErrNoOutputFormat);
  EXPECT_EQ(DecodeVideo(Key(3)), kErrNoOutputFormat);
  EXPECT_TRUE(ledger.AllocationSizes().empty());
  EXPECT_EQ(Script(S::kVideoA).decodeFrames.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(CodecMgr, NoOutputFormat,
                         ::testing::Values(NoFormatCase{"EmptyList", {}, {kPixelFormatI420}},
                                           NoFormatCase{"DecoderSupportsNone", {kPixelFormatI420}, {}},
                                           NoFormatCase{"ChosenCodeZero", {0}, {0}}),
                         [](const ::testing::TestParamInfo<NoFormatCase>& info) {
                           return std::string(info.param.name);
                         });

// Tells the answers of CheckOutputFormat apart: kErrMissing when there is no sample or no decoder,
// kErrNotAllowed when a decoder exists but lacks the format.
struct CheckCase {
  const char* name;
  bool nullSample;
  bool accepted;
  bool supported;
  int expected;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckFormat : public CodecMgrTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckFormat, AnswersForTheDecoderOfTheSamplesCodecType) {
  const CheckCase& c = GetParam();
  if (c.accepted) Script(S::kVideoA).Accept(kTypeX);
  if (c.supported) Script(S::kVideoA).Support(kPixelFormatRGB24);
  Stream* sample = c.nullSample ? nullptr : Key(1);
  EXPECT_EQ(mgr->CheckOutputFormat(sample, kPixelFormatRGB24), c.expected);
  // An unsupported format does not cost the decoder: it was made for the sample's codec type and
  // stays for later calls. A null sample makes none, even though a class that would accept and
  // support is ready.
  EXPECT_EQ(Script(S::kVideoA).created.load() - Script(S::kVideoA).destroyed.load(),
            c.accepted && !c.nullSample ? 1 : 0);
  EXPECT_TRUE(ledger.AllocationSizes().empty());
}

INSTANTIATE_TEST_SUITE_P(CodecMgr, CheckFormat,
                         ::testing::Values(CheckCase{"NullSample", true, true, true, kErrMissing},
                                           CheckCase{"NoDecoder", false, false, true, kErrMissing},
                                           CheckCase{"Unsupported", false, true, false, kErrNotAllowed},
                                           CheckCase{"Supported", false, true, true, kOk}),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- key-frame wait

enum class Before { kNothing, kFailAllocation, kReleaseDecoder, kOverReport, kNoOverReport };

// One sample of a script, with the result expected for it and something to do to the manager, the
// ledger or the decoder just before it. Most steps leave before out and so do nothing first.
struct WaitStep {
  uint32_t marker;
  bool key;
  int expected;
  Before before = Before::kNothing;
};

struct WaitCase {
  const char* name;
  std::function<void(S::ClassScript&)> script;
  std::vector<WaitStep> steps;
  const char* decoded;  // the pictures that reached a decoder (DecodedText)
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class KeyFrameWait : public CodecMgrTest, public ::testing::WithParamInterface<WaitCase> {};

// Plays the steps in order on one manager, so each result depends on what the earlier steps left
// behind. The results show what the caller sees; the decoded text at the end shows what the
// decoder was given, and a sample answered with kErrDecoderWaitKey must not appear there.
TEST_P(KeyFrameWait, DependentPicturesReachOnlyADecoderThatHasTheirKeyFrame) {
  const WaitCase& c = GetParam();
  ScriptOneVideoDecoder();
  c.script(Script(S::kVideoA));
  for (const WaitStep& step : c.steps) {
    switch (step.before) {
      // The ledger refuses one allocation and then works again, so the fault hits the sample of
      // this step and not the next.
      case Before::kFailAllocation: ledger.FailNextAllocations(1); break;
      case Before::kReleaseDecoder: mgr->ReleaseDecoder(); break;
      // Unlike the allocation failure this stays set, so a script that wants the decoder to
      // recover has to take it back with kNoOverReport at a later step.
      case Before::kOverReport: Script(S::kVideoA).lengthDelta = 1; break;
      case Before::kNoOverReport: Script(S::kVideoA).lengthDelta = 0; break;
      case Before::kNothing: break;
    }
    // Two steps with the same marker build two records, and both live until TearDown, so their
    // addresses differ. The case that gives picture 2 again therefore shows that the manager does
    // not need the very same record to go on.
    Stream* input = step.key ? Key(step.marker) : Dependent(step.marker);
    Stream* out = nullptr;
    EXPECT_EQ(DecodeVideo(input, &out), step.expected) << "sample " << step.marker;
    if (out != nullptr) {
      EXPECT_EQ(ScriptedCodecFixture::MarkerOf(*out), step.marker) << "picture N comes from sample N";
      ledger.Release(out);
    }
  }
  EXPECT_EQ(DecodedText(*control), c.decoded);
}

// A code made up by the script. The manager must hand it through unchanged, and it must differ
// from the codes the manager gives on its own account, or the cases could not tell the two apart.
constexpr int kDecoderFailure = 9;

// What restarts the wait is the rule behind these cases. kErrNoOutput does not: the decoder took
// the sample and keeps its place. A decoder error, an over-reported length and a released decoder
// do. After a refused record the next dependent picture waits, unless the refused one is given
// again first; a refused key frame is lost, and a new key frame is needed.
INSTANTIATE_TEST_SUITE_P(
    CodecMgr, KeyFrameWait,
    ::testing::Values(
        WaitCase{"NewManagerStartsAtAKeyFrame", [](S::ClassScript&) {},
                 {{1, false, kErrDecoderWaitKey}, {2, true, kOk}, {3, false, kOk}, {4, false, kOk}},
                 "1:K2 1:P3 1:P4"},
        WaitCase{"NoPictureKeepsTheDecodersPlace", [](S::ClassScript& s) { s.ResultOnMarker(2, kErrNoOutput); },
                 {{1, true, kOk}, {2, false, kErrNoOutput}, {3, false, kOk}}, "1:K1 1:P2 1:P3"},
        WaitCase{"NoPictureForTheKeyFrameKeepsItsPlace", [](S::ClassScript& s) { s.ResultOnMarker(1, kErrNoOutput); },
                 {{1, true, kErrNoOutput}, {2, false, kOk}}, "1:K1 1:P2"},
        WaitCase{"DecoderFailureWaitsForTheNextKeyFrame",
                 [](S::ClassScript& s) { s.ResultOnCall(1, kDecoderFailure); },
                 {{1, true, kOk},
                  {2, false, kDecoderFailure},
                  {3, false, kErrDecoderWaitKey},
                  {4, false, kErrDecoderWaitKey},
                  {5, true, kOk},
                  {6, false, kOk}},
                 "1:K1 1:P2 1:K5 1:P6"},
        WaitCase{"FailedKeyFrame", [](S::ClassScript& s) { s.ResultOnMarker(1, kDecoderFailure); },
                 {{1, true, kDecoderFailure}, {2, false, kErrDecoderWaitKey}, {3, true, kOk}}, "1:K1 1:K3"},
        WaitCase{"AllocationFailureWaitsForTheNextKeyFrame", [](S::ClassScript&) {},
                 {{1, true, kOk},
                  {2, false, kErrNoMemory, Before::kFailAllocation},
                  {3, false, kErrDecoderWaitKey},
                  {4, true, kOk},
                  {5, false, kOk}},
                 "1:K1 1:K4 1:P5"},
        WaitCase{"PictureRefusedForWantOfARecordCanBeGivenAgain", [](S::ClassScript&) {},
                 {{1, true, kOk},
                  {2, false, kErrNoMemory, Before::kFailAllocation},
                  {2, false, kOk},
                  {3, false, kOk}},
                 "1:K1 1:P2 1:P3"},
        WaitCase{"KeyFrameWithoutRecordIsLost", [](S::ClassScript&) {},
                 {{1, true, kErrNoMemory, Before::kFailAllocation}, {2, false, kErrDecoderWaitKey}, {3, true, kOk}},
                 "1:K3"},
        WaitCase{"OverReportingDecoderHasFailed", [](S::ClassScript&) {},
                 {{1, true, kOk},
                  {2, false, kErrNotAllowed, Before::kOverReport},
                  {3, false, kErrDecoderWaitKey, Before::kNoOverReport},
                  {4, true, kOk},
                  {5, false, kOk}},
                 "1:K1 1:P2 1:K4 1:P5"},
        WaitCase{"ReleasedDecoderRestartsAtAKeyFrame", [](S::ClassScript&) {},
                 {{1, true, kOk},
                  {2, false, kOk},
                  {3, false, kErrDecoderWaitKey, Before::kReleaseDecoder},
                  {4, true, kOk},
                  {5, false, kOk}},
                 "1:K1 1:P2 2:K4 2:P5"}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- picture identity

// Samples given in decoding order; markers are display order, so a decoder
// that reorders gives the pictures by ascending marker.
struct IdentityCase {
  // Checks that a picture is paired with the sample it was coded in when the decoder gives
  // pictures out later and in another order than it took the samples.
  const char* name;
  // Scripts the decoder to tell which sample a picture belongs to. Without it there is no delay in
  // these cases, and the manager pairs each picture with the sample just given.
  bool reportsIdentity;
  int delay;
  bool displayRecord;                  // each sample carries its display time (marker x 10)
  std::vector<uint32_t> markers;       // the first is a key frame
  std::vector<uint32_t> pictures;      // markers of the pictures out, decode calls then drains
  // Counts the last call too, the one that finds nothing. With a delay of 3 and three samples, the
  // three pictures all come out of the drain and a fourth call ends it: 4. Without delay the first
  // call already ends it: 1.
  int drainsToEmpty;                   // drains until 1705
};

class PictureIdentity : public CodecMgrTest, public ::testing::WithParamInterface<IdentityCase> {};

// Traced for markers 0, 3, 1, 2 and a delay of 1: 0 is held and gives no picture; 3 pushes out 0;
// 1 pushes out 1, the lowest marker held; 2 pushes out 2; the drain gives 3. The pictures come out
// as 0, 1, 2, 3 although the samples went in otherwise.
TEST_P(PictureIdentity, EachPictureCarriesTheSampleItWasCodedIn) {
  const IdentityCase& c = GetParam();
  ScriptOneVideoDecoder();
  Script(S::kVideoA).reportsIdentity = c.reportsIdentity ? 1 : 0;
  Script(S::kVideoA).delayDepth = c.delay;
  std::map<uint32_t, int64_t> headerTime;  // marker -> its sample's decoding time
  std::vector<Stream*> out;
  for (size_t i = 0; i < c.markers.size(); ++i) {
    const uint32_t m = c.markers[i];
    // Decoding times rise by one with each sample from 100, while display times are the marker
    // times ten, so the two can't be confused. Marker 3 as the second sample has the header time
    // 101 and the display time 30.
    const int64_t time = 100 + int64_t(i);
    headerTime[m] = time;
    StreamBuilder b;
    b.Video().Encoded().FrameType(i == 0 ? kKeyFrame : 1).Codec(kTypeX).Size(16, 8).Time(time).Tag(uint8_t(m))
        .Payload(ScriptedCodecFixture::MarkedPayload(m));
    if (c.displayRecord) {
      std::vector<uint8_t> shown(8);
      // Writes the display time as eight bytes, lowest first: for marker 3 the value 30 gives 1E
      // followed by seven zero bytes.
      for (int k = 0; k < 8; ++k) shown[size_t(k)] = uint8_t(uint64_t(m * 10) >> (8 * k));
      b.Extension(kExtensionDisplayTime, shown);
    }
    Stream* picture = nullptr;
    const int result = DecodeVideo(Keep(b.Build(ledger)), &picture);
    EXPECT_TRUE(result == kOk || result == kErrNoOutput) << result;
    if (picture != nullptr) out.push_back(picture);
  }
  int drains = 0;
  for (;;) {
    Stream* picture = nullptr;
    const int result = mgr->DrainVideo(picture);
    ++drains;
    if (result != kOk) {
      EXPECT_EQ(result, kErrNoOutput);
      EXPECT_EQ(picture, nullptr);
      break;
    }
    out.push_back(picture);
  }
  EXPECT_EQ(drains, c.drainsToEmpty);
  std::vector<uint32_t> markers;
  for (Stream* p : out) {
    const uint32_t m = ScriptedCodecFixture::MarkerOf(*p);
    markers.push_back(m);
    // With a display record the output's time is the display time, 30 for marker 3; without one it
    // is the time in the header of that picture's own sample, 101. A manager that stamped pictures
    // with the sample just given would be wrong for each reordered picture.
    EXPECT_EQ(int64_t(p->time), c.displayRecord ? int64_t(m) * 10 : headerTime[m]) << "picture " << m;
    EXPECT_EQ(int(p->tag), int(uint8_t(m))) << "the header of its own sample";
    // Just the first sample was a key frame, so the frame type must follow the picture too. In the
    // reordered case the key picture 0 comes out while sample 3 is being given.
    EXPECT_EQ(p->desc.videoRaw.frameType == kKeyFrame, m == c.markers.front()) << "picture " << m;
    int64_t shown = 0;
    EXPECT_EQ(GetDisplayTime(p, shown), c.displayRecord) << "its own sample's extension block";
    if (c.displayRecord) { EXPECT_EQ(shown, int64_t(m) * 10); }
    ledger.Release(p);
  }
  EXPECT_EQ(markers, c.pictures);
  if (!c.reportsIdentity) { EXPECT_EQ(Script(S::kVideoA).decodePictures.load(), 0) << "first-generation decoder"; }
  EXPECT_EQ(Script(S::kVideoA).heldPictures.load(), 0) << "nothing left in the decoder";
  // After a drain, of either generation, the decoder starts again from a
  // key frame.
  EXPECT_EQ(DecodeVideo(Dependent(90)), kErrDecoderWaitKey);
}

INSTANTIATE_TEST_SUITE_P(
    CodecMgr, PictureIdentity,
    ::testing::Values(
        IdentityCase{"FirstGenerationStampsEachPictureWithItsInput", false, 0, false, {0, 3, 1, 2}, {0, 3, 1, 2}, 1},
        IdentityCase{"NoDelay", true, 0, false, {0, 1, 2}, {0, 1, 2}, 1},
        IdentityCase{"ReorderedByOneComesOutInDisplayOrder", true, 1, true, {0, 3, 1, 2}, {0, 1, 2, 3}, 2},
        IdentityCase{"WithoutDisplayRecordEachTakesItsOwnSamplesTime", true, 1, false, {0, 3, 1, 2}, {0, 1, 2, 3}, 2},
        IdentityCase{"HeldThreeDeepAllComeOutOfTheDrain", true, 3, true, {0, 2, 1}, {0, 1, 2}, 4},
        IdentityCase{"DeeperThanTheStream", true, 8, true, {0, 4, 2, 1, 3}, {0, 1, 2, 3, 4}, 6}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

// A delay of two holds both samples back, so the discard has something to throw away. The drain
// afterwards finds nothing, a dependent picture is refused, and the new key frame gives
// kErrNoOutput simply because it is held in turn.
TEST_F(CodecMgrTest, DiscardThrowsHeldPicturesAwayAndTheDecoderRestartsAtAKeyFrame) {
  ScriptOneVideoDecoder();
  Script(S::kVideoA).reportsIdentity = 1;
  Script(S::kVideoA).delayDepth = 2;
  EXPECT_EQ(DecodeVideo(Key(1)), kErrNoOutput);
  EXPECT_EQ(DecodeVideo(Dependent(2)), kErrNoOutput);
  EXPECT_EQ(Script(S::kVideoA).heldPictures.load(), 2);
  const uint64_t allocations = ledger.AllocationCount();
  mgr->DiscardVideo();
  EXPECT_EQ(ledger.AllocationCount(), allocations) << "no record is made for a discarded picture";
  EXPECT_EQ(Script(S::kVideoA).heldPictures.load(), 0);
  Stream* out = nullptr;
  EXPECT_EQ(mgr->DrainVideo(out), kErrNoOutput);
  EXPECT_EQ(DecodeVideo(Dependent(3)), kErrDecoderWaitKey);
  EXPECT_EQ(DecodeVideo(Key(4)), kErrNoOutput);
}

TEST_F(CodecMgrTest, AFailedPictureThrowsAwayThePicturesHeldBehindIt) {
  ScriptOneVideoDecoder();
  Script(S::kVideoA).reportsIdentity = 1;
  Script(S::kVideoA).delayDepth = 2;
  Script(S::kVideoA).ResultOnMarker(4, kDecoderFailure);
  std::vector<uint32_t> shown;
  // Notes the marker of each picture that comes out, so that the end of the test can show which
  // pictures the caller got: 1, pushed out by sample 3, and 6, from the drain. 2 and 3 were held
  // when sample 4 failed and must not turn up later.
  auto decode = [&](Stream* s) {
    Stream* out = nullptr;
    const int r = DecodeVideo(s, &out);
    if (out != nullptr) {
      shown.push_back(ScriptedCodecFixture::MarkerOf(*out));
      ledger.Release(out);
    }
    return r;
  };
  EXPECT_EQ(decode(Key(1)), kErrNoOutput);
  EXPECT_EQ(decode(Dependent(2)), kErrNoOutput);
  EXPECT_EQ(decode(Dependent(3)), kOk);
  EXPECT_EQ(decode(Dependent(4)), kDecoderFailure);
  EXPECT_EQ(Script(S::kVideoA).heldPictures.load(), 0) << "2 and 3 may be made from the failed picture";
  EXPECT_EQ(decode(Dependent(5)), kErrDecoderWaitKey);
  EXPECT_EQ(decode(Key(6)), kErrNoOutput);
  Stream* out = nullptr;
  ASSERT_EQ(mgr->DrainVideo(out), kOk);
  shown.push_back(ScriptedCodecFixture::MarkerOf(*out));
  ledger.Release(out);
  EXPECT_EQ(shown, (std::vector<uint32_t>{1, 6}));
}

struct ShareCase {
  unsigned cores;
  int decoders;
  int threads;
};

// The share is the cores divided by the decoders, rounded down, and kept between 1 and
// kMaxThreads: 15 for 2 gives 7, 15 for 16 would give 0 and becomes 1. Zero cores or zero decoders
// must give a usable count and not divide by zero.
TEST(DecoderThreadsShare, CoresAreSharedAmongTheDecodersAtWork) {
  const ShareCase cases[] = {
      {15, 1, 15}, {15, 2, 7}, {15, 16, 1}, {64, 1, DecoderThreads::kMaxThreads}, {4, 3, 1},
      {0, 1, 1},   // the system could not tell its cores
      {8, 0, 8},   // no decoder counted yet: the one asking
  };
  for (const ShareCase& c : cases)
    EXPECT_EQ(DecoderThreads::ShareOf(c.cores, c.decoders), c.threads) << c.cores << " cores, " << c.decoders;
}

TEST_F(CodecMgrTest, EachDecoderDecodesWithFrameThreadsSizedFromTheDecodersAtWork) {
  ScriptOneVideoDecoder();
  Script(S::kVideoA).reportsIdentity = 1;
  Script(S::kVideoA).takesThreads = 1;
  // May be 0 when the system can't tell. The expected values go through ShareOf with the same
  // number, so the test holds on any machine, including that one.
  const unsigned cores = std::thread::hardware_concurrency();
  // The counts are kept outside any manager and so outlive a single test. A decoder left counted
  // by an earlier test would change each share below, so the test stops here instead of failing in
  // a confusing place.
  ASSERT_EQ(DecoderThreads::Count(), 0);
  EXPECT_EQ(DecodeVideo(Key(1)), kOk);
  EXPECT_EQ(Script(S::kVideoA).frameThreads.load(), 1);
  EXPECT_EQ(Script(S::kVideoA).threads.load(), DecoderThreads::ShareOf(cores, 1));

  CodecMgr second;
  second.SetStreamAllocator(&ledger);
  second.SetPluginLoader(loader);
  second.SetOutputFormats({kPixelFormatI420});
  Stream* out = nullptr;
  EXPECT_EQ(second.DecodeVideo(Key(2), out), kOk);
  ledger.Release(out);
  // The script keeps the thread count it was last given, and the second decoder was opened last.
  // The first decoder keeps what it was opened with; opening another does not by itself change it.
  EXPECT_EQ(Script(S::kVideoA).threads.load(), DecoderThreads::ShareOf(cores, 2)) << "the second shares the cores";
  EXPECT_EQ(DecoderThreads::Count(), 2);
  // Released by hand, since the count is checked while both managers still exist. The manager
  // declared last would otherwise leave the count after the check.
  second.ReleaseDecoder();
  mgr->ReleaseDecoder();
  EXPECT_EQ(DecoderThreads::Count(), 0) << "a released decoder leaves the count";
}

// A thread feeding several decoders of one thread each lends one of them its
// borrowing turn: that decoder takes two threads, the others of the thread
// one; the turn goes back when its holder is released, and the next decoder
// made takes it.
TEST_F(CodecMgrTest, OneDecoderOfAThreadFeedingSeveralBorrowsTwoThreads) {
  ScriptOneVideoDecoder();
  Script(S::kVideoA).reportsIdentity = 1;
  Script(S::kVideoA).takesThreads = 1;
  const std::thread::id self = std::this_thread::get_id();
  // A fixed core count makes the result independent of the machine: three streams on four cores
  // have a share of 4 / 3 = 1 each, so a decoder with 2 threads must have the borrowed turn. This
  // setting and the three expected streams outlive the test and are taken back at its end.
  DecoderThreads::SetCores(4);
  DecoderThreads::Expect(self, 3);  // three streams queued for this thread
  ASSERT_EQ(DecoderThreads::Count(), 0);
  // The parameter codec is the manager to open and hides the fixture member of that name. The
  // thread count the script shows afterwards is that of this newest decoder.
  auto open = [&](CodecMgr& codec, uint32_t n) {
    codec.SetStreamAllocator(&ledger);
    codec.SetPluginLoader(loader);
    codec.SetOutputFormats({kPixelFormatI420});
    Stream* out = nullptr;
    EXPECT_EQ(codec.DecodeVideo(Key(n), out), kOk);
    ledger.Release(out);
  };
  EXPECT_EQ(DecodeVideo(Key(1)), kOk);
  EXPECT_EQ(Script(S::kVideoA).threads.load(), 2) << "the first takes the thread's turn";
  CodecMgr second;
  open(second, 2);
  EXPECT_EQ(Script(S::kVideoA).threads.load(), 1) << "the others of the thread decode in turn";
  EXPECT_EQ(mgr->GetDecoderThreads(), 2);
  // Gives the turn back without touching the second decoder: it goes on with the one thread it was
  // opened with, as the check near the end confirms, and the third, opened after this, gets two.
  mgr->ReleaseDecoder();
  CodecMgr third;
  open(third, 3);
  EXPECT_EQ(Script(S::kVideoA).threads.load(), 2) << "the turn given back goes to the next decoder made";
  EXPECT_EQ(second.GetDecoderThreads(), 1);
  second.ReleaseDecoder();
  third.ReleaseDecoder();
  EXPECT_EQ(DecoderThreads::Count(), 0);
  DecoderThreads::Expect(self, -3);
  DecoderThreads::SetCores(0);
}

// ---------------------------------------------------------------- decoder threads as streams come and go

struct PolicyCase {
  // One state of the machine and the share it gives to a decoder on a thread that feeds onThread
  // decoders. perThread has an entry for each feeding thread, so its sum is the decoders and its
  // size the threads that occupy a core.
  const char* name;
  unsigned cores;
  std::vector<int> perThread;  // decoders fed by each media thread
  int onThread;                // decoders on the asking decoder's thread
  int share;
  int unplaced = 0;            // streams queued for a media thread not started yet
};

// The base is cores over decoders, with unplaced streams counted in: one decoder and two unplaced
// streams on 15 cores give 5. Where that comes to 1, a pair on one thread may still get 2 each: 14
// single threads and 2 times 2 make 18, which is the 15 cores and a quarter of them. Eight such
// pairs would come to 32 and get 1.
TEST(DecoderThreadsPolicy, SharesFromTheCoresAndTheDecodersOfEachThread) {
  std::vector<int> fifteen(15, 1);
  fifteen[0] = 2;  // 16 streams on 15 media threads
  const PolicyCase cases[] = {
      {"OneStreamUsesTheMachine", 15, {1}, 1, 15},
      {"OneStreamCappedAtTheMaximum", 64, {1}, 1, DecoderThreads::kMaxThreads},
      {"TwoStreamsOnTwoThreads", 15, {1, 1}, 1, 7},
      {"TwoStreamsOnOneThread", 15, {2}, 2, 7},
      {"SixteenOnOneThreadDoNotBorrow", 15, {16}, 16, 1},
      {"SixteenOnFourThreadsDoNotBorrow", 15, {4, 4, 4, 4}, 4, 1},
      {"SixteenOnEightThreadsDoNotBorrow", 15, std::vector<int>(8, 2), 2, 1},
      {"SixteenOnFifteenThreadsThePairBorrows", 15, fifteen, 2, 2},
      {"SixteenOnFifteenThreadsTheOthersStay", 15, fifteen, 1, 1},
      {"SixteenOnSixteenThreads", 15, std::vector<int>(16, 1), 1, 1},
      {"PairsBorrowFromCoresNoThreadOccupies", 15, {2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, 2},
      {"TooFewSpareCoresToBorrow", 4, {2, 1, 1}, 2, 1},
      {"EnoughCoresForEveryDecoder", 8, {2, 2}, 2, 2},
      {"CoresUnknown", 0, {1}, 1, 1},
      {"NothingCountedYet", 8, {}, 1, 8},
      // The first decoder of 16 streams started together, the others queued
      // for threads that have not started: it does not take the machine.
      {"StreamsQueuedForThreadsNotStartedShareTheCores", 15, {1}, 1, 1, 15},
      {"TwoOfThreeStreamsNotPlacedYet", 15, {1}, 1, 5, 2},
      // 16 streams on 15 threads, one not yet counted where it is fed: it
      // could make a second pair, so the pair does not borrow yet.
      {"AStreamNotPlacedHoldsBorrowingBack", 15, {2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, 1, 1},
  };
  for (const PolicyCase& c : cases)
    EXPECT_EQ(DecoderThreads::ShareOf(c.cores, c.perThread, c.onThread, c.unplaced), c.share) << c.name;
}

// The borrowing turn: one decoder of each thread that feeds several, when
// every decoder of such threads cannot borrow, the cores no feeding thread
// occupies (and a quarter) count one for each such thread, and every stream
// is placed on its thread.
TEST(DecoderThreadsPolicy, EachThreadFeedingSeveralLendsOneDecoderATurnWhenTheCoresAllowIt) {
  // The same 16 streams on 15 threads as in the test above. There the pair already gets two
  // threads for both of its decoders, so here there is no turn to lend.
  std::vector<int> fifteen(15, 1);
  fifteen[0] = 2;  // 16 streams on 15 media threads
  const struct {
    const char* name;
    unsigned cores;
    std::vector<int> perThread;
    int onThread;
    int unplaced;
    bool lends;
  } cases[] = {
      {"SixteenOnEightThreads", 15, std::vector<int>(8, 2), 2, 0, true},
      {"SixteenOnFourThreads", 15, {4, 4, 4, 4}, 4, 0, true},
      {"SixteenOnOneThread", 15, {16}, 16, 0, true},
      {"AThreadFeedingOneHasNoTurnToLend", 15, fifteen, 1, 0, false},
      {"ThePairOfFifteenThreadsBorrowsWhole", 15, fifteen, 2, 0, false},
      {"TwoStreamsOnOneThreadShareTheMachine", 15, {2}, 2, 0, false},
      {"MoreSharedThreadsThanSpareCores", 15, std::vector<int>(15, 2), 2, 0, false},
      {"AStreamNotPlacedHoldsTheTurnBack", 15, std::vector<int>(8, 2), 2, 1, false},
      {"FourCoresAPairBesideTwoThreads", 4, {2, 1, 1}, 2, 0, true},
  };
  // The lending rule steps in where the whole rule does not. On four cores, threads feeding 2, 1
  // and 1 are too many for both decoders of the pair to borrow, but one core is free of a feeding
  // thread and a single turn needs just one.
  for (const auto& c : cases)
    EXPECT_EQ(DecoderThreads::OneBorrows(c.cores, c.perThread, c.onThread, c.unplaced), c.lends) << c.name;
}

// Who holds a thread's turn: the first decoder that can take a thread count
// and asks; a decoder without the option never does. The holder keeps it,
// the others are told one thread; once it is given back, another decoder is
// told two (and takes it when it reopens). Two holders met on one thread (a
// decoder moved in with its own) are each told one until one gives it up.
TEST(DecoderThreadsRegistry, OneDecoderOfAThreadHoldsItsBorrowingTurn) {
  const std::thread::id self = std::this_thread::get_id();
  DecoderThreads::SetCores(4);
  ASSERT_EQ(DecoderThreads::Count(), 0);
  DecoderThreads::Expect(self, 4);
  // without starts as true so that the false found later must have been written by Join. The other
  // two start false for the same reason, since they are expected to become true.
  bool first = false, second = false, without = true;
  EXPECT_EQ(DecoderThreads::Join(true, first), 2);
  EXPECT_TRUE(first);
  EXPECT_EQ(DecoderThreads::Join(true, second), 1);
  EXPECT_FALSE(second);
  EXPECT_EQ(DecoderThreads::Join(false, without), 1);
  EXPECT_FALSE(without) << "a decoder that cannot take a thread count leaves the turn";
  // ShareNow is told whether the asking decoder holds the turn, because the registry counts
  // holders and does not know decoders by name. Join reports this through its second argument, and
  // the owner has to pass the same value on to ShareNow, Move and Leave.
  EXPECT_EQ(DecoderThreads::ShareNow(self, true), 2) << "the holder keeps it";
  EXPECT_EQ(DecoderThreads::ShareNow(self, false), 1);
  DecoderThreads::Leave(self, true);
  // Asking does not take the turn: the decoder is told what it would get, leaves, and joins again
  // to get it. A decoder's thread count is set when it is opened, so the change takes a reopening.
  EXPECT_EQ(DecoderThreads::ShareNow(self, false), 2) << "a free turn goes to the next that asks";
  DecoderThreads::Leave(self, false);
  EXPECT_EQ(DecoderThreads::Join(true, second), 2) << "reopened, it takes the turn";
  EXPECT_TRUE(second);

  std::thread::id elsewhere;
  bool moved = false;
  std::thread other([&] {
    elsewhere = std::this_thread::get_id();
    // Two streams are expected on the other thread because a thread that feeds just one decoder
    // has no turn to lend, and moved would stay false.
    DecoderThreads::Expect(elsewhere, 2);
    DecoderThreads::Join(true, moved);
  });
  // The join comes before elsewhere and moved are read: the other thread writes them without a
  // lock, and its end is what makes the values visible here.
  other.join();
  ASSERT_TRUE(moved) << "the other thread's first decoder holds its own turn";
  // Moves the decoder from the other thread's count to that of the calling thread and brings its
  // turn along. This thread now has two holders, so both are told 1 until one of them leaves.
  DecoderThreads::Move(elsewhere, true);
  EXPECT_EQ(DecoderThreads::ShareNow(self, true), 1) << "two holders on one thread";
  DecoderThreads::Leave(self, true);
  EXPECT_EQ(DecoderThreads::ShareNow(self, true), 2) << "the one left keeps it";

  DecoderThreads::Leave(self, true);
  DecoderThreads::Leave(self, false);
  EXPECT_EQ(DecoderThreads::Count(), 0);
  DecoderThreads::Expect(elsewhere, -2);
  DecoderThreads::Expect(self, -4);
  DecoderThreads::SetCores(0);
}

// A decoder made on a thread sees the video streams queued to decode, each
// where it is fed, as well as the decoders open: streams started together
// open with the share they keep, whichever decoder is made first.
TEST(DecoderThreadsRegistry, QueuedStreamsCountWhereTheyAreFedBeforeTheirDecoders) {
  // Streams queued for a thread and decoders open on it overlap and are not added up. With two
  // streams queued here and one decoder joined, the share is 15 / 2 = 7; counting three would give
  // 5.
  const std::thread::id self = std::this_thread::get_id();
  const struct {
    const char* name;
    int queuedHere;
    int unplaced;
    int share;
  } cases[] = {
      {"NothingQueued", 0, 0, 15},
      {"SixteenQueuedOnThisThread", 16, 0, 1},
      {"TwoQueuedOnThisThread", 2, 0, 7},
      {"OneQueuedHereAndFifteenForThreadsNotStarted", 1, 15, 1},
  };
  DecoderThreads::SetCores(15);
  for (const auto& c : cases) {
    ASSERT_EQ(DecoderThreads::Count(), 0) << c.name;
    ASSERT_EQ(DecoderThreads::Expected(), 0) << c.name;
    if (c.queuedHere != 0) DecoderThreads::Expect(self, c.queuedHere);
    // The default thread id is no running thread and stands for a stream whose media thread has
    // not started yet.
    if (c.unplaced != 0) DecoderThreads::Expect(std::thread::id(), c.unplaced);
    bool borrowing = false;
    // Joins as a decoder that can't take a thread count, so the borrowing turn stays out of it and
    // the result is the plain share.
    EXPECT_EQ(DecoderThreads::Join(false, borrowing), c.share) << c.name;
    DecoderThreads::Leave(self, false);
    if (c.queuedHere != 0) DecoderThreads::Expect(self, -c.queuedHere);
    if (c.unplaced != 0) DecoderThreads::Expect(std::thread::id(), -c.unplaced);
  }
  DecoderThreads::SetCores(0);
}

// The handle a queue holds: counted once, under the feeder it names, moved
// with the handle, given up when it goes.
TEST(ExpectedDecoderHandle, CountedOnceUnderItsFeederAndGivenUpWhenItGoes) {
  const std::thread::id self = std::this_thread::get_id();
  DecoderThreads::SetCores(15);
  ASSERT_EQ(DecoderThreads::Expected(), 0);
  {
    ExpectedDecoder first;
    first.Claim(std::thread::id());
    // The second claim is ignored together with its feeder, so the stream stays unplaced. The
    // share of 5 below depends on it: one decoder here and two unplaced streams make 15 / 3. Had
    // the claim moved to this thread, it would overlap with the open decoder and the share would
    // be 7.
    first.Claim(self);
    EXPECT_EQ(DecoderThreads::Expected(), 1) << "a second claim changes nothing";
    ExpectedDecoder second;
    second.Claim(std::thread::id());
    bool borrowing = false;
    ASSERT_EQ(DecoderThreads::Join(false, borrowing), 5) << "a decoder here and two streams placed on no thread";
    // Both streams are now on the thread of the open decoder, which counts as one of them, so the
    // share rises from 5 to 15 / 2 = 7.
    first.MoveTo(self);
    second.MoveTo(self);
    EXPECT_EQ(DecoderThreads::ShareNow(self, false), 7) << "the decoder's thread now decodes the two streams";
    ExpectedDecoder moved(std::move(first));
    // Reading first after the move is intended: a handle moved from holds no claim, so its
    // destruction must not give the claim up a second time.
    EXPECT_FALSE(first.Claimed());
    EXPECT_TRUE(moved.Claimed());
    // Two claims meet here: second's own is given up and the one from moved takes its place. One
    // stream is left, so the open decoder is told all 15 cores.
    second = std::move(moved);
    EXPECT_EQ(DecoderThreads::Expected(), 1) << "the claim assigned over is given up";
    EXPECT_EQ(DecoderThreads::ShareNow(self, false), 15);
    // The decoder joined by hand is not covered by the handles, so it has to leave on its own. The
    // closing brace then gives up the last claim.
    DecoderThreads::Leave(self, false);
  }
  EXPECT_EQ(DecoderThreads::Expected(), 0) << "every claim given up with its handle";
  DecoderThreads::SetCores(0);
}

// 16 streams dealt to 1..20 media threads as the client deals them (the
// least loaded first): the decoder threads in use (a thread whose decoders
// have one thread each runs them itself, and its borrowing turn one more
// beside it) stay within the cores and the quarter a borrowing decoder may
// wait away, and no stream is held below the share of one.
TEST(DecoderThreadsPolicy, SixteenStreamsNeverOversubscribeTheMachine) {
  constexpr unsigned kCores = 15;
  for (int threads = 1; threads <= 20; ++threads) {
    std::vector<int> perThread(size_t(threads), 0);
    // Dealing in turn gives the same loads as choosing the least loaded thread: 16 streams on 15
    // threads make one pair and 14 singles. With more than 16 threads some get none, and those are
    // passed over below.
    for (int s = 0; s < 16; ++s) ++perThread[size_t(s % threads)];
    int inUse = 0;
    for (const int n : perThread) {
      if (n == 0) continue;
      const int share = DecoderThreads::ShareOf(kCores, perThread, n);
      EXPECT_GE(share, 1);
      // A thread whose decoders have one thread each decodes one at a time;
      // with its borrowing turn, the borrower's two threads take turns on
      // the samples the thread hands it one at a time, beside it.
      const bool lends = DecoderThreads::OneBorrows(kCores, perThread, n);
      // With 8 threads of two streams the share is 1 and a turn is lent, so each thread counts 2
      // and the sum is 16. With 15 threads the pair counts 2 times 2 and the others 1 each: 18,
      // exactly the bound of 15 + 15 / 4.
      inUse += share == 1 ? (lends ? 2 : 1) : n * share;
    }
    EXPECT_LE(inUse, int(kCores + kCores / 4)) << threads << " media threads";
  }
}

// Going from 15 to 7 is a factor of two and 15 to 8 is not. A zero on either side means that a
// thread count is not known, and then there is nothing to compare and no reopening.
TEST(DecoderThreadsPolicy, ReopenedOnlyForAFactorOfTwo) {
  const struct {
    int opened, now;
    bool reopen;
  } cases[] = {{8, 4, true}, {8, 5, false}, {1, 2, true}, {2, 1, true}, {15, 8, false},
               {15, 7, true}, {1, 1, false}, {0, 3, false}, {3, 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(DecoderThreads::WorthReopening(c.opened, c.now), c.reopen) << c.opened << " -> " << c.now;
}

struct ShapeCase {
  // A run of samples and whether GopShape should call the stream's groups closed after it. A group
  // is closed when no picture that follows its key frame in decoding order is shown before that
  // key frame.
  const char* name;
  // Samples in decoding order: key frame, carries a display time, that time.
  std::vector<std::tuple<bool, bool, int64_t>> samples;
  bool closed;
};

// In the second case a single group, however regular, is not enough. In the third, picture 3
// follows key frame 4 but is shown before it, and the closed group from 7 on does not undo that:
// the stream stays marked open until Reset. A picture without a display time can't be placed, so
// it proves nothing.
TEST(GopShapeTable, ClosedOnlyOnceAWholeLaterGroupShowedIt) {
  const ShapeCase cases[] = {
      {"ClosedGroupAfterTheFirst", {{true, true, 0}, {false, true, 2}, {false, true, 1},
                                    {true, true, 3}, {false, true, 5}, {false, true, 4}}, true},
      {"TheFirstGroupProvesNothing", {{true, true, 0}, {false, true, 2}, {false, true, 1}}, false},
      {"ALeadingPictureMarksTheStreamOpen", {{true, true, 0}, {false, true, 2}, {false, true, 1},
                                             {true, true, 4}, {false, true, 3}, {false, true, 6},
                                             {true, true, 7}, {false, true, 9}, {false, true, 8}}, false},
      {"WithoutDisplayRecordsNothingIsProved", {{true, true, 0}, {false, false, 2}, {false, true, 1},
                                                {true, true, 3}, {false, false, 5}, {false, true, 4}}, false},
      {"KeyFramesAloneProveNothing", {{true, true, 0}, {false, true, 1}, {true, true, 2}, {true, true, 3}}, false},
  };
  for (const ShapeCase& c : cases) {
    GopShape shape;
    for (const auto& [key, has, time] : c.samples) shape.Observe(key, has, time);
    EXPECT_EQ(shape.SeenClosed(), c.closed) << c.name;
    shape.Reset();
    EXPECT_FALSE(shape.SeenClosed()) << c.name;
  }
}

// A decoder opened alone on the machine, then joined by three more on its
// thread: its share falls from 8 to 2, and it is reopened at a key frame
// of its stream once a whole group after the first showed the stream's
// groups closed. The samples carry display times (= marker); the scripted
// decoder holds two pictures back and hands them out by marker.
class DecoderReopen : public CodecMgrTest {
 protected:
  // Eight cores make the numbers plain: 8 threads for a decoder alone, 2 for each of four, a
  // factor that is worth a reopening.
  void SetUp() override {
    CodecMgrTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // lines below would use a control block that may be null.
    if (HasFatalFailure()) return;
    DecoderThreads::SetCores(8);
    ScriptOneVideoDecoder();
    Script(S::kVideoA).reportsIdentity = 1;
    Script(S::kVideoA).delayDepth = 2;
    Script(S::kVideoA).takesThreads = 1;
  }
  void TearDown() override {
    // The other managers must give up their decoders before the base TearDown, which expects no
    // live instance and then deletes the loader they share.
    for (auto& other : others) other->ReleaseDecoder();
    others.clear();
    DecoderThreads::SetCores(0);
    CodecMgrTest::TearDown();
  }

  // The header carries a rising decoding time from 100 on, the extension the display time equal to
  // the marker. Collect compares the picture's time with the marker, so a picture stamped with the
  // decoding time, or with another sample's display time, fails there.
  Stream* Shown(uint32_t marker, bool key) {
    std::vector<uint8_t> shown(8);
    for (int k = 0; k < 8; ++k) shown[size_t(k)] = uint8_t(uint64_t(marker) >> (8 * k));
    return Keep(StreamBuilder().Video().Encoded().FrameType(key ? kKeyFrame : 1).Codec(kTypeX).Size(16, 8)
                    .Time(100 + int64_t(given++)).Extension(kExtensionDisplayTime, shown)
                    .Payload(ScriptedCodecFixture::MarkedPayload(marker)).Build(ledger));
  }
  // Three more decoders on this thread, each given a key frame.
  void OpenOthers() {
    for (int i = 0; i < 3; ++i) {
      auto other = std::make_unique<CodecMgr>();
      other->SetStreamAllocator(&ledger);
      other->SetPluginLoader(loader);
      other->SetOutputFormats({kPixelFormatI420});
      // The scripted delay holds the first picture back, so kErrNoOutput is the success expected
      // here: the decoder is open and counted.
      EXPECT_EQ(Decode(false, Shown(1000 + uint32_t(i), true), nullptr, other.get()), kErrNoOutput);
      others.push_back(std::move(other));
    }
  }
  // Gives the samples (marker, key) in order, collecting every picture out.
  void Give(const std::vector<std::pair<uint32_t, bool>>& samples) {
    for (const auto& [marker, key] : samples) {
      Stream* picture = nullptr;
      const int result = DecodeVideo(Shown(marker, key), &picture);
      EXPECT_TRUE(result == kOk || result == kErrNoOutput) << "marker " << marker << ": " << result;
      if (picture != nullptr) Collect(picture);
    }
  }
  // Takes out what the manager still has, whether it sits in the present decoder or was saved from
  // an earlier one. It ends at kErrNoOutput; any other failure is reported and also ends the loop.
  void DrainToTheEnd() {
    for (;;) {
      Stream* picture = nullptr;
      const int result = mgr->DrainVideo(picture);
      if (result != kOk) {
        EXPECT_EQ(result, kErrNoOutput);
        return;
      }
      Collect(picture);
    }
  }
  void Collect(Stream* picture) {
    const uint32_t marker = ScriptedCodecFixture::MarkerOf(*picture);
    out.push_back(marker);
    EXPECT_EQ(int64_t(picture->time), int64_t(marker)) << "stamped with its own sample";
    ledger.Release(picture);
  }
  static std::vector<uint32_t> Upto(uint32_t last) {
    std::vector<uint32_t> v;
    for (uint32_t m = 1; m <= last; ++m) v.push_back(m);
    return v;
  }

  std::vector<std::unique_ptr<CodecMgr>> others;
  std::vector<uint32_t> out;
  int given = 0;
};

TEST_F(DecoderReopen, AtTheKeyFrameAfterAWholeClosedGroupWithEveryPictureOnce) {
  // With two pictures held back, sample 2 pushes out picture 1, while 2 and 3 stay in the decoder.
  // Later samples push out one picture each, so the decoder always has pictures inside when a key
  // frame comes and a reopening must carry them over.
  Give({{1, true}, {3, false}, {2, false}});
  EXPECT_EQ(Script(S::kVideoA).threads.load(), 8) << "alone on the machine";
  OpenOthers();
  EXPECT_EQ(DecoderThreads::ShareNow(std::this_thread::get_id(), false), 2);
  Give({{4, true}, {6, false}, {5, false}});
  // Four is the first decoder and the three others. Key frame 4 came after the share had fallen,
  // but at that point just the first group had been seen, and that does not show whether the
  // groups are closed.
  EXPECT_EQ(Script(S::kVideoA).created.load(), 4) << "not before a later group was seen whole";
  // The second group, 4 6 5, had no picture shown before its key frame, so key frame 7 can start a
  // new decoder: nothing after it needs what the old one held. The share of 2 against the 8 it was
  // opened with makes it worth doing.
  Give({{7, true}});
  EXPECT_EQ(Script(S::kVideoA).created.load(), 5) << "reopened at the key frame";
  EXPECT_EQ(Script(S::kVideoA).threads.load(), 2) << "with the share of now";
  EXPECT_EQ(Script(S::kVideoA).destroyed.load(), 1) << "the old decoder is gone";
  Give({{9, false}, {8, false}, {10, true}, {12, false}, {11, false}});
  DrainToTheEnd();
  EXPECT_EQ(out, Upto(12)) << "every picture once, in display order";
  EXPECT_EQ(DecoderThreads::Count(), 4);
  mgr->ReleaseDecoder();
  EXPECT_EQ(DecoderThreads::Count(), 3) << "the reopened decoder is counted once";
}

TEST_F(DecoderReopen, HeldPicturesOfTheOldDecoderComeFirstAndAreHeldTimes) {
  // The groups are seen closed while the decoder is still alone. The share falls only afterwards,
  // so the very next key frame is the one where it is reopened.
  Give({{1, true}, {3, false}, {2, false}, {4, true}, {6, false}, {5, false}});
  OpenOthers();
  const std::vector<uint32_t> before = out;
  Give({{7, true}});
  ASSERT_EQ(Script(S::kVideoA).created.load(), 5);
  // The old decoder held 5 and 6: 5 came out with the key frame, 6 waits.
  EXPECT_EQ(out.size(), before.size() + 1);
  int64_t earliest = 0;
  // Picture 6, left over from the old decoder, is shown before key picture 7, which the new
  // decoder holds. The answer must look at both places and give the lower time.
  ASSERT_TRUE(mgr->EarliestHeldTime(earliest));
  EXPECT_EQ(earliest, 6);
  mgr->DiscardVideo();
  EXPECT_FALSE(mgr->EarliestHeldTime(earliest)) << "a discard gives the drained pictures back too";
}

TEST_F(DecoderReopen, NotWhereAPictureAfterAKeyFrameIsShownBeforeIt) {
  Give({{1, true}, {3, false}, {2, false}});
  OpenOthers();
  // Picture 4 follows key frame 5 but is shown before it, so it may be made from pictures of the
  // group before. A decoder started at 5 would not have those, and one such group keeps the
  // decoder for the key frames at 8 and 11 as well.
  Give({{5, true}, {4, false}, {7, false}, {6, false}, {8, true}, {10, false}, {9, false}, {11, true}});
  EXPECT_EQ(Script(S::kVideoA).created.load(), 4) << "an open group: the decoder is kept";
  DrainToTheEnd();
  EXPECT_EQ(out, Upto(11));
}

TEST_F(DecoderReopen, NotForADecoderWithoutTheThreadOption) {
  // Set before the first sample, because the option matters when the decoder is opened. The counts
  // expected afterwards are the four first instances and a thread count of 0, which means none was
  // set.
  Script(S::kVideoA).takesThreads = 0;
  Give({{1, true}, {3, false}, {2, false}});
  OpenOthers();
  Give({{4, true}, {6, false}, {5, false}, {7, true}, {9, false}, {8, false}, {10, true}});
  EXPECT_EQ(Script(S::kVideoA).created.load(), 4);
  EXPECT_EQ(Script(S::kVideoA).threads.load(), 0);
  DrainToTheEnd();
  EXPECT_EQ(out, Upto(10));
}

TEST_F(DecoderReopen, ARecordRefusedForAHeldPicturePutsItOffToTheNextKeyFrame) {
  Give({{1, true}, {3, false}, {2, false}});
  OpenOthers();
  Give({{4, true}, {6, false}, {5, false}});
  // The refused record is the one for a picture drained from the old decoder, before key frame 7
  // is decoded. Give still expects kOk or kErrNoOutput for that sample: the refusal is not passed
  // to the caller, the old decoder takes the key frame, and no picture is lost in the final list.
  ledger.FailNextAllocations(1);
  Give({{7, true}});
  EXPECT_EQ(Script(S::kVideoA).created.load(), 4) << "kept: a held picture had no record";
  Give({{9, false}, {8, false}, {10, true}});
  EXPECT_EQ(Script(S::kVideoA).created.load(), 5) << "reopened at the next key frame";
  Give({{12, false}, {11, false}});
  DrainToTheEnd();
  EXPECT_EQ(out, Upto(12));
}

TEST_F(DecoderReopen, NotInBackwardPlay) {
  Give({{1, true}, {3, false}, {2, false}, {4, true}, {6, false}, {5, false}});
  OpenOthers();
  Stream* key = Shown(7, true);
  // The sample is the one that would otherwise cause the reopening, as in the tests above, with
  // just its direction changed. The old decoder takes it and pushes out picture 5, which is why
  // kOk is expected.
  key->direction = kBackward;
  Stream* picture = nullptr;
  EXPECT_EQ(DecodeVideo(key, &picture), kOk);
  if (picture != nullptr) Collect(picture);
  EXPECT_EQ(Script(S::kVideoA).created.load(), 4);
  DrainToTheEnd();
  EXPECT_EQ(out, Upto(7));
}

// The decoder can take a thread count, but it can't tell which sample a picture belongs to. Frame
// threads give pictures out later than their samples go in, so it is left with its own setting:
// both numbers stay 0.
TEST_F(CodecMgrTest, ADecoderWithoutIdentityKeepsItsOwnThreads) {
  ScriptOneVideoDecoder();
  Script(S::kVideoA).takesThreads = 1;
  EXPECT_EQ(DecodeVideo(Key(1)), kOk);
  EXPECT_EQ(Script(S::kVideoA).frameThreads.load(), 0);
  EXPECT_EQ(Script(S::kVideoA).threads.load(), 0);
}

TEST_F(CodecMgrTest, ADrainWithoutARecordKeepsThePictureHeld) {
  ScriptOneVideoDecoder();
  Script(S::kVideoA).reportsIdentity = 1;
  Script(S::kVideoA).delayDepth = 1;
  EXPECT_EQ(DecodeVideo(Key(1)), kErrNoOutput);
  Stream* out = nullptr;
  ledger.FailNextAllocations(1);
  // The record is refused, yet the picture stays inside the decoder, so the same call succeeds
  // once there is memory again. This differs from a decode, where a refused key frame is lost.
  EXPECT_EQ(mgr->DrainVideo(out), kErrNoMemory);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Script(S::kVideoA).heldPictures.load(), 1);
  ASSERT_EQ(mgr->DrainVideo(out), kOk);
  EXPECT_EQ(ScriptedCodecFixture::MarkerOf(*out), 1u);
  ledger.Release(out);
}

// ---------------------------------------------------------------- malformed samples

struct RecordCase {
  // Records broken in one place each. The header lengths 108 and 110 lie one below and one above
  // the right 109, so a check that just asks for at least or at most the size would let one of
  // them through.
  const char* name;
  bool audio;
  bool null;
  uint8_t headerLength;
  uint8_t encoded;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class MalformedRecord : public CodecMgrTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(MalformedRecord, IsRefusedBeforeAnythingIsMade) {
  const RecordCase& c = GetParam();
  ScriptOneVideoDecoder();
  // Classes for both media are ready to accept, so the zero creations at the end come from the
  // refusal and not from a search that found nothing.
  Script(S::kAudio).Accept(kTypeX);
  StreamBuilder b;
  if (c.audio) b.Audio();
  else b.Video().KeyFrame();
  Stream* input = c.null ? nullptr
                         : Keep(b.Encoded(c.encoded).HeaderLength(c.headerLength).Codec(kTypeX).Size(16, 8)
                                    .Payload(ScriptedCodecFixture::MarkedPayload(1)).Build(ledger));
  EXPECT_EQ(Decode(c.audio, input), kErrInvalidArg);
  EXPECT_TRUE(ledger.AllocationSizes().empty());
  EXPECT_EQ(Created(), 0);
}

INSTANTIATE_TEST_SUITE_P(CodecMgr, MalformedRecord,
                         ::testing::Values(RecordCase{"VideoNull", false, true, 109, 1},
                                           RecordCase{"VideoHeader108", false, false, 108, 1},
                                           RecordCase{"VideoNotEncoded", false, false, 109, 0},
                                           RecordCase{"AudioNull", true, true, 109, 1},
                                           RecordCase{"AudioHeader110", true, false, 110, 1},
                                           RecordCase{"FirstAudioSampleNotEncoded", true, false, 109, 0}),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

struct GeometryCase {
  // Picture size and prefix lengths as the host sends them, for a payload of 32 bytes. For an
  // accepted sample, inputLength and inputOffset tell which part of the payload the decoder should
  // be given.
  const char* name;
  int32_t width, height;
  int32_t prefixes[4];
  uint32_t format;
  int expected;
  uint32_t inputLength = 0;  // for accepted samples: what the decoder is given
  uint32_t inputOffset = 0;
};
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class Geometry : public CodecMgrTest, public ::testing::WithParamInterface<GeometryCase> {};

// The host's sizes must describe a picture and a decoder input inside the
// payload; a key frame refused for them is lost, so the pictures after it
// wait for the next one.
TEST_P(Geometry, DecoderInputStaysInsideThePayload) {
  const GeometryCase& c = GetParam();
  constexpr uint32_t kPayload = 32;
  Script(S::kVideoA).Accept(kTypeX);
  Script(S::kVideoA).Support(c.format);
  mgr->SetOutputFormats({c.format});
  // A good key frame first: the decoder exists and the wait is cleared. When the dependent picture
  // in the refused cases then gets kErrDecoderWaitKey, the refused key frame must have set the
  // wait again.
  ASSERT_EQ(DecodeVideo(Key(1)), kOk);
  const size_t allocations = ledger.AllocationSizes().size();

  std::vector<uint8_t> payload(kPayload);
  // Each byte holds its own index, so the first four bytes the decoder sees tell where its input
  // began.
  for (uint32_t i = 0; i < kPayload; ++i) payload[i] = uint8_t(i);
  Stream* input = Keep(StreamBuilder().Video().Encoded().KeyFrame().Codec(kTypeX).Size(c.width, c.height)
                           .Prefixes(c.prefixes[0], c.prefixes[1], c.prefixes[2], c.prefixes[3])
                           .Payload(payload).Build(ledger));
  const int decodesBefore = Script(S::kVideoA).decodeFrames.load();
  Stream* out = nullptr;
  EXPECT_EQ(DecodeVideo(input, &out), c.expected);
  if (c.expected == kOk) {
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Script(S::kVideoA).lastInputLength.load(), c.inputLength);
    uint32_t marker = 0;
    // Builds the marker expected for the offset, lowest byte first: offset 10 gives the bytes 0A
    // 0B 0C 0D and so 0x0D0C0B0A. At offset 32 nothing is left of the payload, the loop does not
    // run and the marker is 0.
    for (uint32_t i = 0; i < 4 && c.inputOffset + i < kPayload; ++i) marker |= (c.inputOffset + i) << (8 * i);
    EXPECT_EQ(control->log[control->EventCount() - 1].marker.load(), marker) << "input starts behind the prefixes";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(+out->desc.videoRaw.video.prefixLengths[i], c.prefixes[i]);
    ledger.Release(out);
    EXPECT_EQ(DecodeVideo(Dependent(3)), kOk);
  } else {
    EXPECT_EQ(ledger.AllocationSizes().size(), allocations) << "refused before anything is allocated";
    EXPECT_EQ(Script(S::kVideoA).decodeFrames.load(), decodesBefore);
    EXPECT_EQ(DecodeVideo(Dependent(3)), kErrDecoderWaitKey);
    EXPECT_EQ(DecodeVideo(Key(4)), kOk);
  }
}

// Prefixes 1, 2, 3 and 4 skip 10 of the 32 bytes and leave 22. The refused sums look harmless in
// 32 bits: twice INT32_MAX plus 2 wraps to 0, and INT32_MAX plus 1 turns negative. 40 with -20
// adds up to 20, so the parts must be checked and not just the sum. 46341 squared is 2147488281,
// just above INT32_MAX.
INSTANTIATE_TEST_SUITE_P(
    CodecMgr, Geometry,
    ::testing::Values(
        GeometryCase{"NoPrefixes", 16, 8, {0, 0, 0, 0}, kPixelFormatI420, kOk, 32, 0},
        GeometryCase{"FourPrefixesSkipped", 16, 8, {1, 2, 3, 4}, kPixelFormatI420, kOk, 22, 10},
        GeometryCase{"PrefixesFillThePayload", 16, 8, {8, 8, 8, 8}, kPixelFormatI420, kOk, 0, 32},
        GeometryCase{"NegativePrefix", 16, 8, {4, -2, 0, 0}, kPixelFormatI420, kErrInvalidArg},
        GeometryCase{"NegativePrefixBringsLargeSumBack", 16, 8, {40, -20, 0, 0}, kPixelFormatI420, kErrInvalidArg},
        GeometryCase{"SumPastThePayload", 16, 8, {16, 16, 1, 0}, kPixelFormatI420, kErrInvalidArg},
        GeometryCase{"SumWrapsToZeroIn32Bits", 16, 8, {INT32_MAX, INT32_MAX, 2, 0}, kPixelFormatI420,
                     kErrInvalidArg},
        GeometryCase{"SumWrapsNegativeIn32Bits", 16, 8, {INT32_MAX, 1, 0, 0}, kPixelFormatI420, kErrInvalidArg},
        GeometryCase{"PrefixPastThePayload", 16, 8, {33, 0, 0, 0}, kPixelFormatI420, kErrInvalidArg},
        GeometryCase{"NegativeWidth", -16, 8, {0, 0, 0, 0}, kPixelFormatI420, kErrInvalidArg},
        GeometryCase{"NegativeHeight", 16, -8, {0, 0, 0, 0}, kPixelFormatI420, kErrInvalidArg},
        GeometryCase{"BothNegative", -16, -8, {0, 0, 0, 0}, kPixelFormatI420, kErrInvalidArg},
        GeometryCase{"SizeOverflows", 65536, 65536, {0, 0, 0, 0}, kPixelFormatI420, kErrInvalidArg},
        GeometryCase{"SizeJustPast32Bits", 46341, 46341, {0, 0, 0, 0}, kPixelFormatGray8, kErrInvalidArg}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- audio

struct AudioCase {
  // One sound sample and what comes of it. allocates says whether the ledger handed a record out,
  // which may be true for a failed decode as well: the record is then given back.
  const char* name;
  std::function<void(S::ClassScript&)> script;
  bool endValue;
  bool failAllocation;
  int expected;
  bool allocates;
  uint32_t payloadLength;
  AudioRawDesc desc;
};
void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }

class AudioDecode : public CodecMgrTest, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(AudioDecode, WritesTheSoundTheDecoderReports) {
  const AudioCase& c = GetParam();
  Script(S::kAudio).Accept(kTypeX);
  c.script(Script(S::kAudio));
  if (c.failAllocation) ledger.FailNextAllocations(1);
  const StreamId id = StreamBuilder::MakeId(9, 1);
  StreamBuilder b;
  b.Audio().Encoded().Codec(kTypeX).Id(id).Time(5000).State(7).Payload(ScriptedCodecFixture::MarkedPayload(0x0D0C0B0A, 40));
  if (c.endValue) b.EndValue(kEndValue);
  Stream* input = Keep(b.Build(ledger));

  Stream* out = nullptr;
  EXPECT_EQ(DecodeAudio(input, &out), c.expected);
  // An audio decoder does not tell beforehand how much it will write, so the record has room for
  // the full kAudioCapacity, plus the extension block if the sample has one. The length announced
  // afterwards is what was really written.
  const uint64_t room = uint64_t(kStreamHeaderLength) + CodecMgr::kAudioCapacity +
                        (c.endValue ? kEndValueBlockLength : 0);
  EXPECT_EQ(ledger.AllocationSizes(), c.allocates ? std::vector<uint64_t>{room} : std::vector<uint64_t>{});
  if (c.expected != kOk) return;
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Script(S::kAudio).lastInputLength.load(), 40u) << "the whole payload";
  EXPECT_EQ(Script(S::kAudio).lastCapacity.load(), CodecMgr::kAudioCapacity);
  EXPECT_EQ(Script(S::kAudio).lastOutputLengthIn.load(), CodecMgr::kAudioCapacity);
  EXPECT_EQ(out->headerLength, kStreamHeaderLength);
  EXPECT_EQ(out->type, kStreamAudio);
  EXPECT_EQ(out->encoded, 0);
  EXPECT_EQ(out->direction, kForward);
  EXPECT_EQ(out->state, 7);
  EXPECT_TRUE(out->streamId == id);
  EXPECT_EQ(+out->time, 5000);
  EXPECT_EQ(+out->desc.audioRaw.channels, +c.desc.channels);
  EXPECT_EQ(+out->desc.audioRaw.sampleRate, +c.desc.sampleRate);
  EXPECT_EQ(+out->desc.audioRaw.bitsPerSample, +c.desc.bitsPerSample);
  EXPECT_EQ(+out->payloadLength, c.payloadLength);
  EXPECT_EQ(ScriptedCodecFixture::MarkerOf(*out), 0x0D0C0B0Au);
  EXPECT_EQ(+out->extensionLength, c.endValue ? kEndValueBlockLength : 0u);
  if (c.endValue) { EXPECT_EQ(GetEndValue(out), kEndValue) << "the block lies right behind the announced sound"; }
  EXPECT_LE(out->TotalSize(), room);
  ledger.Release(out);
}

// The fields are channels, sample rate and bits per sample. The scripted description differs from
// the default in the first two, so a decoder's answer that was dropped, or a default that was not
// filled in, shows.
const AudioRawDesc kScriptedDesc = {2, 48000, 16};
const AudioRawDesc kDefaultDesc = {1, 8000, 16};

// The last case fails both ways and expects kErrNoMemory, which fixes the order: the record comes
// before the question whether the decoder is ready. The over-reporting case adds the whole
// capacity to the bytes written, so the length passes the capacity and the decode fails though the
// decoder said it went well.
INSTANTIATE_TEST_SUITE_P(
    CodecMgr, AudioDecode,
    ::testing::Values(
        AudioCase{"DecoderDescribesItsOutput", [](S::ClassScript&) {}, false, false, kOk, true, 64, kScriptedDesc},
        AudioCase{"DefaultDescriptor", [](S::ClassScript& s) { s.fillsDesc = 0; }, false, false, kOk, true, 64,
                  kDefaultDesc},
        AudioCase{"PayloadIsWhatTheDecoderWrote", [](S::ClassScript& s) { s.audioOutputBytes = 1000; }, false, false,
                  kOk, true, 1000, kScriptedDesc},
        AudioCase{"FullCapacity", [](S::ClassScript& s) { s.audioOutputBytes = CodecMgr::kAudioCapacity; }, false,
                  false, kOk, true, CodecMgr::kAudioCapacity, kScriptedDesc},
        AudioCase{"EndValueRightBehindTheSound", [](S::ClassScript& s) { s.audioOutputBytes = 300; }, true, false,
                  kOk, true, 300, kScriptedDesc},
        AudioCase{"OverReportingDecoderHasFailed", [](S::ClassScript& s) { s.lengthDelta = CodecMgr::kAudioCapacity; },
                  true, false, kErrNotAllowed, true, 0, {}},
        AudioCase{"DecoderFailure", [](S::ClassScript& s) { s.ResultOnMarker(0x0D0C0B0A, 7); }, false, false, 7, true,
                  0, {}},
        // The record is asked for before the decoder, and given back when
        // no decoder is ready for it.
        AudioCase{"DecoderNotReady", [](S::ClassScript& s) { s.ready = 0; }, false, false, kErrDecoderWaitKey, true,
                  0, {}},
        AudioCase{"NoRecord", [](S::ClassScript&) {}, false, true, kErrNoMemory, false, 0, {}},
        AudioCase{"NoRecordAndNoReadyDecoder", [](S::ClassScript& s) { s.ready = 0; }, false, true, kErrNoMemory,
                  false, 0, {}}),
    [](const ::testing::TestParamInfo<AudioCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- switches

// A decode of the other medium replaces the held decoder: shut down and
// deleted first, then the search for the new one. The pictures after a
// replaced video decoder wait for a key frame.
TEST_F(CodecMgrTest, DecodeOfTheOtherMediumReplacesTheDecoder) {
  ScriptOneVideoDecoder();
  Script(S::kAudio).Accept(kTypeX);
  ASSERT_EQ(DecodeVideo(Key(1)), kOk);
  ASSERT_EQ(DecodeVideo(Dependent(2)), kOk);

  // The log from here on begins with aS aD: the video decoder is gone before the first candidate
  // for audio is made, so the two decoders do not exist side by side.
  int mark = control->EventCount();
  ASSERT_EQ(DecodeAudio(Audio(3)), kOk);
  EXPECT_EQ(LogText(*control, mark), "aS aD uC uP uE uA uR uO uX");
  Guid type;
  mgr->GetCodecType(type);
  EXPECT_EQ(type, Guid()) << "an audio decoder has no video codec type";

  mark = control->EventCount();
  EXPECT_EQ(DecodeVideo(Dependent(4)), kErrDecoderWaitKey);
  // An empty log also means that the audio decoder is still held after the refused picture. It is
  // replaced when key frame 5 comes, whose log starts from the same mark.
  EXPECT_EQ(LogText(*control, mark), "") << "refused before any decoder is looked for";
  ASSERT_EQ(DecodeVideo(Key(5)), kOk);
  EXPECT_EQ(LogText(*control, mark), "uS uD uC uP uE uS uD aC aP aE aA aF aX")
      << "the audio decoder goes, then a video decoder is chosen";
  ASSERT_EQ(DecodeVideo(Dependent(6)), kOk);
  EXPECT_EQ(DecodedText(*control), "1:K1 1:P2 2:K5 2:P6");
  mgr->GetCodecType(type);
  EXPECT_EQ(type, kTypeX);
}

// A video decoder that replaces an audio one in the middle of a stream gets
// no dependent picture before a key frame, even with the wait cleared.
TEST_F(CodecMgrTest, VideoDecoderMadeForADependentPictureWaits) {
  ScriptOneVideoDecoder();
  Script(S::kAudio).Accept(kTypeX);
  // A second manager without a loader, used because the fixture's own manager already has one. It
  // is destroyed at the end of the test body, before TearDown counts the live instances.
  CodecMgr bare;
  bare.SetStreamAllocator(&ledger);
  bare.SetOutputFormats({kPixelFormatI420});
  ASSERT_EQ(Decode(false, Key(1), nullptr, &bare), kErrNoOutputFormat) << "no loader yet: the wait is cleared";
  bare.SetPluginLoader(loader);
  ASSERT_EQ(Decode(true, Audio(2), nullptr, &bare), kOk);
  // The wait was cleared by key frame 1, so this picture gets past the first check, and the audio
  // decoder is replaced by a video one. That decoder has seen no key frame, so the picture is
  // refused after all and the wait stands again for picture 4.
  EXPECT_EQ(Decode(false, Dependent(3), nullptr, &bare), kErrDecoderWaitKey);
  EXPECT_EQ(Script(S::kAudio).destroyed.load(), Script(S::kAudio).created.load()) << "the audio decoder went";
  EXPECT_EQ(Decode(false, Dependent(4), nullptr, &bare), kErrDecoderWaitKey);
  EXPECT_EQ(Decode(false, Key(5), nullptr, &bare), kOk);
  EXPECT_EQ(Decode(false, Dependent(6), nullptr, &bare), kOk);
  EXPECT_EQ(DecodedText(*control), "1:K5 1:P6");
}

// The owner sees a new codec type and releases the decoder: the next
// decoder is made for the new type and starts at its key frame. Until then
// the held decoder is used whatever the sample's codec type.
TEST_F(CodecMgrTest, CodecTypeChangeThroughReleaseDecoder) {
  ScriptOneVideoDecoder();
  Script(S::kVideoB).Accept(kTypeY);
  Script(S::kVideoB).Support(kPixelFormatI420);
  ASSERT_EQ(DecodeVideo(Key(1)), kOk);
  // The manager does not compare the sample's type with that of the decoder it holds. An owner
  // that wants the change has to read GetCodecType and call ReleaseDecoder itself.
  EXPECT_EQ(DecodeVideo(Dependent(2, kTypeY)), kOk) << "the held decoder is kept without the owner's release";
  Guid type;
  mgr->GetCodecType(type);
  ASSERT_EQ(type, kTypeX);

  const int mark = control->EventCount();
  ASSERT_NE(type, kTypeY);
  mgr->ReleaseDecoder();
  EXPECT_EQ(LogText(*control, mark), "aS aD");
  mgr->GetCodecType(type);
  EXPECT_EQ(type, Guid());
  const int created = Created();
  // Refused because releasing the decoder set the wait again. The creation count shows that the
  // refusal comes before the search, so waiting samples do not cost a round of probing each.
  EXPECT_EQ(DecodeVideo(Dependent(3, kTypeY)), kErrDecoderWaitKey);
  EXPECT_EQ(Created(), created) << "a waiting manager does not search";
  ASSERT_EQ(DecodeVideo(Key(4, kTypeY)), kOk);
  ASSERT_EQ(DecodeVideo(Dependent(5, kTypeY)), kOk);
  mgr->GetCodecType(type);
  EXPECT_EQ(type, kTypeY);
  EXPECT_EQ(Script(S::kVideoB).decodeFrames.load(), 2);
  EXPECT_EQ(DecodedText(*control), "1:K1 1:P2 2:K4 2:P5");
}

TEST_F(CodecMgrTest, DestructionShutsTheDecoderDownAndLeavesTheLoader) {
  ScriptOneVideoDecoder();
  ASSERT_EQ(DecodeVideo(Key(1)), kOk);
  const int mark = control->EventCount();
  mgr.reset();
  EXPECT_EQ(LogText(*control, mark), "aS aD");
  Plugin* again = loader->NewPlugin(S::kVideoAClassId);
  ASSERT_NE(again, nullptr) << "the loader still serves";
  // Shut down by hand before the delete: TearDown counts instances destroyed without a shutdown,
  // and this one belongs to no manager that would do it.
  again->Shutdown();
  delete again;
}

// Without a loader a key frame gets 1801 and clears the wait; audio gets
// 1704. A loader set later gives a decoder that still starts at a key frame.
TEST_F(CodecMgrTest, ManagerWithoutLoader) {
  ScriptOneVideoDecoder();
  Script(S::kAudio).Accept(kTypeX);
  CodecMgr bare;
  bare.SetStreamAllocator(&ledger);
  bare.SetOutputFormats({kPixelFormatI420});
  EXPECT_EQ(Decode(false, Dependent(1), nullptr, &bare), kErrDecoderWaitKey);
  EXPECT_EQ(Decode(false, Key(2), nullptr, &bare), kErrNoOutputFormat);
  EXPECT_EQ(Decode(false, Dependent(3), nullptr, &bare), kErrNoOutputFormat) << "the wait was cleared";
  // An owner checking for a codec change releases a manager without decoder
  // before each sample: that changes nothing.
  bare.ReleaseDecoder();
  EXPECT_EQ(Decode(false, Dependent(4), nullptr, &bare), kErrNoOutputFormat);
  // For sound a missing decoder gives the same code as a decoder that is not ready, and not the
  // missing format code that video gets.
  EXPECT_EQ(Decode(true, Audio(5), nullptr, &bare), kErrDecoderWaitKey);
  EXPECT_EQ(bare.CheckOutputFormat(Key(6), kPixelFormatI420), kErrMissing);
  // Only the audio decode asked for a record (and gave it back, as Decode checks).
  EXPECT_EQ(ledger.AllocationSizes(), std::vector<uint64_t>{uint64_t(kStreamHeaderLength) + CodecMgr::kAudioCapacity});
  EXPECT_EQ(Created(), 0);

  bare.SetPluginLoader(loader);
  // The wait was cleared by key frame 2 long ago, so it is the new decoder itself that has no key
  // frame yet. Picture 7 makes the decoder and is refused; key frame 9 is the first it is given.
  EXPECT_EQ(Decode(false, Dependent(7), nullptr, &bare), kErrDecoderWaitKey) << "a new decoder has no key frame";
  EXPECT_EQ(Decode(false, Dependent(8), nullptr, &bare), kErrDecoderWaitKey);
  EXPECT_EQ(Decode(false, Key(9), nullptr, &bare), kOk);
  EXPECT_EQ(Decode(false, Dependent(10), nullptr, &bare), kOk);
  EXPECT_EQ(DecodedText(*control), "1:K9 1:P10");
}

// ---------------------------------------------------------------- loader

struct LoaderCase {
  // A directory under the test plug-in root and whether CreateCodecLoader should make a loader for
  // it. Where it should not, the answer is a null pointer and not a loader without plug-ins.
  const char* name;
  const char* directory;  // under the test plug-in root; null: the empty string
  bool loads;
};
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

class CodecLoader : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(CodecLoader, LoadsOnlyADirectoryWithCodecPlugins) {
  const LoaderCase& c = GetParam();
  const std::wstring dir = c.directory != nullptr ? S::PluginDirectory(c.directory) : std::wstring();
  PluginLoader* made = CreateCodecLoader(dir);
  if (c.loads) {
    ASSERT_NE(made, nullptr);
    // One plug-in for each scripted class: a module that loaded but offered fewer would otherwise
    // pass here and fail far off in the choice tests.
    EXPECT_EQ(made->GetPluginCount(), size_t(S::kClassCount));
  } else {
    EXPECT_EQ(made, nullptr);
  }
  delete made;
}

// Guards the cases of the table below. If the directory meant to be empty were absent, or the
// false module had not been put there, the loader would still answer null and those cases would
// pass without testing what they name.
TEST(CodecLoaderLayout, BadDirectoriesAreWhatTheyClaim) {
  namespace fs = std::filesystem;
  const fs::path root = TAMREL_TEST_PLUGIN_ROOT;
  ASSERT_TRUE(fs::is_directory(root / "empty"));
  EXPECT_TRUE(fs::is_empty(root / "empty"));
  // The file carries the suffix of a real module, so the loader can't pass over it by name and has
  // to cope with content that does not load.
  const fs::path notAModule = root / "invalid" / ("not_a_module" TAMREL_MODULE_SUFFIX);
  ASSERT_TRUE(fs::is_regular_file(notAModule));
  EXPECT_GT(fs::file_size(notAModule), 0u);
  EXPECT_FALSE(fs::exists(root / "missing"));
}

INSTANTIATE_TEST_SUITE_P(CodecMgr, CodecLoader,
                         ::testing::Values(LoaderCase{"ScriptedModule", "scripted", true},
                                           LoaderCase{"EmptyDirectory", "empty", false},
                                           LoaderCase{"MissingDirectory", "missing", false},
                                           LoaderCase{"FileThatIsNoModule", "invalid", false},
                                           LoaderCase{"NoDirectory", nullptr, false}),
                         [](const ::testing::TestParamInfo<LoaderCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- threads

// Managers of different streams decode at the same time on their own
// threads, sharing one loader and one module; each picture still comes from
// its own sample and every instance is shut down and deleted.
TEST_F(CodecMgrTest, ManagersOnSeveralThreadsShareTheLoader) {
  // The script is complete before the first thread starts; from then on the threads read it
  // together.
  ScriptOneVideoDecoder();
  constexpr int kThreads = 4;
  constexpr uint32_t kFrames = 40;
  std::vector<std::vector<Stream*>> samples(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (uint32_t f = 0; f < kFrames; ++f) {
      // The thread number goes in the upper half of the marker and the frame in the lower: thread
      // 2, frame 5 gives 0x20005. A picture that ended up in another thread's manager is therefore
      // recognised. The samples are all built here because Keep adds to a list that has no lock.
      const uint32_t marker = uint32_t(t) << 16 | f;
      samples[t].push_back(f % 10 == 0 ? Key(marker) : Dependent(marker));
    }
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      CodecMgr own;
      own.SetStreamAllocator(&ledger);
      own.SetPluginLoader(loader);
      own.SetOutputFormats({kPixelFormatI420});
      for (Stream* s : samples[t]) {
        Stream* out = nullptr;
        // The threads count failures in a slot of their own and the main thread reports them after
        // the join. A null output is tested before MarkerOf reads it.
        if (own.DecodeVideo(s, out) != kOk || out == nullptr || ScriptedCodecFixture::MarkerOf(*out) != ScriptedCodecFixture::MarkerOf(*s)) ++failures[t];
        if (out != nullptr) ledger.Release(out);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(Script(S::kVideoA).decodeFrames.load(), int(kThreads * kFrames));
  // One instance per thread: the manager of the fixture is not used here and makes none, and the
  // class accepts at its first try, so no thread creates a second one. The managers went with
  // their threads, so nothing lives at the end.
  EXPECT_EQ(Script(S::kVideoA).created.load(), kThreads);
  EXPECT_EQ(control->liveInstances.load(), 0);
}

}  // namespace
}  // namespace Tamrel
