// PlayRun: one playback of tamrel-play's Player over a ledger allocator,
// with a CollectingSink, checked for leaks once the player is gone; and the
// paths and options the tests share.
//
// Used on the test's thread.
#pragma once

#include <string>
#include <vector>

#include "CollectingSink.h"
#include "PlayOptions.h"
#include "Player.h"

namespace Tamrel::Test {

class PlayRun {
 public:
  // A clip made for the tests.
  static std::string ClipPath(const std::string& name);
  // Plays file (a path; empty: the built-in clip) without pacing, with the
  // build tree's codec plug-in and no progress bar.
  static PlayOptions Options(const std::string& file);

  enum class Host {
    kPrompt,             // takes every picture at once
    kSlowUntilPaused,    // holds the first picture until the client asked to pause
  };
  // Opens and plays; a ledger owns every record and reports leaks, double
  // and foreign releases when the run ends. sinkFailsAfter >= 0: the sink
  // refuses pictures after that many.
  explicit PlayRun(const PlayOptions& options, int sinkFailsAfter = -1, Host host = Host::kPrompt);

  int opened = -1;  // Player::Open's result
  int played = -1;  // Player::Play's result; -1 when it did not open
  std::string error;
  std::string warning;
  Player::Report report;
  int64_t origin = 0;       // record time of clip time 0
  std::vector<CollectedFrame> frames;
  uint64_t recordsOut = 0;  // records still out after the player was destroyed
};

}  // namespace Tamrel::Test
