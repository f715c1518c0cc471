/*
 * Runs one playback from Open to teardown and copies the outcome into public fields; the player
 * lives in an inner scope, so that leaks are counted only after its destructor has run.
 */
#include "PlayRun.h"

#include "LedgerAllocator.h"

namespace Tamrel::Test {

std::string PlayRun::ClipPath(const std::string& name) { return std::string(TAMREL_PLAY_CLIP_DIR) + "/" + name; }

PlayOptions PlayRun::Options(const std::string& file) {
  PlayOptions o;
  o.input = file;
  o.speed = 0;
  o.pluginDir = TAMREL_CODEC_PLUGIN_DIR;
  o.progress = false;
  return o;
}

PlayRun::PlayRun(const PlayOptions& options, int sinkFailsAfter, Host host) {
  // Declared before the player, ledger and sink outlive it, as it is handed both.
  LedgerAllocator ledger;
  CollectingSink sink(sinkFailsAfter);
  {
    Player player(ledger);
    if (host == Host::kSlowUntilPaused) sink.HoldFirstUntil([&player] { return player.GetReport().pauses > 0; });
    player.AddSink(&sink);
    opened = player.Open(options);
    if (opened == 0) played = player.Play();
    error = player.Error();
    warning = player.Warning();
    report = player.GetReport();
    origin = player.Origin();
  }
  frames = sink.Frames();
  recordsOut = ledger.Outstanding();
  ledger.ExpectNoneOutstanding("after the player");
}

}  // namespace Tamrel::Test
