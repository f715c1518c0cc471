// The public face of the library: Guid and StreamId values, the stream set
// differences every client uses when the wanted streams change, the default
// StreamingControl, the search client factory and the client's lifecycle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Guid.h"
#include "LedgerAllocator.h"
#include "MediaClient.h"
#include "PluginModule.h"
#include "RecordingObserver.h"
#include "ResultCodes.h"
#include "SearchMediaClient.h"
#include "SearchMediaClientImpl.h"
#include "StartLine.h"
#include "StreamBuilder.h"
#include "StreamId.h"
#include "SystemProbe.h"
#include "WaitFor.h"

namespace Tamrel {
namespace {

using Test::LedgerAllocator;
using Test::RecordingObserver;
using Test::StartLine;
using Test::StreamBuilder;
using Test::WaitFor;

// Copies each wide character into one char, which is enough for GUID text: hex digits, dashes and
// braces are all ASCII.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// ----------------------------------------------------------------- Guid

const char* const kCodecTypeText = "{E4069A28-BB6E-4776-AF24-163DC7802B7F}";
// The first three groups of the text are stored least significant byte first and the last two in
// the order they are written: E4069A28 becomes 28 9A 06 E4 and 4776 becomes 76 47, while AF24
// stays AF 24.
const uint8_t kCodecTypeBytes[16] = {0x28, 0x9A, 0x06, 0xE4, 0x6E, 0xBB, 0x76, 0x47,
                                     0xAF, 0x24, 0x16, 0x3D, 0xC7, 0x80, 0x2B, 0x7F};

// Fills the GUID from its first byte on and leaves the rest as the default constructor set it, so
// FromBytes({1}) is a 1 followed by fifteen zeros. The list may hold at most 16 bytes.
Guid FromBytes(std::initializer_list<uint8_t> bytes) {
  Guid g;
  size_t i = 0;
  for (uint8_t b : bytes) g.bytes[i++] = b;
  return g;
}

TEST(Guid, TextFormAndMemoryBytesOfTheCodecPluginType) {
  Guid parsed;
  ASSERT_TRUE(Guid::FromString(kCodecTypeText, &parsed));
  // Compares raw memory as well as using operator==, so the byte layout itself is pinned: a parser
  // and a constant that agreed on a wrong layout would still fail here.
  EXPECT_EQ(std::memcmp(parsed.bytes, kCodecTypeBytes, 16), 0);
  EXPECT_EQ(parsed, kCodecPluginTypeId);
  EXPECT_EQ(Narrow(kCodecPluginTypeId.ToString(0)), kCodecTypeText);
  EXPECT_EQ(Guid::Parse("e4069a28-bb6e-4776-af24-163dc7802b7f"), kCodecPluginTypeId);  // no braces, lower case
}

TEST(Guid, ToStringAndParseRoundTrip) {
  const Guid samples[] = {
      Guid(),
      kCodecPluginTypeId,
      FromBytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      FromBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
  };
  for (const Guid& g : samples) {
    const std::string text = Narrow(g.ToString(0));
    // 38 characters are 32 hex digits, 4 dashes and 2 braces.
    EXPECT_EQ(text.size(), 38u) << text;
    EXPECT_EQ(Guid::Parse(text.c_str()), g) << text;
  }
  EXPECT_EQ(Narrow(Guid().ToString(0)), "{00000000-0000-0000-0000-000000000000}");
  // Sixteen different byte values make any misplaced byte visible: 01 02 03 04 prints as 04030201,
  // 05 06 as 0605 and 07 08 as 0807, while 09 to 10 hex keep their memory order.
  EXPECT_EQ(Narrow(FromBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}).ToString(0)),
            "{04030201-0605-0807-090A-0B0C0D0E0F10}");
}

