// GopIndex: the pictures of one video track and the groups of pictures they
// form, read once from the start of a source, so that a host can stream the
// track backward a group at a time, or one key frame after another.
//
// A group starts at each key frame and runs, in decoding order, to the
// picture before the next one. Pictures in front of the first key frame
// belong to no group (nothing can decode them). Each picture has two times,
// both record times as the source gives them (its time offset included):
// its decoding time (the record's time, rising in reading order) and its
// display time. With reordered pictures a group's display times need not
// start at its key frame: the leading pictures of an open group are coded
// after its key frame but shown before it, and need the group before for
// their references.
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
    int64_t time = 0;   // decoding time
    int64_t shown = 0;  // display time
    bool key = false;
    bool hidden = false;  // decoded for later pictures, never shown
  };
  struct Group {
    int64_t keyTime = 0;    // decoding time of the key frame that opens the group
    int64_t lastTime = 0;   // decoding time of its last picture
    int64_t keyShown = 0;   // display time of its key frame
    int64_t firstShown = 0;  // earliest display time in the group
    int64_t lastShown = 0;   // latest display time in the group
    // Latest display time of a leading picture (shown before the key
    // frame); INT64_MIN when the group has none.
    int64_t leadingShown = INT64_MIN;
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
  // The newest group that codes a picture shown at or before time (display
  // time): where backward play from time starts. -1 when none does.
  int GroupAt(int64_t time) const;
  // The newest group whose key frame is shown at or before time; -1 when
  // none is.
  int KeyGroupAt(int64_t time) const;
  // Pictures shown (not hidden) with display times in [lower, upper]; key
  // frames only when keysOnly.
  uint64_t CountIn(int64_t lower, int64_t upper, bool keysOnly) const;
  // Earliest and latest display time of a picture that is shown; both 0
  // when there is none.
  int64_t FirstShown() const;
  int64_t LastShown() const;
  const std::string& Error() const { return error; }

 private:
  std::vector<Picture> pictures;  // in the order read
  std::vector<Group> groups;      // in time order
  std::string error;
};

}  // namespace Tamrel
