// tamrel-play: plays the video track of a file or URL through the search
// client, forward or backward, at any speed, continuously or frame by
// frame, and writes what it delivers as a contact sheet (PNG) and/or a
// YUV4MPEG2 stream. Without a file it plays its built-in clip.
//
//   tamrel-play [options] [file-or-URL]     (tamrel-play --help lists them)
//
// Exit status: 0 played; 1 the source could not be played, or playback broke
// off (the message says why); 2 a usage error. Messages and the summary go
// to standard error, so that standard output can carry the y4m stream.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "ContactSheet.h"
#include "HeapStreamAllocator.h"
#include "LogControl.h"
#include "MosaicProgram.h"
#include "PlayerWindow.h"
#include "PlayOptions.h"
#include "Player.h"
#include "ProgressBar.h"
#include "SignalWatch.h"
#include "Y4mWriter.h"

namespace {

// Set by the handler, read by the signal watch's thread: a lock-free
// atomic is both safe in a handler and free of a data race between them.
std::atomic<int> signalled{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int) { signalled.store(1); }

int Fail(const std::string& message) {
  std::fprintf(stderr, "tamrel-play: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Tamrel;
  PlayOptions options;
  std::string message;
  switch (PlayOptions::Parse(argc, argv, options, message)) {
    case PlayOptions::kHelp:
      std::fputs(PlayOptions::Usage().c_str(), stdout);
      return 0;
    case PlayOptions::kUsageError:
      std::fprintf(stderr, "tamrel-play: %s (tamrel-play --help lists the options)\n", message.c_str());
      return 2;
    case PlayOptions::kRun:
      break;
  }
  if (options.verbose) {
    SetLogLevelEnabled(2, true);
    SetLogLevelEnabled(5, true);
    av_log_set_level(AV_LOG_WARNING);
  } else {
    av_log_set_level(AV_LOG_QUIET);  // failures are reported here, in one line each
  }
  // A reader of the y4m stream that goes away must end playback, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  HeapStreamAllocator allocator;
  int status = 0;
  // A window when asked for, or by default when a viewer runs the program
  // from a terminal on a display; never while the y4m stream goes to
  // standard output.
  if (options.window < 0)
    options.window = PlayerWindow::DisplayPresent() && ::isatty(STDIN_FILENO) != 0 && options.y4m != "-" ? 1 : 0;
  if (options.ManyStreams() || options.window == 1 || options.audio) {
    status = MosaicProgram::Run(options, allocator, signalled);
  } else {
    Player player(allocator);
    if (player.Open(options) != 0) return Fail(player.Error());

    Y4mWriter y4m;
    if (!options.y4m.empty()) {
      if (y4m.Open(options.y4m, player.Track().frameRateNum, player.Track().frameRateDen,
                 player.Track().chromaSiting) != 0)
        return Fail(y4m.Error());
      player.AddSink(&y4m);
    }
    std::unique_ptr<ContactSheet> sheet;
    if (!options.contactSheet.empty()) {
      sheet = std::make_unique<ContactSheet>(options.sheetFrames);
      sheet->SetTimeOrigin(player.Origin());
      player.AddSink(sheet.get());
    }
    ProgressBar bar(stderr, options.progress && ::isatty(STDERR_FILENO) != 0);
    player.SetProgressBar(&bar);
    std::fprintf(stderr, "tamrel-play: %s\n", player.Describe().c_str());

    // Ctrl-C ends playback early; what was delivered is still written.
    SignalWatch watch(signalled, player);
    const int played = player.Play();
    watch.Stop();

    const Player::Report report = player.GetReport();
    if (!options.y4m.empty() && y4m.Close() != 0 && played == 0) {
      Fail("cannot write the y4m stream: " + y4m.Error());
      status = 1;
    }
    if (sheet && report.delivered > 0) {
      std::string why;
      if (sheet->Write(options.contactSheet, why) == 0) {
        std::fprintf(stderr, "tamrel-play: contact sheet of %zu frames written to %s\n",
                     sheet->ChosenTimes().size(), options.contactSheet.c_str());
      } else {
        Fail(why);
        status = 1;
      }
    }
    if (!player.Warning().empty()) std::fprintf(stderr, "tamrel-play: warning: %s\n", player.Warning().c_str());
    const double fps = report.wallSeconds > 0 ? double(report.delivered) / report.wallSeconds : 0;
    // What the file holds in the asked range against what was shown.
    std::fprintf(stderr, "tamrel-play: %llu of the %llu pictures in the range shown, %llu missing, %.2f s, %.1f fps\n",
                 static_cast<unsigned long long>(report.delivered),
                 static_cast<unsigned long long>(report.candidates),
                 static_cast<unsigned long long>(report.dropped), report.wallSeconds, fps);
    if (played != 0) status = Fail(player.Error());
  }
  // Every record the client took must have come back by now.
  if (allocator.Outstanding() != 0)
    status = Fail(std::to_string(allocator.Outstanding()) + " records were not given back");
  return status;
}