TEST(Guid, MalformedTextIsRefusedAndLeavesTheTargetAlone) {
  const char* const malformed[] = {
      "",
      "{}",
      "{E4069A28-BB6E-4776-AF24-163DC7802B7}",    // one digit short
      "{E4069A28-BB6E-4776-AF24-163DC7802B7FF}",  // one digit more
      "{E4069A28BB6E-4776-AF24-163DC7802B7F}",    // a dash missing
      "{E4069A28-BB6E-4776-AF24:163DC7802B7F}",   // another separator
      "{G4069A28-BB6E-4776-AF24-163DC7802B7F}",   // not a hex digit
      "{E4069A28-BB6E-4776-AF24-163DC7802B7F",    // opening brace only
      "E4069A28-BB6E-4776-AF24-163DC7802B7F}",    // closing brace only
      " {E4069A28-BB6E-4776-AF24-163DC7802B7F}",  // leading space
      "{E4069A28-BB6E-4776-AF24-163DC7802B7F} ",  // trailing space
      "{{E4069A28-BB6E-4776-AF24-163DC7802B7F}}",
  };
  for (const char* text : malformed) {
    // The target starts as a known non-null value, so a parser that wrote some digits before it
    // met the bad one would be caught. FromString has to leave it whole on failure.
    Guid target = kCodecPluginTypeId;
    EXPECT_FALSE(Guid::FromString(text, &target)) << text;
    EXPECT_EQ(target, kCodecPluginTypeId) << text;
    // Parse has no separate error result: bad text gives the null GUID, the same value that the
    // valid all-zero text gives. A caller that must tell the two apart needs FromString.
    EXPECT_TRUE(Guid::Parse(text).IsNull()) << text;
  }
  Guid target;
  // A null text and a null target are each answered with false, like malformed text.
  EXPECT_FALSE(Guid::FromString(nullptr, &target));
  EXPECT_FALSE(Guid::FromString(kCodecTypeText, nullptr));
}

TEST(Guid, CompareOrdersByTheBytesInMemoryOrder) {
  struct Case {
    Guid a, b;
    int sign;
  } cases[] = {
      {Guid(), Guid(), 0},
      {kCodecPluginTypeId, kCodecPluginTypeId, 0},
      {Guid(), kCodecPluginTypeId, -1},
      {FromBytes({1}), FromBytes({2}), -1},
      {FromBytes({2}), FromBytes({1, 0xFF}), 1},  // the first byte decides
      {FromBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), Guid(), 1},  // so does the last
      {FromBytes({0x80}), FromBytes({0x7F}), 1},  // bytes compare unsigned
  };
  for (const Case& c : cases) {
    // Only the sign of Compare is relied on, not its size: (ab > 0) - (ab < 0) turns 7 into 1, -3
    // into -1 and 0 into 0. The swapped call has to give the opposite sign, which sorting depends
    // on.
    const int ab = c.a.Compare(c.b), ba = c.b.Compare(c.a);
    EXPECT_EQ((ab > 0) - (ab < 0), c.sign) << Narrow(c.a.ToString()) << " vs " << Narrow(c.b.ToString());
    EXPECT_EQ((ba > 0) - (ba < 0), -c.sign);
    EXPECT_EQ(c.a < c.b, c.sign < 0);
    EXPECT_EQ(c.a == c.b, c.sign == 0);
    EXPECT_EQ(c.a != c.b, c.sign != 0);
  }
}

// ------------------------------------------------------------- StreamId

TEST(StreamId, DefaultIsTheAllZeroNullId) {
  const StreamId id;
  // 17 bytes are the 16 of the GUID and one for the number. The size check below rules out
  // padding, so memcmp over the whole object compares nothing but those two fields.
  const uint8_t zero[17] = {};
  static_assert(sizeof(StreamId) == 17);
  EXPECT_EQ(std::memcmp(&id, zero, 17), 0);
  EXPECT_TRUE(id.IsNull());
  // An id counts as null only when both parts are zero; a number alone or a GUID alone already
  // makes it a real id.
  EXPECT_FALSE(StreamId(Guid(), 1).IsNull());
  EXPECT_FALSE(StreamBuilder::MakeId(1, 0).IsNull());
}

