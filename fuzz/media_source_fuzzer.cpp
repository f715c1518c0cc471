// tamrel-play's reader (MediaSource) on input files, from memory: the input
// is the whole file. Every record it makes must be a well-formed encoded
// sample of exactly the size its lengths state, of a track it reports, in
// the codec type of that track, video with its display time record and
// times rising strictly on each track; every record goes back to the
// ledger, which must balance. Part of the run seeks back to the start of a track and reads
// on, one track only, as backward play does.
#include <cstdint>
#include <map>
#include <vector>

#include "FuzzLedger.h"
#include "Guid.h"
#include "MediaSource.h"
#include "ResultCodes.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace Tamrel;
using Fuzz::Fail;

// A ledger that also checks each allocation's size against the record made
// in it.
class SizedLedger : public Fuzz::FuzzLedger {
 public:
  Stream* Allocate(const uint64_t& size) override {
    lastSize = size;
    return FuzzLedger::Allocate(size);
  }
  uint64_t lastSize = 0;
};

void CheckRecord(const MediaSource& source, const Stream& s, uint64_t allocated) {
  if (s.headerLength != kStreamHeaderLength) Fail("a record with another header length than 109");
  if (s.TotalSize() != allocated) Fail("a record's lengths disagree with its allocation");
  if (s.encoded == 0 || s.direction != kForward) Fail("a record that is not an encoded forward sample");
  // Video carries its display time record (and the hidden-picture record
  // when the container hides the picture), audio no extension block.
  if (s.type == kStreamVideo) {
    const bool hidden = IsHiddenPicture(s);
    if (s.extensionLength != kExtensionBlockHead + kExtensionDisplayTimeLength + (hidden ? kExtensionHiddenPictureLength : 0))
      Fail("a video record whose extension block is not its display time record (and hidden-picture record)");
    int64_t shown = 0;
    if (!GetDisplayTime(&s, shown)) Fail("a video record without a display time");
  } else if (s.extensionLength != 0) {
    Fail("an audio record with an extension block");
  }
  const StreamId id = s.streamId;
  const TrackInfo* track = nullptr;
  for (const TrackInfo& t : source.Tracks())
    if (t.type != 0 && source.StreamIdOf(t) == id) track = &t;
  if (track == nullptr) Fail("a record of a track the reader does not read");
  if (s.type != track->type) Fail("a record of another type than its track");
  const Guid codec = s.type == kStreamVideo ? s.desc.videoEnc.codecType : s.desc.audioEnc.codecType;
  if (!(codec == track->codecType)) Fail("a record of another codec type than its track");
  if (s.type == kStreamVideo && s.desc.videoEnc.frameType != kKeyFrame && s.desc.videoEnc.frameType != 1)
    Fail("a video record that is neither a key frame nor a dependent picture");
}

int ReadAll(MediaSource& source, SizedLedger& ledger, int limit) {
  std::map<uint8_t, int64_t> last;  // by stream number
  int read = 0;
  for (; read < limit; ++read) {
    Stream* s = nullptr;
    const int result = source.ReadNext(ledger, &s);
    if (result != kOk) {
      if (s != nullptr) Fail("ReadNext failed and still handed out a record");
      break;
    }
    if (s == nullptr) Fail("ReadNext succeeded without a record");
    CheckRecord(source, *s, ledger.lastSize);
    const int64_t time = s->time;
    const auto before = last.find(s->streamId.number);
    if (before != last.end() && time <= before->second) Fail("a record no later than the one before it on its track");
    last[s->streamId.number] = time;
    ledger.Release(s);
  }
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libavformat's complaints about broken input are expected by the thousand.
  static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
  (void)quiet;
  if (size == 0) return 0;
  SizedLedger ledger;
  {
    MediaSource source;
    if (source.OpenMemory(data, size, Guid::Parse("{F0220000-0000-4000-8000-000000000001}")) != kOk) return 0;
    ReadAll(source, ledger, 400);
    // Back to the start of the first track read, and on with that track alone.
    for (const TrackInfo& t : source.Tracks()) {
      if (t.type == 0) continue;
      source.SetTimeOffset(int64_t(size % 1000));
      if (source.SeekTo(t.index, source.StartTime()) == kOk && source.SelectTrack(t.index) == kOk)
        ReadAll(source, ledger, 100);
      source.Duration();
      break;
    }
  }
  ledger.ExpectBalanced("after the source was closed");
  return 0;
}
