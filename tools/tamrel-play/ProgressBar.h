// ProgressBar: one line on a terminal, redrawn in place, showing how far
// playback has come.
//
// Threads: called by one thread (the player's control thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace Tamrel {

class ProgressBar {
 public:
  // Draws on out when enabled (tamrel-play enables it when standard error
  // is a terminal); otherwise every call does nothing.
  ProgressBar(std::FILE* out, bool enabled) : out(out), enabled(enabled) {}

  // fraction in [0, 1], or negative when unknown; text follows the bar.
  // Redrawn at most ten times a second unless force.
  void Show(double fraction, const std::string& text, bool force = false);
  // Wipes the line, so that the next output starts on a clean line.
  void Clear();
  // The line Show would draw.
  static std::string Render(double fraction, const std::string& text, int barWidth = 30);

 private:
  std::FILE* out;
  bool enabled;
  bool drawn = false;
  size_t lastLength = 0;
  std::chrono::steady_clock::time_point lastDrawn;
};

}  // namespace Tamrel