TEST(StreamId, OrdersByGuidThenNumber) {
  struct Case {
    const char* name;
    StreamId a, b;
    bool less;  // a < b
    bool equal;
  } cases[] = {
      {"same_guid_0_before_255", StreamBuilder::MakeId(5, 0), StreamBuilder::MakeId(5, 255), true, false},
      {"same_guid_255_after_0", StreamBuilder::MakeId(5, 255), StreamBuilder::MakeId(5, 0), false, false},
      {"lower_guid_first_whatever_number", StreamBuilder::MakeId(4, 255), StreamBuilder::MakeId(5, 0), true, false},
      {"higher_guid_after_whatever_number", StreamBuilder::MakeId(6, 0), StreamBuilder::MakeId(5, 255), false, false},
      {"null_before_any", StreamId(), StreamBuilder::MakeId(0, 1), true, false},
      {"null_before_number_only", StreamId(), StreamId(Guid(), 1), true, false},
      {"equal", StreamBuilder::MakeId(7, 3), StreamBuilder::MakeId(7, 3), false, true},
      {"same_number_other_guid", StreamBuilder::MakeId(7, 3), StreamBuilder::MakeId(8, 3), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.less) << c.name;
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
    // std::set treats two keys as equal when neither is less than the other, so an order that held
    // both ways would corrupt the set. The reverse is therefore checked for each pair marked less.
    if (c.less) { EXPECT_FALSE(c.b < c.a) << c.name; }
  }

  // As the key of a set.
  const std::set<StreamId> ids = {StreamBuilder::MakeId(2, 0), StreamBuilder::MakeId(1, 255), StreamId(),
                                  StreamBuilder::MakeId(1, 0), StreamBuilder::MakeId(2, 0)};
  // Five ids go in but MakeId(2, 0) is there twice, so four come out, sorted with the null id
  // first and number 0 ahead of 255 within the same GUID.
  const std::vector<StreamId> ordered(ids.begin(), ids.end());
  EXPECT_EQ(ordered, (std::vector<StreamId>{StreamId(), StreamBuilder::MakeId(1, 0), StreamBuilder::MakeId(1, 255),
                                            StreamBuilder::MakeId(2, 0)}));
}

// ------------------------------------------------- stop and start streams

// Reaches the protected set operations of MediaClient.
struct StreamSets : SearchMediaClientImpl {
  using MediaClient::GetStartStreams;
  using MediaClient::GetStopStreams;
};

using IdSet = std::set<StreamId>;

// kA, kA1 and kA2 share a GUID and differ only in the number, so they show whether a set operation
// compares the whole id. These constants must stay above kSetCases, because namespace-scope
// objects in one source file are initialized in order of definition and the table copies them.
const StreamId kA = StreamBuilder::MakeId(1, 0);
const StreamId kA1 = StreamBuilder::MakeId(1, 1);
const StreamId kA2 = StreamBuilder::MakeId(1, 2);
const StreamId kB = StreamBuilder::MakeId(2, 0);
const StreamId kC = StreamBuilder::MakeId(3, 0);
const StreamId kD = StreamBuilder::MakeId(4, 0);
// Belongs to no row of the table. It is planted in a separate output set beforehand, so an
// operation that only inserts and does not drop the old contents fails.
const StreamId kJunk = StreamBuilder::MakeId(99, 9);

struct SetCase {
  const char* name;
  IdSet current, next;
  IdSet stop, start;  // current minus next; next minus current
};

// The rows are written out by hand rather than computed, so the expected sets do not depend on the
// code under test. Each row runs once for every Output value.
const SetCase kSetCases[] = {
    {"equal", {kA, kB}, {kA, kB}, {}, {}},
    {"next_empty", {kA, kB}, {}, {kA, kB}, {}},
    {"current_empty", {}, {kA, kB}, {}, {kA, kB}},
    {"both_empty", {}, {}, {}, {}},
    {"overlap", {kA, kB, kC}, {kB, kC, kD}, {kA}, {kD}},
    {"disjoint", {kA}, {kB}, {kA}, {kB}},
    {"next_within_current", {kA, kB, kC}, {kB}, {kA, kC}, {}},
    {"same_source_other_numbers", {kA, kA1}, {kA1, kA2}, {kA}, {kA2}},
};

// Says which object receives the result: a set of its own, or the very set passed as current or as
// next. In the last two cases an operation that cleared its output before reading its inputs would
// lose one of them.
enum class Output { kSeparate, kIsCurrent, kIsNext };

// GoogleTest finds these PrintTo overloads through the argument's namespace and uses them when it
// prints a parameter, so a failure shows the case name instead of a dump of the value.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Output o, std::ostream* os) {
  *os << (o == Output::kSeparate ? "separate" : o == Output::kIsCurrent ? "is_current" : "is_next");
}

