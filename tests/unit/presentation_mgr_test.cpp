// PresentationMgr: presentation order in both directions with every tie-break,
// the parked top across Top/Push/Pop, the matching rules of Find, Contains,
// Remove and RemoveAll, end-of-stream entries, outputs left alone when there
// is nothing to give, and the random order.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "PresentationEntry.h"
#include "PresentationMgr.h"
#include "StreamId.h"

namespace Tamrel {

// Field-wise equality, which gtest's EXPECT_EQ needs for single entries and for whole vectors of
// them. It stands in Tamrel, outside the unnamed namespace, so that argument-dependent lookup
// finds it from inside std::vector's own comparison.
bool operator==(const PresentationEntry& a, const PresentationEntry& b) {
  return a.stream == b.stream && a.kind == b.kind && a.time == b.time;
}

void PrintTo(const PresentationEntry& e, std::ostream* os) {
  std::string g;
  // Bytes print in decimal with a dot after each, so a guid starting with 0x10 begins "16.0.". The
  // casts to int below keep the 8-bit number and kind from being streamed as characters.
  for (uint8_t b : e.stream.guid.bytes) g += std::to_string(b) + ".";
  *os << "{" << g << "#" << int(e.stream.number) << " kind " << int(e.kind) << " t " << e.time << "}";
}

namespace {

constexpr uint8_t kForward = 1;
constexpr uint8_t kBackward = 2;

// A guid whose first and last bytes are given, the rest zero: the first byte
// weighs most under the byte-wise compare.
Guid MakeGuid(uint8_t first, uint8_t last = 0) {
  // Just bytes 0 and 15 are written here; the zeros between them come from Guid's default
  // constructor.
  Guid g;
  g.bytes[0] = first;
  g.bytes[15] = last;
  return g;
}

// The last guid byte comes after the stream number in the parameter list: Id(0x10, 2) differs from
// A in its number, Id(0x10, 1, 1) in its guid.
StreamId Id(uint8_t first, uint8_t number, uint8_t last = 0) { return StreamId(MakeGuid(first, last), number); }

PresentationEntry E(const StreamId& s, uint8_t kind, int64_t time) { return PresentationEntry{s, kind, time}; }

// ASSERT needs a function returning void, and a failed one leaves PushAll alone, not the calling
// test. Callers that depend on all entries being queued check GetCount or the drained result
// afterwards.
void PushAll(PresentationMgr& m, const std::vector<PresentationEntry>& entries) {
  for (const PresentationEntry& e : entries) {
    const char kind = static_cast<char>(e.kind);
    ASSERT_EQ(m.Push(e.stream, kind, e.time), 1);
  }
}

// Pops everything, checking that Top always announces what Pop then gives.
std::vector<PresentationEntry> Drain(PresentationMgr& m) {
  std::vector<PresentationEntry> out;
  // The loop ends because a successful Pop lowers GetCount by one. The checks inside are EXPECT,
  // not ASSERT, since a function that returns a value cannot use ASSERT.
  while (m.GetCount() > 0) {
    PresentationEntry top, popped;
    char topKind = 0, poppedKind = 0;
    // Calling Top first means that each Pop here meets a parked top, so a drain exercises that
    // path and not Pop on its own.
    EXPECT_EQ(m.Top(top.stream, topKind, top.time), 1);
    EXPECT_EQ(m.Pop(popped.stream, poppedKind, popped.time), 1);
    top.kind = static_cast<uint8_t>(topKind);
    popped.kind = static_cast<uint8_t>(poppedKind);
    EXPECT_EQ(top, popped);
    out.push_back(popped);
  }
  return out;
}

// The first guid bytes rise, so at equal times A comes before B and B before C going forward.
// These objects must stay above kForwardOrders, which copies them while the file's globals are
// initialised in order of definition.
const StreamId A = Id(0x10, 1);
const StreamId B = Id(0x20, 1);
const StreamId C = Id(0x30, 1);

// ---------------------------------------------------------------------------
// Order: each row lists the entries in their expected order; the manager gets
// them in several push orders and must always give them back in that order.

struct OrderCase {
  // Becomes part of the gtest case name, so it may hold just letters, digits and underscores and
  // must be unique among the rows.
  const char* name;
  uint8_t direction;
  std::vector<PresentationEntry> expected;
};

// For n entries this gives n + 2 orders: as listed, reversed, n - 1 rotations and one
// interleaving. Three entries make five orders; with two entries the reversal, the rotation and
// the interleaving coincide, which does no harm.
std::vector<std::vector<PresentationEntry>> PushOrders(const std::vector<PresentationEntry>& expected) {
  std::vector<std::vector<PresentationEntry>> orders;
  orders.push_back(expected);
  orders.emplace_back(expected.rbegin(), expected.rend());
  // Starts at 1 because a shift of 0 is the listed order, already added. For entries 0 1 2, shift
  // 1 gives 1 2 0 and shift 2 gives 2 0 1.
  for (size_t shift = 1; shift < expected.size(); ++shift) {
    std::vector<PresentationEntry> rotated = expected;
    std::rotate(rotated.begin(), rotated.begin() + long(shift), rotated.end());
    orders.push_back(rotated);
  }
  // An interleaving: odd places first, then even places.
  std::vector<PresentationEntry> interleaved;
  // Five entries come out as places 1, 3, 0, 2, 4.
  for (size_t i = 1; i < expected.size(); i += 2) interleaved.push_back(expected[i]);
  for (size_t i = 0; i < expected.size(); i += 2) interleaved.push_back(expected[i]);
  orders.push_back(interleaved);
  return orders;
}

// Takes its argument by value, so the caller's vector keeps its order.
std::vector<PresentationEntry> Reversed(std::vector<PresentationEntry> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// Forward rows; each is also checked backward, where the order is the exact
// reverse.
const std::vector<OrderCase> kForwardOrders = {
    {"TimeThenStreamThenAudioLast", kForward, {E(B, 2, 50), E(A, 1, 100), E(A, 2, 100)}},
    {"TimeOutweighsStreamAndKind", kForward, {E(C, 2, -5), E(B, 1, 0), E(A, 1, 7), E(A, 3, 8)}},
    {"GuidBeforeNumber", kForward, {E(Id(0x01, 0xFF), 1, 10), E(Id(0x02, 0x00), 1, 10)}},
    {"GuidComparedInMemoryOrder", kForward, {E(Id(0x01, 9, 0xFF), 1, 10), E(Id(0x02, 0, 0x00), 1, 10)}},
    {"GuidBytesUnsigned", kForward, {E(Id(0x7F, 1), 1, 10), E(Id(0x80, 1), 1, 10)}},
    {"EqualGuidSmallerNumberFirst", kForward, {E(Id(0x10, 3), 3, 10), E(Id(0x10, 4), 3, 10)}},
    {"NumberUnsigned", kForward, {E(Id(0x10, 0x7F), 1, 10), E(Id(0x10, 0x80), 1, 10)}},
    {"AudioAfterVideoAndData", kForward, {E(A, 1, 10), E(A, 2, 10)}},
    {"AudioAfterData", kForward, {E(A, 3, 10), E(A, 2, 10)}},
    {"StreamOutweighsKind", kForward, {E(A, 2, 10), E(B, 1, 10)}},
    {"EndOfStreamLast",
     kForward,
     {E(C, 1, INT64_MIN), E(B, 1, -1), E(A, 1, INT64_MAX - 1), E(A, 1, INT64_MAX), E(B, 2, INT64_MAX)}},
    {"ManyStreams",
     kForward,
     {E(A, 1, 0), E(B, 1, 0), E(B, 2, 0), E(C, 3, 0), E(C, 2, 0), E(A, 1, 40), E(A, 2, 40), E(C, 1, 40),
      E(B, 3, 80), E(C, 1, 120), E(C, 2, 120), E(A, 3, 160), E(B, 1, INT64_MAX)}},
};

// Turns each forward row into two cases. The backward one keeps the name, and the suffix added at
// instantiation keeps the two test names apart.
std::vector<OrderCase> AllOrders() {
  std::vector<OrderCase> all;
  for (const OrderCase& c : kForwardOrders) {
    all.push_back(c);
    // The exact reverse is right because the entries of a row differ in time, stream or audio
    // against non-audio, so no two of them tie.
    all.push_back(OrderCase{c.name, kBackward, Reversed(c.expected)});
  }
  return all;
}

// Makes gtest show the row's name in its output in place of a raw dump of the object's bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class PresentationOrderTable : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PresentationOrderTable, GivesEntriesInOrderWhateverThePushOrder) {
  const OrderCase& c = GetParam();
  // A fresh manager for each push order keeps one run's heap from influencing the next.
  for (const auto& pushed : PushOrders(c.expected)) {
    PresentationMgr m;
    // The direction is set before the pushes because it decides how they are compared; changing it
    // on a filled queue takes a Rebuild, as a later test does.
    m.SetOrder(c.direction, 0);
    PushAll(m, pushed);
    // Catches a PushAll that stopped at a failed push, before the drained order is compared.
    ASSERT_EQ(m.GetCount(), pushed.size());
    EXPECT_EQ(Drain(m), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, PresentationOrderTable, ::testing::ValuesIn(AllOrders()),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                           return std::string(info.param.name) +
                                  (info.param.direction == kForward ? "_Forward" : "_Backward");
                         });

// SetOrder is not called here, so the drained order shows what the constructor alone sets up:
// forward and not random.
TEST(PresentationMgr, ConstructsForwardAndEmpty) {
  PresentationMgr m;
  EXPECT_EQ(m.GetDirection(), kForward);
  EXPECT_EQ(m.GetCount(), 0u);
  PushAll(m, {E(A, 1, 30), E(A, 1, 10), E(A, 1, 20)});
  EXPECT_EQ(Drain(m), (std::vector<PresentationEntry>{E(A, 1, 10), E(A, 1, 20), E(A, 1, 30)}));
}

TEST(PresentationMgr, SetOrderTakesEffectOnQueuedEntriesThroughRebuild) {
  PresentationMgr m;
  PushAll(m, {E(A, 1, 20), E(B, 1, 10), E(C, 1, 30)});
  // The three entries were queued under forward order, with B at 10 first. Backward wants C at 30
  // first, so the array has to be put in order again by the Rebuild below before anything is
  // taken.
  m.SetOrder(kBackward, 0);
  EXPECT_EQ(m.GetDirection(), kBackward);
  m.Rebuild();
  EXPECT_EQ(Drain(m), (std::vector<PresentationEntry>{E(C, 1, 30), E(A, 1, 20), E(B, 1, 10)}));
}

// ---------------------------------------------------------------------------
// Top, Push and Pop together.

TEST(PresentationMgr, TopRepeatsWithoutTakingTheEntry) {
  PresentationMgr m;
  PushAll(m, {E(A, 1, 20), E(B, 1, 10), E(C, 1, 30)});
  // The first Top parks the entry; the second and third read it while it is already parked and
  // must report the same one with the count still at 3.
  for (int i = 0; i < 3; ++i) {
    StreamId s;
    char kind = 0;
    int64_t t = 0;
    ASSERT_EQ(m.Top(s, kind, t), 1);
    EXPECT_EQ(E(s, uint8_t(kind), t), E(B, 1, 10));
    EXPECT_EQ(m.GetCount(), 3u);
  }
}

// One row of the parked-top test: "before" must not be empty, because Top has to succeed, and
// "expected" is the drained order of both push lists together.
struct InterplayCase {
  const char* name;
  uint8_t direction;
  std::vector<PresentationEntry> before;  // pushed, then Top
  std::vector<PresentationEntry> after;   // pushed while the top is parked
  std::vector<PresentationEntry> expected;
};

void PrintTo(const InterplayCase& c, std::ostream* os) { *os << c.name; }

class PresentationInterplayTable : public ::testing::TestWithParam<InterplayCase> {};

TEST_P(PresentationInterplayTable, PushAfterTopLetsTheParkedEntryCompeteAgain) {
  const InterplayCase& c = GetParam();
  PresentationMgr m;
  m.SetOrder(c.direction, 0);
  PushAll(m, c.before);
  StreamId s;
  char kind = 0;
  int64_t t = 0;
  // The entry Top reports is not compared here. The next Push puts it back into competition: with
  // 100 parked, a push of 50 must come out first going forward, while a push of 150 must wait.
  ASSERT_EQ(m.Top(s, kind, t), 1);
  PushAll(m, c.after);
  EXPECT_EQ(Drain(m), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Interplay, PresentationInterplayTable,
    ::testing::ValuesIn(std::vector<InterplayCase>{
        {"EarlierPushBeatsParkedTop", kForward, {E(A, 1, 100)}, {E(B, 1, 50)}, {E(B, 1, 50), E(A, 1, 100)}},
        {"LaterPushWaitsBehindParkedTop", kForward, {E(A, 1, 100)}, {E(B, 1, 150)}, {E(A, 1, 100), E(B, 1, 150)}},
        {"SeveralPushesIntoAParkedHeap",
         kForward,
         {E(A, 1, 40), E(B, 1, 10), E(C, 1, 30), E(A, 2, 20)},
         {E(C, 2, 5), E(B, 2, 35), E(Id(0x40, 1), 1, 25)},
         {E(C, 2, 5), E(B, 1, 10), E(A, 2, 20), E(Id(0x40, 1), 1, 25), E(C, 1, 30), E(B, 2, 35), E(A, 1, 40)}},
        {"BackwardLaterPushBeatsParkedTop",
         kBackward,
         {E(A, 1, 100), E(B, 1, 60)},
         {E(C, 1, 200), E(C, 2, 80)},
         {E(C, 1, 200), E(A, 1, 100), E(C, 2, 80), E(B, 1, 60)}},
    }),
    [](const ::testing::TestParamInfo<InterplayCase>& info) { return std::string(info.param.name); });

// A long mixed script of Push, Top, Pop, Remove and RemoveAll checked against
// a plain sorted model: parked or not, the manager always gives the entry the
// model puts first.
class ModelOrder {
 public:
  // Any value other than kForward counts as backward.
  explicit ModelOrder(uint8_t direction) : forward(direction == kForward) {}
  bool operator()(const PresentationEntry& a, const PresentationEntry& b) const {
    auto key = [](const PresentationEntry& e) {
      // The tuple compares from left to right: time, the 16 guid bytes as unsigned values, the
      // number, then whether the kind is audio (2). False sorts before true, so audio comes last.
      // Kinds 1 and 3 of the same stream and time compare as equal.
      return std::make_tuple(e.time, std::vector<uint8_t>(e.stream.guid.bytes, e.stream.guid.bytes + 16),
                             e.stream.number, e.kind == 2);
    };
    // Backward swaps the operands. Negating the forward result would instead call equal entries
    // less than each other, which the standard algorithms do not allow.
    return forward ? key(a) < key(b) : key(b) < key(a);
  }

 private:
  bool forward;
};

class PresentationScript : public ::testing::TestWithParam<uint8_t> {};

// The model is an unsorted vector holding the same entries as the manager; the expected next entry
// is found by a linear search with ModelOrder. Top leaves its entry parked for the next step, so
// later operations meet both states.
TEST_P(PresentationScript, MatchesSortedModelThroughMixedOperations) {
  const uint8_t direction = GetParam();
  PresentationMgr m;
  m.SetOrder(direction, 0);
  std::vector<PresentationEntry> model;
  // A fixed seed makes each run perform the same script, so the step number in a failure message
  // can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    // The high half is used because the low bits of such a generator repeat after very short
    // periods. The result lies between 0 and bound - 1.
    return (seed >> 16) % bound;
  };
  // The last two differ from A in the number alone and in the last guid byte alone, so equal times
  // also test those tie-breaks.
  const StreamId streams[] = {A, B, C, Id(0x10, 2), Id(0x10, 1, 1)};
  for (int step = 0; step < 3000; ++step) {
    const uint32_t op = next(10);
    // Of ten values, 0 to 3 push, 4 and 5 look at the top, 6 to 8 pop, and 9 removes a stream. An
    // empty model forces a push, so the branches below can dereference min_element.
    if (op < 4 || model.empty()) {
      // One entry per stream and kind, as the owners keep it.
      const StreamId s = streams[next(5)];
      const uint8_t kind = uint8_t(1 + next(2));
      const char k = char(kind);
      // A pair already queued is skipped, though the step still counts. Five streams with two
      // kinds allow at most ten entries, and as no pair occurs twice, the model's first entry is
      // unique.
      if (m.Contains(s, k)) continue;
      // Times run from -10 to 39, a range narrow enough for equal times to occur and reaching
      // below zero.
      const int64_t t = int64_t(next(50)) - 10;
      ASSERT_EQ(m.Push(s, k, t), 1);
      model.push_back(E(s, kind, t));
    } else if (op < 6) {
      PresentationEntry top;
      char kind = 0;
      ASSERT_EQ(m.Top(top.stream, kind, top.time), 1);
      top.kind = uint8_t(kind);
      ASSERT_EQ(top, *std::min_element(model.begin(), model.end(), ModelOrder(direction))) << "step " << step;
    } else if (op < 9) {
      PresentationEntry popped;
      char kind = 0;
      ASSERT_EQ(m.Pop(popped.stream, kind, popped.time), 1);
      popped.kind = uint8_t(kind);
      // Searched before the model is changed, so it is the entry that was first at the moment of
      // the Pop. The iterator then serves to erase that same entry.
      auto first = std::min_element(model.begin(), model.end(), ModelOrder(direction));
      ASSERT_EQ(popped, *first) << "step " << step;
      model.erase(first);
    } else {
      const StreamId s = streams[next(5)];
      // The stream may have two entries, one or none; in the last case neither side changes.
      m.RemoveAll(s);
      model.erase(std::remove_if(model.begin(), model.end(),
                                 [&](const PresentationEntry& e) { return e.stream == s; }),
                  model.end());
    }
    // Checked after each completed operation, so a lost or doubled entry shows at the step that
    // caused it.
    ASSERT_EQ(m.GetCount(), model.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, PresentationScript, ::testing::Values(kForward, kBackward));

// ---------------------------------------------------------------------------
// Matching rules.

TEST(PresentationMgr, FindAndRemoveTakeTheFirstEntryInArrayOrder) {
  // Top parks A at 50 at the last place, so the first A entry in array order
  // is the audio entry at 100, although A at 50 comes first in presentation.
  PresentationMgr m;
  // In presentation order A at 50 comes first; Find and Remove below answer by place in the array
  // instead.
  PushAll(m, {E(A, 1, 50), E(A, 2, 100)});
  StreamId s;
  char kind = 0;
  int64_t t = 0;
  ASSERT_EQ(m.Top(s, kind, t), 1);
  ASSERT_EQ(E(s, uint8_t(kind), t), E(A, 1, 50));

  ASSERT_EQ(m.Find(A, kind, t), 1);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(t, 100);

  // Cleared so that the values checked next must come from Remove and cannot be left over from
  // Find.
  kind = 0;
  t = 0;
  ASSERT_EQ(m.Remove(A, kind, t), 1);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(t, 100);
  EXPECT_EQ(Drain(m), std::vector<PresentationEntry>{E(A, 1, 50)});
}

// Find is given just the stream and reports the kind; Contains takes the kind as input, so A with
// kind 2 is found while A with kind 1 is not.
TEST(PresentationMgr, FindMatchesTheStreamAloneContainsNeedsTheKind) {
  PresentationMgr m;
  PushAll(m, {E(A, 2, 70), E(B, 1, 10)});
  char kind = 0;
  int64_t t = 0;
  ASSERT_EQ(m.Find(A, kind, t), 1);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(t, 70);

  EXPECT_EQ(m.Contains(A, char(2)), 1);
  EXPECT_EQ(m.Contains(A, char(1)), 0);
  EXPECT_EQ(m.Contains(B, char(1)), 1);
  // Same guid, other number; same number, other guid.
  EXPECT_EQ(m.Contains(Id(0x10, 2), char(2)), 0);
  // Equal number and equal first guid byte, but another last byte: the whole guid has to match.
  EXPECT_EQ(m.Contains(Id(0x10, 1, 1), char(2)), 0);
  EXPECT_EQ(m.Find(Id(0x10, 2), kind, t), 0);
}

TEST(PresentationMgr, RemoveKeepsTheRestInOrderAlsoWhenTheTopIsParked) {
  PresentationMgr m;
  PushAll(m, {E(A, 1, 40), E(B, 1, 10), E(C, 1, 30), E(Id(0x40, 1), 1, 20)});
  StreamId s;
  char kind = 0;
  int64_t t = 0;
  ASSERT_EQ(m.Top(s, kind, t), 1);  // parks B
  // Takes an entry other than the parked one. B at 10 must still come out first afterwards,
  // followed by 20 and 40.
  ASSERT_EQ(m.Remove(C, kind, t), 1);
  EXPECT_EQ(t, 30);
  EXPECT_EQ(m.GetCount(), 3u);
  EXPECT_EQ(Drain(m), (std::vector<PresentationEntry>{E(B, 1, 10), E(Id(0x40, 1), 1, 20), E(A, 1, 40)}));
}

// Entries pushed so that the heap is not simply sorted; taking one out of the
// middle of the array must not leave the rest out of order.
struct RemoveCase {
  const char* name;
  uint8_t direction;
  uint8_t removed;  // first guid byte of the stream taken out
  bool all;         // RemoveAll instead of Remove
};

void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class PresentationRemoveTable : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(PresentationRemoveTable, RestStaysInOrder) {
  const RemoveCase& c = GetParam();
  // In a binary heap these times need no moves while being pushed: 10 stands over 50 and 20, 50
  // over 60 and 70, and 20 over 30 and 40. Taking out 20 therefore leaves a gap above two entries
  // that are still queued.
  const int64_t times[] = {10, 50, 20, 60, 70, 30, 40};
  std::vector<PresentationEntry> pushed;
  for (size_t i = 0; i < 7; ++i) {
    // Negating the times mirrors the heap for backward order, so stream 1 is the first one out in
    // both directions.
    const int64_t t = c.direction == kForward ? times[i] : -times[i];
    // The first guid byte is the place plus one, so each stream has a single entry and Remove and
    // RemoveAll both take exactly one.
    pushed.push_back(E(Id(uint8_t(i + 1), 1), 1, t));
  }
  PresentationMgr m;
  m.SetOrder(c.direction, 0);
  PushAll(m, pushed);
  std::vector<PresentationEntry> expected;
  for (const PresentationEntry& e : pushed)
    if (e.stream.guid.bytes[0] != c.removed) expected.push_back(e);
  std::sort(expected.begin(), expected.end(), ModelOrder(c.direction));
  if (c.all) {
    m.RemoveAll(Id(c.removed, 1));
  } else {
    char kind = 0;
    int64_t t = 0;
    ASSERT_EQ(m.Remove(Id(c.removed, 1), kind, t), 1);
    // Undoes the plus one from above: removing stream 3 must report times[2], which is 20, or -20
    // going backward.
    EXPECT_EQ(t, pushed[c.removed - 1].time);
  }
  EXPECT_EQ(Drain(m), expected);
}

INSTANTIATE_TEST_SUITE_P(Removals, PresentationRemoveTable,
                         ::testing::ValuesIn(std::vector<RemoveCase>{
                             {"RootForward", kForward, 1, false},
                             {"MiddleForward", kForward, 3, false},
                             {"LastForward", kForward, 7, false},
                             {"RootBackward", kBackward, 1, false},
                             {"MiddleBackward", kBackward, 2, false},
                             {"AllOfRootForward", kForward, 1, true},
                             {"AllOfMiddleBackward", kBackward, 3, true},
                         }),
                         [](const ::testing::TestParamInfo<RemoveCase>& info) { return std::string(info.param.name); });

TEST(PresentationMgr, RemoveAllTakesEveryKindOfTheStreamOnly) {
  PresentationMgr m;
  // A appears with three kinds. Id(0x10, 2) shares A's guid but not its number, so it has to stay.
  PushAll(m, {E(A, 1, 40), E(B, 1, 10), E(A, 2, 5), E(A, 3, 60), E(C, 2, 30), E(Id(0x10, 2), 1, 20)});
  StreamId s;
  char kind = 0;
  int64_t t = 0;
  ASSERT_EQ(m.Top(s, kind, t), 1);  // parks A at 5
  // The parked entry belongs to A itself, so it must go together with the two entries still in the
  // heap.
  m.RemoveAll(A);
  EXPECT_EQ(m.Contains(A, char(1)), 0);
  EXPECT_EQ(m.Contains(A, char(2)), 0);
  EXPECT_EQ(m.Contains(A, char(3)), 0);
  EXPECT_EQ(Drain(m), (std::vector<PresentationEntry>{E(B, 1, 10), E(Id(0x10, 2), 1, 20), E(C, 2, 30)}));
}

TEST(PresentationMgr, RemovingAnAbsentStreamChangesNothing) {
  const std::vector<PresentationEntry> entries = {E(A, 1, 40), E(B, 1, 10), E(C, 1, 30)};
  PresentationMgr m;
  PushAll(m, entries);
  // Neither value occurs in the queue, so any write to the outputs by the failed Remove would
  // show.
  char kind = 'x';
  int64_t t = -77;
  EXPECT_EQ(m.Remove(Id(0x99, 1), kind, t), 0);
  EXPECT_EQ(kind, 'x');
  EXPECT_EQ(t, -77);
  m.RemoveAll(Id(0x99, 1));
  EXPECT_EQ(m.GetCount(), 3u);
  EXPECT_EQ(Drain(m), (std::vector<PresentationEntry>{E(B, 1, 10), E(C, 1, 30), E(A, 1, 40)}));
}

// ---------------------------------------------------------------------------
// Nothing to give: result 0, outputs untouched.

struct EmptyCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything. Each one has
  // to leave the manager with a count of zero, which the test asserts first.
  void (*prepare)(PresentationMgr&);
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class PresentationEmptyTable : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(PresentationEmptyTable, LeavesOutputsUntouched) {
  PresentationMgr m;
  GetParam().prepare(m);
  ASSERT_EQ(m.GetCount(), 0u);
  // The byte 0xEE occurs in no queued stream, and the same three outputs pass through all the
  // failing calls, so a write by any of them is seen at the end.
  const StreamId sentinel = Id(0xEE, 0xEE, 0xEE);
  StreamId s = sentinel;
  char kind = 'k';
  int64_t t = 12345;
  EXPECT_EQ(m.Top(s, kind, t), 0);
  EXPECT_EQ(m.Pop(s, kind, t), 0);
  EXPECT_EQ(m.Find(A, kind, t), 0);
  EXPECT_EQ(m.Remove(A, kind, t), 0);
  EXPECT_EQ(m.Contains(A, char(1)), 0);
  EXPECT_EQ(s, sentinel);
  EXPECT_EQ(kind, 'k');
  EXPECT_EQ(t, 12345);
  // Still usable afterwards.
  PushAll(m, {E(B, 1, 2), E(A, 1, 1)});
  EXPECT_EQ(Drain(m), (std::vector<PresentationEntry>{E(A, 1, 1), E(B, 1, 2)}));
}

INSTANTIATE_TEST_SUITE_P(
    Empty, PresentationEmptyTable,
    ::testing::ValuesIn(std::vector<EmptyCase>{
        {"New", [](PresentationMgr&) {}},
        {"Drained",
         [](PresentationMgr& m) {
           PushAll(m, {E(A, 1, 1)});
           // The returned entries are not needed; Drain makes its own checks and leaves the queue
           // empty.
           Drain(m);
         }},
        {"ClearedWhileParked",
         [](PresentationMgr& m) {
           PushAll(m, {E(A, 1, 1), E(B, 1, 2)});
           StreamId s;
           char k;
           int64_t t;
           m.Top(s, k, t);
           // Clear has to end the parked state along with the entries. The pushes at the end of
           // the test then check that the order starts afresh.
           m.Clear();
         }},
        {"LastStreamRemoved",
         [](PresentationMgr& m) {
           PushAll(m, {E(A, 1, 1), E(A, 2, 2)});
           m.RemoveAll(A);
         }},
    }),
    [](const ::testing::TestParamInfo<EmptyCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Random order.

std::vector<PresentationEntry> Sorted(std::vector<PresentationEntry> v) {
  // Puts two lists into one fixed order, so that comparing them tells whether they hold the same
  // entries, whatever order the manager gave them in.
  std::sort(v.begin(), v.end(), ModelOrder(kForward));
  return v;
}

TEST(PresentationMgr, RandomOrderGivesEveryEntryExactlyOnceShuffled) {
  std::vector<PresentationEntry> pushed;
  // Place 4, for example, is kind 2 at time 40. The times rise with i, so push order and forward
  // presentation order are the same here.
  for (int i = 0; i < 40; ++i) pushed.push_back(E(Id(uint8_t(i), 1), uint8_t(1 + i % 3), int64_t(i) * 10));

  PresentationMgr m;
  // The second argument turns the random order on; the ordered tests pass 0.
  m.SetOrder(kForward, 1);
  PushAll(m, pushed);
  const std::vector<PresentationEntry> out = Drain(m);
  EXPECT_EQ(Sorted(out), Sorted(pushed));
  // A shuffle of 40 entries that gives back push order, its reverse or the
  // presentation order is as good as impossible.
  EXPECT_NE(out, pushed);
  EXPECT_NE(out, Reversed(pushed));
  EXPECT_NE(out, Sorted(pushed));
}

TEST(PresentationMgr, RandomOrderReshufflesWhenPushingAfterTop) {
  // A Push after Top reshuffles the whole array, the parked entry included,
  // so the entry pushed last is only now and then the next one out.
  PresentationMgr m;
  m.SetOrder(kForward, 1);
  // Streams and times 0 to 29, apart from the 100 to 119 used in the rounds, so a match below can
  // mean only the entry just pushed.
  for (int i = 0; i < 30; ++i) PushAll(m, {E(Id(uint8_t(i), 1), 1, i)});
  int lastPushedOnTop = 0;
  for (int round = 0; round < 20; ++round) {
    StreamId s;
    char kind = 0;
    int64_t t = 0;
    ASSERT_EQ(m.Top(s, kind, t), 1);
    const PresentationEntry pushed = E(Id(uint8_t(100 + round), 1), 1, 100 + round);
    PushAll(m, {pushed});
    // The Push ended the parked state, so this Top reports the first entry of the new shuffle.
    ASSERT_EQ(m.Top(s, kind, t), 1);
    if (E(s, uint8_t(kind), t) == pushed) ++lastPushedOnTop;
  }
  // 30 entries at the start plus one for each of 20 rounds; Top takes none away.
  EXPECT_EQ(m.GetCount(), 50u);
  // Fails only if the newest entry came out on top in all 20 rounds, which a shuffle of more than
  // 30 entries makes practically impossible.
  EXPECT_LT(lastPushedOnTop, 20);
}

TEST(PresentationMgr, RandomOrderKeepsEveryEntryThroughMixedOperations) {
  PresentationMgr m;
  m.SetOrder(kBackward, 1);
  std::vector<PresentationEntry> queued;
  std::vector<PresentationEntry> popped;
  for (int i = 0; i < 60; ++i) {
    // Guid byte and number together are unique for all 60 entries: i = 45 gives byte 5 and number
    // 2. A lost entry therefore cannot be hidden by an equal one.
    const PresentationEntry e = E(Id(uint8_t(i % 20), uint8_t(i / 20)), 1, i);
    PushAll(m, {e});
    queued.push_back(e);
    // After each third push one entry is taken, 20 in all, which leaves 40 for the final drain.
    if (i % 3 == 2) {
      PresentationEntry top, p;
      char k1 = 0, k2 = 0;
      ASSERT_EQ(m.Top(top.stream, k1, top.time), 1);
      // Even in random order Pop must give the entry that Top has just announced, so no shuffle
      // may happen between the two calls.
      ASSERT_EQ(m.Pop(p.stream, k2, p.time), 1);
      top.kind = uint8_t(k1);
      p.kind = uint8_t(k2);
      EXPECT_EQ(top, p);
      popped.push_back(p);
    }
  }
  EXPECT_EQ(m.GetCount(), queued.size() - popped.size());
  const std::vector<PresentationEntry> rest = Drain(m);
  // Entries popped on the way and those drained at the end must together be exactly the ones
  // queued, none missing and none twice.
  popped.insert(popped.end(), rest.begin(), rest.end());
  EXPECT_EQ(Sorted(popped), Sorted(queued));
}

}  // namespace
}  // namespace Tamrel
