/*
 * Turns the command line into a PlayOptions value and finds the directory of the codec plug-in.
 * Parse reads the arguments from left to right and rejects a bad value on the spot; combinations
 * are judged only after the last argument, because the options may come in any order. The default
 * contact sheet is settled last, once it is known which outputs were asked for. The plug-in search
 * is independent of Parse: it derives candidate directories from the running executable's path and
 * takes the first that holds the module.
 */
#include "PlayOptions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Tamrel {

namespace {

// Accepts the text only when strtoll consumed it to the end and the number lies in low to high,
// both included. "12x" stops at the x and fails, and "abc" fails because nothing was consumed.
// errno is cleared first since strtoll sets it on overflow but never resets it. On failure value
// keeps what it had.
bool ParseInteger(const char* text, long long low, long long high, long long& value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

// Follows symbolic links, so a link to a regular file counts; a directory or a path that cannot be
// examined does not.
bool IsFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Empty when the link cannot be read, which DefaultPluginDirs takes as having no directories to
// offer.
std::string ExecutableDir() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length it returned sets the string's end.
  std::string exe(path, size_t(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

std::string PlayOptions::Usage() {
  return "usage: tamrel-play [options] [file-or-URL ...]\n"
         "Plays the video track of a file or URL through the search client; without\n"
         "one, plays the built-in clip and writes its contact sheet. Several files are\n"
         "played together, each as its own stream, in one time order, as a mosaic.\n"
         "  --backward           play backward (every picture, in step mode)\n"
         "  --speed N            N times faster; -N: N times slower; 0: no pacing (default 1)\n"
         "  --key-frames-only    only key frames (backward: continuous play)\n"
         "  --step               step mode: the client delivers one frame per step\n"
         "  --begin MS           start of the range to play, ms from the clip's start\n"
         "  --end MS             end of the range to play, ms from the clip's start\n"
         "  --threads N          media threads of the client, 1 to 20 (default 1)\n"
         "  --streams N          play the one file as N streams (1 to 64), each shifted by\n"
         "                       a fraction of a picture, as a mosaic\n"
         "  --contact-sheet PNG  write a grid of evenly spaced frames as a PNG\n"
         "  --frames N           frames on the contact sheet (default 16)\n"
         "  --y4m FILE           write the frames as YUV4MPEG2 (I420); - for standard output\n"
         "  --plugins DIR        directory of the codec plug-in module\n"
         "  --audio              play the sound (AAC, G.711) in sync with the pictures\n"
         "  --wav FILE           the sound to a 16-bit PCM WAV file instead of the device\n"
         "  --window             play in a window (the default on a display, from a terminal):\n"
         "                       space pause, Right/Left step, Up/Down speed, B reverse,\n"
         "                       K key frames only, Home/End, Q or Esc quit\n"
         "  --no-window          no window: contact sheet, y4m and summary only\n"
         "  --no-progress        no progress bar\n"
         "  --verbose            the client's and FFmpeg's log lines on standard error\n"
         "  --help               this text\n"
         "Without --contact-sheet and --y4m the contact sheet goes to " +
         std::string(kDefaultSheet) + ".\n";
}

// The caller's options are reset first, so nothing of an earlier value survives. After kUsageError
// or kHelp they hold whatever was parsed up to that point and have not passed the combination
// checks.
PlayOptions::Outcome PlayOptions::Parse(int argc, const char* const* argv, PlayOptions& o, std::string& message) {
  o = PlayOptions();
  bool sheetGiven = false;
  bool inputGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options taking a value.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Claims the next argument by advancing the loop's index, so that it is not parsed again as an
    // option or input. Its first character is not looked at, which is what lets "--speed -4" work.
    auto needValue = [&]() -> bool {
      if (value != nullptr) {
        ++i;
        return true;
      }
      message = arg + " needs a value";
      return false;
    };
    long long n = 0;
    if (arg == "--help" || arg == "-h") {
      // Returns at once, so later arguments are not examined; an error in an earlier one has
      // already been reported instead.
      return kHelp;
    } else if (arg == "--backward") {
      o.direction = kBackward;
    } else if (arg == "--key-frames-only") {
      o.keyFramesOnly = true;
    } else if (arg == "--step") {
      o.step = true;
    } else if (arg == "--audio") {
      o.audio = true;
    } else if (arg == "--wav") {
      if (!needValue()) return kUsageError;
      // A WAV file implies the sound: --audio need not be given too, and the limits on --audio
      // checked below apply here as well.
      o.wav = value;
      o.audio = true;
    } else if (arg == "--window") {
      o.window = 1;
    } else if (arg == "--no-window") {
      o.window = 0;
    } else if (arg == "--no-progress") {
      o.progress = false;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--speed") {
      if (!needValue()) return kUsageError;
      if (!ParseInteger(value, -1000, 1000, n)) {
        message = "--speed takes a whole number from -1000 to 1000";
        return kUsageError;
      }
      o.speed = int32_t(n);
    } else if (arg == "--begin" || arg == "--end") {
      if (!needValue()) return kUsageError;
      // The upper limit leaves headroom in int64_t: a few times of this size can still be added
      // together without overflow.
      if (!ParseInteger(value, 0, INT64_MAX / 4, n)) {
        message = arg + " takes a time in milliseconds, 0 or more";
        return kUsageError;
      }
      (arg == "--begin" ? o.begin : o.end) = n;
    } else if (arg == "--threads") {
      if (!needValue()) return kUsageError;
      if (!ParseInteger(value, 1, 20, n)) {
        message = "--threads takes a number from 1 to 20";
        return kUsageError;
      }
      o.threads = uint64_t(n);
    } else if (arg == "--streams") {
      if (!needValue()) return kUsageError;
      if (!ParseInteger(value, 1, 64, n)) {
        message = "--streams takes a number from 1 to 64";
        return kUsageError;
      }
      o.streams = int(n);
    } else if (arg == "--frames") {
      if (!needValue()) return kUsageError;
      if (!ParseInteger(value, 1, 100, n)) {
        message = "--frames takes a number from 1 to 100";
        return kUsageError;
      }
      o.sheetFrames = int(n);
    } else if (arg == "--contact-sheet") {
      if (!needValue()) return kUsageError;
      o.contactSheet = value;
      sheetGiven = true;
    } else if (arg == "--y4m") {
      if (!needValue()) return kUsageError;
      o.y4m = value;
    } else if (arg == "--plugins") {
      if (!needValue()) return kUsageError;
      o.pluginDir = value;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is one character long, so it does not come here but is taken as an input.
      message = "unknown option " + arg;
      return kUsageError;
    } else if (!inputGiven) {
      // inputGiven marks the first input; those after it go to moreInputs in command-line order,
      // and a single one of these is enough to make ManyStreams true.
      o.input = arg;
      inputGiven = true;
    } else {
      o.moreInputs.push_back(arg);
    }
  }
  if (o.audio && (o.ManyStreams() || o.direction == kBackward || o.step)) {
    // The client plays sound only forward and continuously, and shows
    // nothing but the synchronised stream meanwhile.
    message = "--audio plays one file forward, continuously";
    return kUsageError;
  }
  // "--streams 1" with several files passes, as it asks for nothing beyond the default.
  if (!o.moreInputs.empty() && o.streams > 1) {
    message = "--streams plays one file as several streams; it cannot be combined with several files";
    return kUsageError;
  }
  // Both default to -1, so the order is checked only when both were given. Equal times are
  // allowed.
  if (o.begin >= 0 && o.end >= 0 && o.begin > o.end) {
    message = "--begin is later than --end";
    return kUsageError;
  }
  // Concerns continuous play only. "--speed 0 --key-frames-only" is refused, also with --backward,
  // since key frames backward play continuously; adding --step makes it acceptable.
  if (o.speed == 0 && o.keyFramesOnly && !o.UsesStepMode()) {
    message = "--speed 0 cannot be combined with --key-frames-only";
    return kUsageError;
  }
  // With "--y4m -" alone no sheet is written. sheetGiven keeps an explicitly empty sheet path from
  // being replaced by the default.
  if (o.contactSheet.empty() && o.y4m.empty() && !sheetGiven) o.contactSheet = kDefaultSheet;
  return kRun;
}

std::vector<std::string> PlayOptions::DefaultPluginDirs() {
  std::vector<std::string> dirs;
  const std::string here = ExecutableDir();
  if (here.empty()) return dirs;
  dirs.push_back(here + "/" TAMREL_PLAY_BUILD_PLUGIN_DIR);
  dirs.push_back(here + "/" TAMREL_PLAY_INSTALLED_PLUGIN_DIR);
  return dirs;
}

// The order of DefaultPluginDirs decides when both directories hold the module: the build tree
// wins over the installation.
std::string PlayOptions::FindPluginDir() {
  for (const std::string& dir : DefaultPluginDirs()) {
    if (!IsFile(dir + "/" + kCodecModule)) continue;
    char resolved[PATH_MAX];
    // Symbolic links and ".." parts are resolved where possible; if that fails, the directory is
    // used as it was composed, since the module was found through it.
    return ::realpath(dir.c_str(), resolved) != nullptr ? std::string(resolved) : dir;
  }
  return {};
}

}  // namespace Tamrel
