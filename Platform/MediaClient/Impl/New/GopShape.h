// GopShape: what the samples given to one stream's decoder have shown of
// its groups of pictures: whether any picture that follows a key frame in
// decoding order is shown before it (a leading picture, made from the group
// before: an open group), and whether a group was seen whole and closed.
//
// A decoder may be replaced at a key frame only where nothing that follows
// needs the pictures before it. Without parsing the pictures the codec
// manager cannot know that of one key frame, but a stream keeps its shape:
// once a whole group after the first key frame has shown only pictures at
// or after its key frame (each with a display time record, the only
// evidence of display order), and none has shown a leading picture, the
// stream's key frames are taken for clean starts. The first key frame's
// group proves nothing: a stream of open groups starts with a closed one.
//
// No lock: it belongs to its codec manager, whose owner serialises calls.
#pragma once

#include <cstdint>

namespace Tamrel {

class GopShape {
 public:
  // A sample reached the decoder: a key frame or not, with its display
  // time when it carries a display time record.
  void Observe(bool keyFrame, bool hasShownTime, int64_t shownTime);
  // A group after the first was seen whole and closed, and no leading
  // picture was ever seen.
  bool SeenClosed() const;
  // Forgets everything: a new stream, or one of another codec type.
  void Reset() { *this = GopShape(); }

 private:
  bool GroupClosed() const { return tracking && groupClean && followers > 0; }

  int keys = 0;              // key frames seen
  bool tracking = false;     // the current group started at a key frame after the first
  bool open = false;         // a leading picture was seen
  int64_t keyShown = 0;      // the current group's key frame display time
  bool groupClean = false;   // every picture of the current group so far at or after it, with a record
  int followers = 0;         // pictures of the current group after its key frame
  int closedGroups = 0;      // whole groups seen closed
};

}  // namespace Tamrel
