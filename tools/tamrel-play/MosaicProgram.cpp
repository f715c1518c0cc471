/*
 * Wires the player, the mosaic and the optional outputs together, plays once and turns the outcome
 * into messages and an exit status. Pictures go from the player into the mosaic and from there to
 * the y4m writer and contact sheet; sound goes from the player straight to a WAV file or the
 * speaker. Everything is attached before playback starts, and outputs are closed and the report
 * read only after it has ended. With a window, playback moves to its own thread while this one
 * runs the window.
 */
#include "MosaicProgram.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "AudioOut.h"
#include "ContactSheet.h"
#include "Mosaic.h"
#include "MultiPlayer.h"
#include "PlayerWindow.h"
#include "ProgressBar.h"
#include "SignalWatch.h"
#include "WavWriter.h"
#include "Y4mWriter.h"

namespace Tamrel {

namespace {

// Returns 1 so that callers can write either return Fail(...) or status = Fail(...).
int Fail(const std::string& message) {
  std::fprintf(stderr, "tamrel-play: %s\n", message.c_str());
  return 1;
}

}  // namespace

int MosaicProgram::Run(const PlayOptions& options, StreamAllocator& allocator,
                       const std::atomic<int>& signalled) {
  MultiPlayer player(allocator);
  if (player.Open(options) != 0) return Fail(player.Error());
  // Needs the opened player: the cells come from its streams, with their ids, labels and sizes.
  Mosaic mosaic(player.Cells());
  player.AddSink(&mosaic);

  Y4mWriter y4m;
  if (!options.y4m.empty()) {
    // One mosaic picture per delivered picture: the streams' rate times
    // their number.
    int num, den;
    player.FrameRate(num, den);
    // Four streams at 25/1 give 100/1, which keeps the y4m stream as long as the clip.
    if (y4m.Open(options.y4m, num * int(player.LaneCount()), den) != 0) return Fail(y4m.Error());
    mosaic.AddSink(&y4m);
  }
  std::unique_ptr<ContactSheet> sheet;
  if (!options.contactSheet.empty()) {
    // Tiles are as wide as the mosaic but at most 480.
    sheet = std::make_unique<ContactSheet>(options.sheetFrames, std::min(mosaic.Width(), 480));
    sheet->SetTimeOrigin(player.Origin());  // clip times under the mosaics
    mosaic.AddSink(sheet.get());
  }
  WavWriter wav;
  AudioOut speaker;
  // Sound has one destination: a named WAV file takes the place of the speaker.
  if (options.audio && !options.wav.empty()) {
    if (wav.Open(options.wav) != 0) return Fail(wav.Error());
    player.AddAudioSink(&wav);
  } else if (options.audio) {
    player.AddAudioSink(&speaker);
  }
  const bool windowed = options.window == 1;
  PlayerWindow window(mosaic, player);
  if (windowed) {
    std::string why;
    if (window.Open("tamrel-play", why) != 0) return Fail(why);
    // Each change the viewer makes, with what the status line says.
    player.SetStatusListener([](const MultiPlayer::Status& s, const std::string& what) {
      std::fprintf(stderr, "tamrel-play: %s: %s, %llu pictures shown\n", what.c_str(),
                   PlayerWindow::StatusText(s).c_str(), static_cast<unsigned long long>(s.delivered));
    });
  }
  // The bar is drawn only without a window, when asked for, and when standard error is a terminal,
  // so redirected output stays free of it.
  ProgressBar bar(stderr, !windowed && options.progress && ::isatty(STDERR_FILENO) != 0);
  player.SetProgressBar(&bar);
  std::fprintf(stderr, "tamrel-play: %s\n", player.Describe().c_str());

  SignalWatch watch(signalled, player);
  int played = 0;
  if (windowed) {
    // SDL's events belong to the main thread: the playback has its own.
    std::atomic<bool> over{false};
    // `played` is a plain int: the thread writes it and this one reads it only after join. The
    // atomic flag tells the window loop, still running, that playback is over.
    std::thread playback([&] {
      played = player.PlayInteractive();
      over.store(true);
    });
    window.Run(over);
    playback.join();
  } else {
    played = player.Play();
  }
  watch.Stop();

  // Starts at success; each failure below sets it to 1 and nothing sets it back, so later steps
  // still run after an earlier one failed.
  int status = 0;
  const MultiPlayer::Report report = player.GetReport();
  // The file is closed whatever playback returned, but a close error is reported only if playback
  // succeeded, leaving the playback error as the one message.
  if (!options.wav.empty() && wav.Close() != 0 && played == 0) status = Fail(wav.Error());
  if (!speaker.Warning().empty()) std::fprintf(stderr, "tamrel-play: warning: %s\n", speaker.Warning().c_str());
  if (options.audio)
    std::fprintf(stderr, "tamrel-play: %llu sound frames played%s%s\n",
                 static_cast<unsigned long long>(report.audioFrames), options.wav.empty() ? "" : " into ",
                 options.wav.c_str());
  if (!options.y4m.empty() && y4m.Close() != 0 && played == 0) status = Fail("cannot write the y4m stream: " + y4m.Error());
  // With no picture delivered there is nothing to put on a sheet, and none is written.
  if (sheet && report.delivered > 0) {
    std::string why;
    if (sheet->Write(options.contactSheet, why) == 0)
      std::fprintf(stderr, "tamrel-play: contact sheet of %zu mosaics written to %s\n", sheet->ChosenTimes().size(),
                   options.contactSheet.c_str());
    else
      status = Fail(why);
  }
  if (!player.Warning().empty()) std::fprintf(stderr, "tamrel-play: warning: %s\n", player.Warning().c_str());
  // Interactive play gives totals only. Shown pictures add up over all its sessions while the
  // candidates are those of the last one, so a missing count would mean nothing.
  if (windowed) {
    std::fprintf(stderr, "tamrel-play: %llu pictures shown in %.2f s\n",
                 static_cast<unsigned long long>(report.delivered), report.wallSeconds);
    if (played != 0) status = Fail(player.Error());
    return status;
  }
  for (const MultiPlayer::LaneReport& lane : report.lanes) {
    // 250 pictures in 10 s are 25.0 fps; a zero duration gives 0 instead of a division by zero.
    const double fps = report.wallSeconds > 0 ? double(lane.delivered) / report.wallSeconds : 0;
    std::fprintf(stderr, "tamrel-play: stream %s: %llu of %llu pictures shown, %llu missing, %.1f fps\n",
                 lane.label.c_str(), static_cast<unsigned long long>(lane.delivered),
                 static_cast<unsigned long long>(lane.candidates),
                 static_cast<unsigned long long>(lane.candidates > lane.delivered ? lane.candidates - lane.delivered : 0),
                 fps);
  }
  std::fprintf(stderr,
               "tamrel-play: %llu of the %llu pictures of %zu streams shown, %llu missing, %llu out of time order, "
               "%.2f s\n",
               static_cast<unsigned long long>(report.delivered), static_cast<unsigned long long>(report.candidates),
               report.lanes.size(), static_cast<unsigned long long>(report.dropped),
               static_cast<unsigned long long>(report.outOfOrder), report.wallSeconds);
  // Comes last, after the summary, so the reason of a failed playback ends the output.
  if (played != 0) status = Fail(player.Error());
  return status;
}

}  // namespace Tamrel
