/*
 * Compares followers' display times with their key frame's to tell closed groups from open.
 */
#include "GopShape.h"

namespace Tamrel {

void GopShape::Observe(bool keyFrame, bool hasShownTime, int64_t shownTime) {
  if (keyFrame) {
    // Judges the ended group before its fields are reset below.
    if (GroupClosed()) ++closedGroups;
    tracking = keys > 0;
    ++keys;
    keyShown = shownTime;
    groupClean = hasShownTime;
    followers = 0;
    return;
  }
  if (!tracking) return;
  ++followers;
  if (!hasShownTime) {
    groupClean = false;
  } else if (shownTime < keyShown) {
    groupClean = false;
    open = true;
  }
}

// The unfinished group counts too, from its first clean follower.
bool GopShape::SeenClosed() const { return !open && closedGroups + (GroupClosed() ? 1 : 0) > 0; }

}  // namespace Tamrel