class StreamSetTable : public ::testing::TestWithParam<std::tuple<SetCase, Output>> {
 protected:
  using Op = void (*)(const IdSet&, const IdSet&, IdSet&);
  // Runs op with the output placed as the parameter says; returns the output.
  IdSet Run(Op op) {
    const SetCase& c = std::get<0>(GetParam());
    // Works on copies, because the table is const and shared by all runs, and because an input has
    // to be writable when it doubles as the output.
    IdSet current = c.current, next = c.next, separate = {kJunk};
    switch (std::get<1>(GetParam())) {
      case Output::kSeparate:
        op(current, next, separate);
        // An input that is not also the output must come back unchanged; each branch checks the
        // ones this applies to.
        EXPECT_EQ(current, c.current);
        EXPECT_EQ(next, c.next);
        return separate;
      case Output::kIsCurrent:
        op(current, next, current);
        EXPECT_EQ(next, c.next);
        return current;
      case Output::kIsNext:
        op(current, next, next);
        EXPECT_EQ(current, c.current);
        return next;
    }
    // Not reached for the three enumerators, each of which returns inside the switch; it gives the
    // function a value on every path.
    return {};
  }
};

// In the overlap row, current {kA, kB, kC} and next {kB, kC, kD} leave {kA} to stop; the ids in
// both sets are not touched.
TEST_P(StreamSetTable, StopStreamsAreCurrentOnesNotInNext) {
  EXPECT_EQ(Run(&StreamSets::GetStopStreams), std::get<0>(GetParam()).stop);
}

// Takes its arguments in the same order as the stop operation, current first, but subtracts the
// other way: the overlap row gives {kD}.
TEST_P(StreamSetTable, StartStreamsAreNextOnesNotInCurrent) {
  EXPECT_EQ(Run(&StreamSets::GetStartStreams), std::get<0>(GetParam()).start);
}

// Eight rows times three output placements give 24 runs of each of the two tests.
INSTANTIATE_TEST_SUITE_P(Sets, StreamSetTable,
                         ::testing::Combine(::testing::ValuesIn(kSetCases),
                                            ::testing::Values(Output::kSeparate, Output::kIsCurrent, Output::kIsNext)),
                         [](const ::testing::TestParamInfo<std::tuple<SetCase, Output>>& info) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores, so the placement is added as a suffix, as in
                           // overlap_into_next.
                           const Output o = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) +
                                  (o == Output::kSeparate ? "_separate" : o == Output::kIsCurrent ? "_into_current" : "_into_next");
                         });

// ----------------------------------------------------- StreamingControl

TEST(StreamingControl, DefaultPlaysForwardWithNothingWanted) {
  const MediaClient::StreamingControl control;
  EXPECT_EQ(control.direction, 1);
  EXPECT_EQ(control.allVideo, 0);
  EXPECT_EQ(control.allAudio, 0);
  EXPECT_TRUE(control.videoStreams.empty());
  EXPECT_TRUE(control.audioStreams.empty());
  EXPECT_EQ(control.beginTime, 0);
  EXPECT_EQ(control.endTime, 0);
}

// ------------------------------------------------------------ the client

// The threads of this process, for checking that a client leaves none behind.
size_t ProcessThreadCount() { return Test::ProcessThreadCount(); }

// The count before a test makes threads. A sanitizer runtime may start a
// helper thread of its own with the process's second thread, so one thread
// is made and ended first.
size_t BaselineThreadCount() {
  // If a helper thread has come to stay, the count never falls back to this value and the wait
  // simply runs out. That is why its result is ignored and the count is taken anew for the return
  // value.
  const size_t before = ProcessThreadCount();
  std::thread([] {}).join();
  // A thread just joined can stay listed by the system for a moment after
  // the join returns (under load, long enough to be counted): the baseline
  // is taken once it is gone.
  WaitFor([&] { return ProcessThreadCount() <= before; });
  return ProcessThreadCount();
}

TEST(CreateSearchMediaClient, MakesSearchClientsWithDistinctMediaIds) {
  // Both pointers start as null, so the checks after the calls prove that the factory assigned
  // them.
  SearchMediaClient* first = nullptr;
  SearchMediaClient* second = nullptr;
  ASSERT_EQ(CreateSearchMediaClient(first), kOk);
  ASSERT_EQ(CreateSearchMediaClient(second), kOk);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->GetClientType(), 2);
  EXPECT_NE(first->GetMediaId(), 0u);
  EXPECT_NE(second->GetMediaId(), 0u);
  EXPECT_NE(first->GetMediaId(), second->GetMediaId());
  // Asking twice must give the same id: it belongs to the client and is not drawn anew for each
  // call.
  EXPECT_EQ(first->GetMediaId(), first->GetMediaId());
  EXPECT_EQ(first->IsOpen(), 0);
  EXPECT_EQ(first->IsStarted(), 0);
  // The caller owns what the factory made and destroys it through the interface pointer, which
  // relies on a virtual destructor.
  delete first;
  delete second;
}

