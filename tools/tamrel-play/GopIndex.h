// GopIndex: the pictures of one video track and the groups of pictures they
// form, read once from the start of a source, so that a host can stream the
// track backward a group at a time, or one key frame after another.
//
// A group starts at each key frame and runs to the picture before the next
// one. Pictures in front of the first key frame belong to no group (nothing
// can decode them). Times are the record times the source gives (its time
// offset included).
//
// Threads: built by one thread; afterwards only read, from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MediaSource.h"
#include "StreamAllocator.h"

namespace Tamrel {

class GopIndex {
 public:
  struct Picture {
    int64_t time = 0;
    bool key = false;
  };
  struct Group {
    int64_t keyTime = 0;   // time of the key frame that opens the group
    int64_t lastTime = 0;  // time of its last picture
    size_t first = 0;      // index of its key frame in Pictures()
    size_t count = 0;      // pictures in the group, key frame included
  };

  // Reads every record of the track from where the source stands (which it
  // leaves at its end) and gives each back to allocator. Results: 0; 104 a
  // track that is not video; otherwise the source's read failure (1 a read
  // error, 102 no record), with what was read before it kept and the
  // source's words for it in Error().
  int Build(MediaSource& source, int trackIndex, StreamAllocator& allocator);

  const std::vector<Picture>& Pictures() const { return pictures; }
  const std::vector<Group>& Groups() const { return groups; }
  // The group that holds time: the last one whose key frame is not later;
  // -1 when time is before the first key frame.
  int GroupAt(int64_t time) const;
  // Pictures with times in [lower, upper]; key frames only when keysOnly.
  uint64_t CountIn(int64_t lower, int64_t upper, bool keysOnly) const;
  const std::string& Error() const { return error; }

 private:
  std::vector<Picture> pictures;  // in the order read
  std::vector<Group> groups;      // in time order
  std::string error;
};

}  // namespace Tamrel
