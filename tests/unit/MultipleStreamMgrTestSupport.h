// Shared by the MultipleStreamMgr tests: sample makers and a fixture whose
// manager runs over a ledger allocator, so that every test ends with nothing
// leaked, released twice or released from outside.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "LedgerAllocator.h"
#include "MultipleStreamMgr.h"
#include "ResultCodes.h"
#include "ScriptedCodecFixture.h"
#include "Stream.h"
#include "StreamBuilder.h"

namespace Tamrel::Test {

inline const StreamId kA = StreamBuilder::MakeId(1);
inline const StreamId kB = StreamBuilder::MakeId(2);
inline const StreamId kC = StreamBuilder::MakeId(3);
inline const StreamId kAbsent = StreamBuilder::MakeId(99);

// A sample's payload is its marker alone (the time), four bytes: a picture
// the scripted codec decodes from it opens with the same marker.
constexpr size_t kMarkerPayloadBytes = 4;

inline StreamBuilder VideoSample(const StreamId& id, int64_t time, bool key, uint8_t direction = kForward) {
  StreamBuilder b;
  b.Video().Encoded().FrameType(key ? kKeyFrame : 1).Id(id).Time(time).Direction(direction).Size(8, 4);
  b.Payload(ScriptedCodecFixture::MarkedPayload(uint32_t(time), kMarkerPayloadBytes));
  return b;
}
inline StreamBuilder AudioSample(const StreamId& id, int64_t time) {
  StreamBuilder b;
  b.Audio().Raw().Id(id).Time(time).PayloadSize(4);
  return b;
}
inline StreamBuilder DataSample(const StreamId& id, int64_t time, uint8_t direction = kForward) {
  StreamBuilder b;
  b.Data().Raw().Id(id).Time(time).Direction(direction).PayloadSize(4);
  return b;
}

// What PopStream gave, for comparing whole sequences.
struct Popped {
  StreamId id;
  int type;
  int64_t time;
  bool operator==(const Popped& o) const { return id == o.id && type == o.type && time == o.time; }
};
inline std::ostream& operator<<(std::ostream& os, const Popped& p) {
  return os << "{stream " << int(p.id.guid.bytes[3]) << ", type " << p.type << ", time " << p.time << "}";
}

// The manager's running totals agree with its per-stream counts.
inline void ExpectTotalsConsistent(MultipleStreamMgr& m) {
  std::set<StreamId> ids;
  m.GetStreamIds(ids);
  uint64_t video = 0, audio = 0;
  for (const StreamId& id : ids) {
    video += m.GetVideoQueuedCount(id);
    audio += m.GetAudioQueuedCount(id);
  }
  EXPECT_EQ(m.GetVideoQueuedTotal(), video);
  EXPECT_EQ(m.GetAudioQueuedTotal(), audio);
  EXPECT_EQ(m.GetTotalQueuedCount(), video + audio);
}

class MultipleStreamMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr = std::make_unique<MultipleStreamMgr>();
    mgr->SetStreamAllocator(&ledger);
  }
  void TearDown() override {
    mgr.reset();
    ledger.ExpectNoneOutstanding("end of test");
  }

  // Pushes and expects result; a refused sample stays ours and is released.
  void Push(const StreamBuilder& b, int expected = kOk, int force = 0) { Push(*mgr, b, expected, force); }
  void Push(MultipleStreamMgr& m, const StreamBuilder& b, int expected = kOk, int force = 0) {
    Stream* s = b.Build(ledger);
    const int r = m.PushStream(s, force);
    EXPECT_EQ(r, expected) << "push of time " << s->time;
    if (r != kOk) {
      EXPECT_TRUE(ledger.IsOutstanding(s)) << "a refused sample must stay with the caller";
      ledger.Release(s);
    }
  }

  // Pops until PopStream gives something other than 0; releases each sample.
  std::vector<Popped> Drain(MultipleStreamMgr& m, int* lastResult = nullptr) {
    std::vector<Popped> out;
    for (;;) {
      Stream* s = nullptr;
      const int r = m.PopStream(s);
      if (r != kOk) {
        if (lastResult != nullptr) *lastResult = r;
        return out;
      }
      out.push_back({s->streamId, s->type, s->time});
      ledger.Release(s);
    }
  }
  std::vector<Popped> Drain(int* lastResult = nullptr) { return Drain(*mgr, lastResult); }

  LedgerAllocator ledger;  // outlives the manager
  std::unique_ptr<MultipleStreamMgr> mgr;
};

}  // namespace Tamrel::Test