// A client made by the factory, with a ledger allocator and a recording
// observer that outlive it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SearchMediaClient* made = nullptr;
    ASSERT_EQ(CreateSearchMediaClient(made), kOk);
    // The factory hands out the interface, while the tests also use members of the implementation
    // such as GetThreadCount. The cast gives null if the factory ever makes another class, and the
    // check then stops the test before its body runs.
    client = dynamic_cast<SearchMediaClientImpl*>(made);
    ASSERT_NE(client, nullptr);
  }
  // Runs before the fixture's members are destroyed, so the client is gone while the ledger and
  // the observer it was given still exist.
  void TearDown() override { delete client; }

  // Has to be declared before the observer, which takes its address when constructed.
  LedgerAllocator ledger;
  RecordingObserver observer{&ledger};
  SearchMediaClientImpl* client = nullptr;
};

enum class Op { kSetAllocator, kSetObserver, kOpen, kClose, kStart, kStop, kInitialize, kIsOpen, kIsStarted, kThreads };

// For the setters, kClose and kStop there is no result to compare and value is ignored.
// {kInitialize, 21, kErrInvalidArg} asks for 21 threads and expects a refusal.
struct Step {
  Op op;
  int64_t value;  // the result or answer expected; for kInitialize the count, then the result in `result`
  int result = 0;
};

struct LifecycleCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const LifecycleCase& c, std::ostream* os) { *os << c.name; }

// Open succeeds without an allocator or an observer; it is Start that needs both. Initialize takes
// 1 to 20 threads: a refused count leaves the running threads as they are (20 stay 20 after asking
// for 21), and an accepted one replaces them (20 become 3). Stop and Close both end the threads,
// but only Close makes the client not open.
const LifecycleCase kLifecycleCases[] = {
    {"start_before_open", {{Op::kSetAllocator, 0}, {Op::kSetObserver, 0}, {Op::kStart, kErrNotOpen}, {Op::kIsStarted, 0}}},
    {"open_without_allocator", {{Op::kSetObserver, 0}, {Op::kOpen, kOk}, {Op::kStart, kErrInvalidArg}, {Op::kIsStarted, 0}}},
    {"open_without_observer", {{Op::kSetAllocator, 0}, {Op::kOpen, kOk}, {Op::kStart, kErrInvalidArg}, {Op::kIsStarted, 0}}},
    {"open_and_start",
     {{Op::kSetAllocator, 0}, {Op::kSetObserver, 0}, {Op::kOpen, kOk}, {Op::kIsOpen, 1}, {Op::kStart, kOk}, {Op::kIsStarted, 1}}},
    {"close_then_start",
     {{Op::kSetAllocator, 0},
      {Op::kSetObserver, 0},
      {Op::kOpen, kOk},
      {Op::kStart, kOk},
      {Op::kClose, 0},
      {Op::kIsOpen, 0},
      {Op::kIsStarted, 0},
      {Op::kStart, kErrNotOpen}}},
    {"stop_leaves_it_open",
     {{Op::kSetAllocator, 0},
      {Op::kSetObserver, 0},
      {Op::kOpen, kOk},
      {Op::kStart, kOk},
      {Op::kStop, 0},
      {Op::kIsOpen, 1},
      {Op::kIsStarted, 0},
      {Op::kStart, kOk}}},
    {"initialize_range",
     {{Op::kInitialize, 0, kErrInvalidArg},
      {Op::kThreads, 0},
      {Op::kInitialize, 21, kErrInvalidArg},
      {Op::kThreads, 0},
      {Op::kInitialize, 1, kOk},
      {Op::kThreads, 1},
      {Op::kInitialize, 20, kOk},
      {Op::kThreads, 20},
      {Op::kInitialize, 21, kErrInvalidArg},
      {Op::kThreads, 20},
      {Op::kInitialize, 3, kOk},
      {Op::kThreads, 3}}},
    {"stop_without_threads", {{Op::kStop, 0}, {Op::kIsStarted, 0}, {Op::kIsOpen, 0}, {Op::kThreads, 0}, {Op::kStop, 0}}},
    {"stop_ends_the_media_threads", {{Op::kInitialize, 4, kOk}, {Op::kThreads, 4}, {Op::kStop, 0}, {Op::kThreads, 0}}},
    {"close_twice", {{Op::kClose, 0}, {Op::kOpen, kOk}, {Op::kClose, 0}, {Op::kClose, 0}, {Op::kIsOpen, 0}}},
    {"threads_before_open",
     {{Op::kInitialize, 2, kOk},
      {Op::kThreads, 2},
      {Op::kSetAllocator, 0},
      {Op::kSetObserver, 0},
      {Op::kOpen, kOk},
      {Op::kStart, kOk},
      {Op::kClose, 0},
      {Op::kThreads, 0}}},
};

