// OwnedStream: a held record goes back to its allocator exactly once, on
// every way a handle ends (destroyed, reset, assigned over, moved from), and
// not at all once it is handed on with release().
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "LedgerAllocator.h"
#include "OwnedStream.h"
#include "StreamBuilder.h"

namespace Tamrel {
namespace {

using Test::LedgerAllocator;
using Test::StreamBuilder;

TEST(OwnedStream, EveryWayAHandleEndsGivesTheRecordBackOnce) {
  LedgerAllocator ledger;
  Stream* a = StreamBuilder().Video().Raw().Time(1).Build(ledger);
  Stream* b = StreamBuilder().Video().Raw().Time(2).Build(ledger);
  Stream* c = StreamBuilder().Video().Raw().Time(3).Build(ledger);
  {
    OwnedStream first(a, &ledger);
    OwnedStream second(b, &ledger);
    OwnedStream moved(std::move(first));  // first is empty now: nothing to give back twice
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.get(), a);
    moved = std::move(second);  // a goes back here
    EXPECT_FALSE(ledger.IsOutstanding(a));
    EXPECT_TRUE(ledger.IsOutstanding(b));
    OwnedStream& alias = moved;
    moved = std::move(alias);  // self-assignment keeps b
    EXPECT_TRUE(ledger.IsOutstanding(b));
    OwnedStream third(c, &ledger);
    third.reset();
    EXPECT_FALSE(ledger.IsOutstanding(c));
    third.reset();  // empty: nothing happens
  }  // b goes back here
  EXPECT_EQ(ledger.ReleaseCount(), 3u);
  ledger.ExpectNoneOutstanding();
}

TEST(OwnedStream, ReleaseHandsTheRecordOnWithoutGivingItBack) {
  LedgerAllocator ledger;
  Stream* a = StreamBuilder().Video().Raw().Time(1).Build(ledger);
  Stream* out = nullptr;
  {
    OwnedStream held(a, &ledger);
    out = held.release();
    EXPECT_FALSE(held);
  }
  EXPECT_EQ(out, a);
  EXPECT_TRUE(ledger.IsOutstanding(a));
  ledger.Release(out);
}

TEST(OwnedStream, ARecordWithoutAllocatorIsFreedAsTheLibraryMadeIt) {
  // ASan reports a mismatched or missing free here.
  Stream* own = StreamBuilder().Video().Raw().Time(1).BuildRaw();
  OwnedStream held(own, nullptr);
  EXPECT_EQ(held.GetAllocator(), nullptr);
}

// A host that took its allocator away while records were out: a host
// record is left alone then (the library must not free the host's memory),
// and goes back through the allocator as usual while there is one; moving
// the handle keeps where its record came from. (Freeing the host's record
// would show as a double free when the ledger frees its blocks.)
TEST(OwnedStream, AHostRecordWithoutAllocatorIsLeftToTheHost) {
  LedgerAllocator ledger;
  Stream* kept = StreamBuilder().Video().Raw().Time(1).Build(ledger);
  Stream* given = StreamBuilder().Video().Raw().Time(2).Build(ledger);
  {
    OwnedStream orphan = OwnedStream::FromHost(kept, nullptr);
    OwnedStream moved(std::move(orphan));
    OwnedStream assigned;
    assigned = std::move(moved);
    OwnedStream normal = OwnedStream::FromHost(given, &ledger);
  }
  EXPECT_TRUE(ledger.IsOutstanding(kept));
  EXPECT_FALSE(ledger.IsOutstanding(given));
  ledger.Release(kept);
}

}  // namespace
}  // namespace Tamrel
