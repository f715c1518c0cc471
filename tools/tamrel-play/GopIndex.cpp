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
    const Picture picture{record->time, record->desc.videoEnc.frameType == kKeyFrame};
    allocator.Release(record);
    if (!mine) continue;
    // Times must rise for the client to take the pictures; a picture that
    // does not is one the host cannot stream and is left out here too.
    if (!pictures.empty() && picture.time <= pictures.back().time) continue;
    pictures.push_back(picture);
    if (picture.key) groups.push_back({picture.time, picture.time, pictures.size() - 1, 1});
    else if (!groups.empty()) {
      groups.back().lastTime = picture.time;
      ++groups.back().count;
    }
  }
  if (result == kErrNothing) return kOk;
  error = source.Error();
  return result;
}

int GopIndex::GroupAt(int64_t time) const {
  const auto after = std::upper_bound(groups.begin(), groups.end(), time,
                                      [](int64_t t, const Group& g) { return t < g.keyTime; });
  return int(after - groups.begin()) - 1;
}

uint64_t GopIndex::CountIn(int64_t lower, int64_t upper, bool keysOnly) const {
  uint64_t n = 0;
  for (const Picture& p : pictures)
    if (p.time >= lower && p.time <= upper && (p.key || !keysOnly)) ++n;
  return n;
}

}  // namespace Tamrel