class LifecycleTable : public ClientTest, public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(LifecycleTable, EachStepGivesItsResult) {
  const std::vector<Step>& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // The step number is added to any failure below, since the same operation can occur several
    // times in one case.
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Op::kSetAllocator: client->SetStreamAllocator(&ledger); break;
      case Op::kSetObserver: client->SetObserver(&observer); break;
      case Op::kOpen: EXPECT_EQ(client->Open(), s.value); break;
      case Op::kClose: client->Close(); break;
      case Op::kStart: EXPECT_EQ(client->Start(), s.value); break;
      case Op::kStop: client->Stop(); break;
      case Op::kInitialize: EXPECT_EQ(client->Initialize(uint64_t(s.value)), s.result); break;
      case Op::kIsOpen: EXPECT_EQ(client->IsOpen(), s.value); break;
      case Op::kIsStarted: EXPECT_EQ(client->IsStarted(), s.value); break;
      case Op::kThreads: EXPECT_EQ(client->GetThreadCount(), uint64_t(s.value)); break;
    }
  }
  // No case pushes a sample, so opening, starting, stopping and closing must not produce observer
  // events by themselves.
  EXPECT_TRUE(observer.Events().empty());
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, LifecycleTable, ::testing::ValuesIn(kLifecycleCases),
                         [](const ::testing::TestParamInfo<LifecycleCase>& info) { return info.param.name; });

TEST_F(ClientTest, StreamingControlIsKeptUntilStop) {
  MediaClient::StreamingControl wanted;
  wanted.direction = kBackward;
  wanted.allAudio = 1;
  wanted.videoStreams = {kA, kB};
  wanted.audioStreams = {kC};
  wanted.beginTime = 5000;
  // An end before the begin is kept as given: the control is stored and returned without being
  // adjusted, and that works on a client that was never opened.
  wanted.endTime = -20;
  EXPECT_EQ(client->SetStreamingControl(wanted), kOk);
  MediaClient::StreamingControl got;
  client->GetStreamingControl(got);
  EXPECT_EQ(got.direction, kBackward);
  EXPECT_EQ(got.allAudio, 1);
  EXPECT_EQ(got.videoStreams, wanted.videoStreams);
  EXPECT_EQ(got.audioStreams, wanted.audioStreams);
  EXPECT_EQ(got.beginTime, 5000);
  EXPECT_EQ(got.endTime, -20);

  // Stop puts the control back to its defaults even though the client was never started. got still
  // holds the old values here, so the next call must also empty its two stream sets.
  client->Stop();
  client->GetStreamingControl(got);
  EXPECT_EQ(got.direction, kForward);
  EXPECT_EQ(got.allAudio, 0);
  EXPECT_TRUE(got.videoStreams.empty());
  EXPECT_TRUE(got.audioStreams.empty());
  EXPECT_EQ(got.beginTime, 0);
}

TEST_F(ClientTest, PushStreamRefusesNullAndSamplesWhileNotStarted) {
  // The null check comes before the state check: the client is not started either, yet the answer
  // is kErrInvalidArg and not kErrNotStarted.
  EXPECT_EQ(client->PushStream(nullptr), kErrInvalidArg);
  // Built from the ledger, so the test can tell at the end whether the client released it. The
  // same sample is offered in each state, which works only because every refusal leaves it with
  // the caller.
  Stream* sample = StreamBuilder().Video().Encoded().KeyFrame().Id(kA).Time(40).PayloadSize(8).Build(ledger);
  EXPECT_EQ(client->PushStream(sample), kErrNotStarted);  // created, not open
  client->SetStreamAllocator(&ledger);
  client->SetObserver(&observer);
  client->Open();
  EXPECT_EQ(client->PushStream(sample), kErrNotStarted);  // open, not started
  ASSERT_EQ(client->Start(), kOk);
  EXPECT_EQ(client->PushStream(nullptr), kErrInvalidArg);
  client->Stop();
  EXPECT_EQ(client->PushStream(sample), kErrNotStarted);  // stopped
  // A refused sample stays the caller's: the client gave nothing back.
  EXPECT_TRUE(ledger.IsOutstanding(sample));
  EXPECT_EQ(ledger.ReleaseCount(), 0u);
  ledger.Release(sample);
}

