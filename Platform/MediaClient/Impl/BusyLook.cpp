#include "BusyLook.h"

#include <algorithm>

namespace Tamrel {

void BusyLook::OnTake(int64_t nowUs) {
  if (taken) {
    const int64_t gap = std::clamp<int64_t>(nowUs - lastTakeUs, 0, kLongestCountedGapUs);
    // A mean over the last four or so intervals.
    meanGapUs = meanGapUs < 0 ? gap : meanGapUs + (gap - meanGapUs) / 4;
  }
  lastTakeUs = nowUs;
  taken = true;
}

int64_t BusyLook::LookUs(int64_t nowUs) const {
  if (!taken) return 0;
  // Work that came more slowly than the longest look would not be met by
  // it: only the short look follows each take.
  const int64_t window = meanGapUs >= 0 && meanGapUs <= kMaxLookUs
                             ? std::clamp<int64_t>(2 * meanGapUs, kMinLookUs, kMaxLookUs)
                             : kMinLookUs;
  const int64_t since = nowUs - lastTakeUs;
  return since >= 0 && since < window ? window - since : 0;
}

}  // namespace Tamrel
