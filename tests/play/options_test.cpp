// tamrel-play's command line: what each option sets, the defaults, and
// every usage error; and the progress bar's line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "PlayOptions.h"
#include "ProgressBar.h"

namespace Tamrel::Test {
namespace {

// One command line and what parsing it must give; args leaves out the program name, which the test
// puts in front.
struct ParseCase {
  const char* name;
  std::vector<const char*> args;
  PlayOptions::Outcome outcome;
  // Left null where the outcome alone matters; the test asks before calling, since calling an
  // empty std::function throws.
  std::function<void(const PlayOptions&)> check;  // for kRun
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Some rows work as pairs: speed 0 with key frames only is accepted with --step and refused
// without it, so changing one rule in Parse can break either row.
const ParseCase kParseCases[] = {
    {"Defaults", {}, PlayOptions::kRun,
     [](const PlayOptions& o) {
       EXPECT_TRUE(o.input.empty());
       EXPECT_EQ(o.direction, kForward);
       EXPECT_EQ(o.speed, 1);
       EXPECT_EQ(o.threads, 1u);
       // -1 stands for an open end of the range, as 0 is a real clip time.
       EXPECT_EQ(o.begin, -1);
       EXPECT_EQ(o.end, -1);
       EXPECT_EQ(o.contactSheet, PlayOptions::kDefaultSheet);
       EXPECT_EQ(o.sheetFrames, 16);
       EXPECT_FALSE(o.UsesStepMode());
     }},
    {"Everything", {"--speed", "-4", "--threads", "3", "--begin", "100", "--end", "900", "--frames", "25",
                    "--contact-sheet", "s.png", "--y4m", "-", "--plugins", "/p", "--no-progress", "--verbose",
                    "clip.mp4"},
     PlayOptions::kRun,
     [](const PlayOptions& o) {
       EXPECT_EQ(o.input, "clip.mp4");
       // The value after --speed may itself begin with a dash: -4 is read as a number here, not as
       // an unknown option.
       EXPECT_EQ(o.speed, -4);
       EXPECT_EQ(o.threads, 3u);
       EXPECT_EQ(o.begin, 100);
       EXPECT_EQ(o.end, 900);
       EXPECT_EQ(o.sheetFrames, 25);
       EXPECT_EQ(o.contactSheet, "s.png");
       EXPECT_EQ(o.y4m, "-");
       EXPECT_EQ(o.pluginDir, "/p");
       EXPECT_FALSE(o.progress);
       EXPECT_TRUE(o.verbose);
     }},
    {"Y4mAloneWritesNoSheet", {"--y4m", "out.y4m"}, PlayOptions::kRun,
     [](const PlayOptions& o) { EXPECT_TRUE(o.contactSheet.empty()); }},
    {"BackwardPlaysEveryPictureInStepMode", {"--backward"}, PlayOptions::kRun,
     [](const PlayOptions& o) { EXPECT_TRUE(o.UsesStepMode()); }},
    {"BackwardKeyFramesPlayContinuously", {"--backward", "--key-frames-only"}, PlayOptions::kRun,
     [](const PlayOptions& o) { EXPECT_FALSE(o.UsesStepMode()); }},
    {"StepForward", {"--step"}, PlayOptions::kRun, [](const PlayOptions& o) { EXPECT_TRUE(o.UsesStepMode()); }},
    {"UnpacedKeyFramesStepByStep", {"--speed", "0", "--key-frames-only", "--step"}, PlayOptions::kRun, nullptr},
    {"Help", {"--help"}, PlayOptions::kHelp, nullptr},
    {"SpeedWithoutValue", {"--speed"}, PlayOptions::kUsageError, nullptr},
    {"SpeedNotANumber", {"--speed", "fast"}, PlayOptions::kUsageError, nullptr},
    {"SpeedTooHigh", {"--speed", "1001"}, PlayOptions::kUsageError, nullptr},
    {"NoThreads", {"--threads", "0"}, PlayOptions::kUsageError, nullptr},
    {"TooManyThreads", {"--threads", "21"}, PlayOptions::kUsageError, nullptr},
    {"NegativeBegin", {"--begin", "-5"}, PlayOptions::kUsageError, nullptr},
    {"BeginAfterEnd", {"--begin", "900", "--end", "100"}, PlayOptions::kUsageError, nullptr},
    {"NoFrames", {"--frames", "0"}, PlayOptions::kUsageError, nullptr},
    {"UnknownOption", {"--loud"}, PlayOptions::kUsageError, nullptr},
    {"SeveralFiles", {"a.mp4", "--threads", "4", "b.mp4", "c.mp4"}, PlayOptions::kRun,
     [](const PlayOptions& o) {
       EXPECT_EQ(o.input, "a.mp4");
       EXPECT_EQ(o.moreInputs, (std::vector<std::string>{"b.mp4", "c.mp4"}));
       // Extra files alone make this true; no --streams was given.
       EXPECT_TRUE(o.ManyStreams());
     }},
    {"OneFileAsStreams", {"--streams", "16", "a.mp4"}, PlayOptions::kRun,
     [](const PlayOptions& o) {
       EXPECT_EQ(o.streams, 16);
       EXPECT_TRUE(o.moreInputs.empty());
       // The other way to many streams: the count alone, with moreInputs empty.
       EXPECT_TRUE(o.ManyStreams());
     }},
    {"TooManyStreams", {"--streams", "65"}, PlayOptions::kUsageError, nullptr},
    {"SoundToAWavFile", {"--wav", "out.wav", "a.mp4"}, PlayOptions::kRun,
     [](const PlayOptions& o) {
       // The arguments hold only --wav, so that option must switch the sound on by itself.
       EXPECT_TRUE(o.audio);
       EXPECT_EQ(o.wav, "out.wav");
     }},
    // The client plays sound only forward and continuously, with one stream.
    {"SoundBackward", {"--audio", "--backward"}, PlayOptions::kUsageError, nullptr},
    {"SoundOfSeveralStreams", {"--audio", "--streams", "2"}, PlayOptions::kUsageError, nullptr},
    {"Windows", {"--window"}, PlayOptions::kRun, [](const PlayOptions& o) { EXPECT_EQ(o.window, 1); }},
    {"NoWindow", {"--no-window"}, PlayOptions::kRun, [](const PlayOptions& o) { EXPECT_EQ(o.window, 0); }},
    {"StreamsOfSeveralFiles", {"--streams", "2", "a.mp4", "b.mp4"}, PlayOptions::kUsageError, nullptr},
    // The client refuses to play key frames without pacing.
    {"UnpacedKeyFrames", {"--speed", "0", "--key-frames-only"}, PlayOptions::kUsageError, nullptr},
};

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, SetsWhatTheArgumentsSay) {
  const ParseCase& c = GetParam();
  // No null pointer follows the last entry, unlike in main's argv, so the count passed to Parse is
  // the only bound it may rely on.
  std::vector<const char*> argv = {"tamrel-play"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  PlayOptions o;
  std::string message;
  // A wrong outcome ends the test here, so the checks below never look at options from a parse
  // that went another way.
  ASSERT_EQ(PlayOptions::Parse(int(argv.size()), argv.data(), o, message), c.outcome) << message;
  if (c.outcome == PlayOptions::kUsageError) { EXPECT_FALSE(message.empty()); }
  if (c.check) c.check(o);
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(CommandLines, Parse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProgressBar, RendersTheFractionAndTheText) {
  // Half of 10 cells gives 5 filled ones; the percentage is padded to three digits.
  EXPECT_EQ(ProgressBar::Render(0.5, "1.00 s", 10), "[#####.....]  50% 1.00 s");
  EXPECT_EQ(ProgressBar::Render(0.0, "", 4), "[....]   0% ");
  // A fraction above 1 is held at 1: all 4 cells are filled and 100% is shown, not 170%.
  EXPECT_EQ(ProgressBar::Render(1.7, "x", 4), "[####] 100% x");
  // A negative fraction means that the progress is unknown: question marks fill the bar and blanks
  // replace the percentage, so the text starts in the same column as in the line above.
  EXPECT_EQ(ProgressBar::Render(-1, "x", 4), "[????]      x");
}

}  // namespace
}  // namespace Tamrel::Test