// Destroying a client ends every thread it runs, opened and started or not,
// and does so promptly.
TEST(SearchClientDestruction, EndsAllItsThreadsPromptly) {
  struct Case {
    const char* name;
    uint64_t threads;
    bool open, start;
  } cases[] = {
      {"open_started_20_threads", 20, true, true},
      {"open_started_1_thread", 1, true, true},
      {"initialized_never_opened", 20, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case and before the client exists, so the differences below count only
    // this client's threads.
    const size_t baseline = BaselineThreadCount();
    LedgerAllocator ledger;
    RecordingObserver observer(&ledger);
    SearchMediaClient* client = nullptr;
    ASSERT_EQ(CreateSearchMediaClient(client), kOk);
    client->SetStreamAllocator(&ledger);
    client->SetObserver(&observer);
    ASSERT_EQ(client->Initialize(c.threads), kOk);
    // Two or more media threads come with the presentation thread.
    EXPECT_EQ(ProcessThreadCount(), baseline + c.threads + (c.threads >= 2 ? 1 : 0));
    if (c.open) { ASSERT_EQ(client->Open(), kOk); }
    if (c.start) { ASSERT_EQ(client->Start(), kOk); }
    // Only the destruction is timed. Five seconds is a loose limit that still catches a thread
    // which is not woken to end.
    const auto begin = std::chrono::steady_clock::now();
    delete client;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(WaitFor([&] { return ProcessThreadCount() == baseline; }))
        << ProcessThreadCount() - baseline << " threads left behind";
    EXPECT_EQ(ledger.Outstanding(), 0u);
  }
}

// Stop from one host thread while another is in Initialize: whichever wins,
// the client ends up consistent and every thread it started ends.
TEST(SearchClientConcurrency, StopWhileInitializeRuns) {
  const size_t baseline = BaselineThreadCount();
  LedgerAllocator ledger;
  RecordingObserver observer(&ledger);
  SearchMediaClient* made = nullptr;
  ASSERT_EQ(CreateSearchMediaClient(made), kOk);
  auto* client = dynamic_cast<SearchMediaClientImpl*>(made);
  ASSERT_NE(client, nullptr);
  client->SetStreamAllocator(&ledger);
  client->SetObserver(&observer);
  client->Open();
  // One round may see only one order of the two calls, so the race is repeated on the same client.
  // Each round must therefore leave it without threads for the next.
  for (int round = 0; round < 20; ++round) {
    StartLine go(2);
    // -1 means that no result has been stored yet.
    std::atomic<int> initResult{-1};
    std::thread initializer([&] {
      EXPECT_TRUE(go.Arrive());
      initResult.store(client->Initialize(20));
    });
    std::thread stopper([&] {
      EXPECT_TRUE(go.Arrive());
      client->Stop();
    });
    // Both threads are joined before the client is looked at, so no other host thread is changing
    // it while the checks run.
    initializer.join();
    stopper.join();
    EXPECT_EQ(initResult.load(), kOk);
    const uint64_t count = client->GetThreadCount();
    // Twenty threads remain if Stop took effect first, none if it came after Initialize. A count
    // in between would mean that Stop had cut into a half-finished start.
    EXPECT_TRUE(count == 0 || count == 20) << "round " << round << ": " << count << " threads";
    EXPECT_EQ(client->IsStarted(), 0);
    // Ends the threads left when Initialize came last; when there are none it is a harmless
    // repeat. The thread count must then be back at the baseline taken before the first round.
    client->Stop();
    EXPECT_EQ(client->GetThreadCount(), 0u);
    EXPECT_TRUE(WaitFor([&] { return ProcessThreadCount() == baseline; }))
        << "round " << round << ": " << ProcessThreadCount() - baseline << " threads left behind";
  }
  // Open was called once before the loop, and forty calls of Stop since then must not have closed
  // the client.
  EXPECT_EQ(client->IsOpen(), 1);
  delete client;
  EXPECT_TRUE(WaitFor([&] { return ProcessThreadCount() == baseline; }));
}

}  // namespace
}  // namespace Tamrel
