/*
 * Reads a track to its end into a list of pictures, with groups that refer to it by index, then
 * answers queries by scanning either. Build must run first, and it discards earlier results. It
 * orders pictures by decoding time, while the queries compare display times. Hidden pictures are
 * left out of the counts and of the track's first and last times, but still widen their group's
 * range.
 */
#include "GopIndex.h"

#include <algorithm>

#include "ResultCodes.h"

namespace Tamrel {

int GopIndex::Build(MediaSource& source, int trackIndex, StreamAllocator& allocator) {
  pictures.clear();
  groups.clear();
  error.clear();
  const std::vector<TrackInfo>& tracks = source.Tracks();
  if (trackIndex < 0 || size_t(trackIndex) >= tracks.size() || tracks[size_t(trackIndex)].type != kStreamVideo)
    return kErrInvalidArg;
  int result;
  for (;;) {
    Stream* record = nullptr;
    result = source.ReadNext(allocator, &record);
    if (result != kOk) break;
    const bool mine = record->type == kStreamVideo && record->streamId.number == uint8_t(trackIndex);
    // Everything needed is copied here, because the record must not be read once released; records
    // of other tracks are released as well.
    const Picture picture{record->time, DisplayTimeOf(*record), record->desc.videoEnc.frameType == kKeyFrame,
                          IsHiddenPicture(*record)};
    allocator.Release(record);
    if (!mine) continue;
    // Times must rise for the client to take the pictures; a picture that
    // does not is one the host cannot stream and is left out here too.
    if (!pictures.empty() && picture.time <= pictures.back().time) continue;
    pictures.push_back(picture);
    if (picture.key) {
      Group g;
      g.keyTime = g.lastTime = picture.time;
      g.keyShown = g.firstShown = g.lastShown = picture.shown;
      g.first = pictures.size() - 1;
      g.count = 1;
      groups.push_back(g);
    } else if (!groups.empty()) {
      Group& g = groups.back();
      g.lastTime = picture.time;
      // With a key frame shown at 100 followed by pictures shown at 160, 60 and 80, the group ends
      // with firstShown 60, lastShown 160 and leadingShown 80.
      g.firstShown = std::min(g.firstShown, picture.shown);
      g.lastShown = std::max(g.lastShown, picture.shown);
      if (picture.shown < g.keyShown) g.leadingShown = std::max(g.leadingShown, picture.shown);
      ++g.count;
    }
  }
  // Running out of records is the normal end of the loop, so it counts as success.
  if (result == kErrNothing) return kOk;
  error = source.Error();
  return result;
}

int GopIndex::GroupAt(int64_t time) const {
  for (size_t g = groups.size(); g-- > 0;)
    if (groups[g].firstShown <= time) return int(g);
  return -1;
}

// Differs from GroupAt for open groups: if the newest has firstShown 60 and keyShown 100, time 70
// selects it there but an earlier group here.
int GopIndex::KeyGroupAt(int64_t time) const {
  for (size_t g = groups.size(); g-- > 0;)
    if (groups[g].keyShown <= time) return int(g);
  return -1;
}

uint64_t GopIndex::CountIn(int64_t lower, int64_t upper, bool keysOnly) const {
  uint64_t n = 0;
  for (const Picture& p : pictures)
    if (!p.hidden && p.shown >= lower && p.shown <= upper && (p.key || !keysOnly)) ++n;
  return n;
}

int64_t GopIndex::FirstShown() const {
  int64_t first = INT64_MAX;
  for (const Picture& p : pictures)
    if (!p.hidden) first = std::min(first, p.shown);
  return first == INT64_MAX ? 0 : first;
}

int64_t GopIndex::LastShown() const {
  int64_t last = INT64_MIN;
  for (const Picture& p : pictures)
    if (!p.hidden) last = std::max(last, p.shown);
  return last == INT64_MIN ? 0 : last;
}

}  // namespace Tamrel
