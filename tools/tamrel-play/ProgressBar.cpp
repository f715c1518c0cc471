/*
 * Builds the bar as plain text and redraws it over itself with a carriage return. The length of
 * the last line drawn is kept between calls, so that a shorter line or Clear can blank out all of
 * it.
 */
#include "ProgressBar.h"

#include <algorithm>

namespace Tamrel {

std::string ProgressBar::Render(double fraction, const std::string& text, int barWidth) {
  std::string line = "[";
  if (fraction < 0) {
    line += std::string(size_t(barWidth), '?');
    // As wide as the percent field below (seven characters), so the text keeps its column.
    line += "]      ";
  } else {
    const double f = std::min(fraction, 1.0);
    // Rounds to the nearest cell: 0.25 of 30 gives int(8.0) = 8, leaving 22 dots.
    const int filled = int(f * barWidth + 0.5);
    line += std::string(size_t(filled), '#');
    line += std::string(size_t(barWidth - filled), '.');
    char percent[16];
    std::snprintf(percent, sizeof percent, "] %3d%% ", int(f * 100 + 0.5));
    line += percent;
  }
  return line + text;
}

void ProgressBar::Show(double fraction, const std::string& text, bool force) {
  if (!enabled) return;
  const auto now = std::chrono::steady_clock::now();
  // The first draw after construction or Clear is not held back.
  if (drawn && !force && now - lastDrawn < std::chrono::milliseconds(100)) return;
  const std::string line = Render(fraction, text);
  // Spaces wipe what is left of a longer line before.
  const size_t pad = lastLength > line.size() ? lastLength - line.size() : 0;
  std::fprintf(out, "\r%s%s", line.c_str(), std::string(pad, ' ').c_str());
  std::fflush(out);
  lastLength = line.size();
  lastDrawn = now;
  drawn = true;
}

void ProgressBar::Clear() {
  if (!enabled || !drawn) return;
  std::fprintf(out, "\r%s\r", std::string(lastLength, ' ').c_str());
  std::fflush(out);
  drawn = false;
  lastLength = 0;
}

}  // namespace Tamrel
