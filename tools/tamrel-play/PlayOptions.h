// PlayOptions: what tamrel-play is asked to do, from its command line.
//
// A plain value; Parse fills it on the main thread before anything plays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Stream.h"

namespace Tamrel {

class PlayOptions {
 public:
  std::string input;               // file or URL; empty: the embedded default clip
  std::vector<std::string> moreInputs;  // further files, each played as its own stream
  int streams = 1;                 // --streams N: input played as N streams
  bool audio = false;              // the first file's sound, in sync with its pictures
  std::string wav;                 // --wav FILE: the sound to a WAV file instead of the sound device
  int window = -1;                 // 1 --window, 0 --no-window, -1 when a display is present and standard input is a terminal
  uint8_t direction = kForward;
  int32_t speed = 1;               // n faster, -n n times slower, 0 no pacing
  bool keyFramesOnly = false;
  bool step = false;               // step mode: one frame per Step
  int64_t begin = -1;              // clip time, ms; -1: from the clip's start
  int64_t end = -1;                // clip time, ms; -1: to the clip's end
  uint64_t threads = 1;            // media threads
  std::string pluginDir;           // empty: found next to the executable
  std::string contactSheet;        // PNG path; empty: none
  int sheetFrames = 16;
  std::string y4m;                 // path or "-"; empty: none
  bool progress = true;            // drawn only when standard error is a terminal
  bool verbose = false;            // the library's and libav*'s own log lines

  static constexpr const char* kDefaultSheet = "tamrel-play-contact-sheet.png";

  enum Outcome { kRun, kHelp, kUsageError };
  // Parses argv. kHelp: --help was asked for; kUsageError: message says why.
  static Outcome Parse(int argc, const char* const* argv, PlayOptions& options, std::string& message);
  static std::string Usage();

  // Backward play of every picture is done in step mode: continuous
  // backward play takes key frames only.
  // More than one stream: played through the mosaic.
  bool ManyStreams() const { return !moreInputs.empty() || streams > 1; }

  bool UsesStepMode() const { return step || (direction == kBackward && !keyFramesOnly); }

  // The directories where the codec plug-in is looked for when --plugins is
  // not given: beside the executable in the build tree, then where an
  // installation puts it.
  static std::vector<std::string> DefaultPluginDirs();
  // The first of DefaultPluginDirs holding the codec module; empty when none.
  static std::string FindPluginDir();
  static constexpr const char* kCodecModule = "tamrel_ffmpeg_codec.so";
};

}  // namespace Tamrel
