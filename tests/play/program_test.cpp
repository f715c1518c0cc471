// The tamrel-play program itself: what it exits with and prints for each
// kind of failure (one line), and what it writes when it plays its built-in
// clip: the contact sheet, the y4m stream on standard output, the summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
}

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "PlayRun.h"
#include "WaitFor.h"

namespace Tamrel::Test {
namespace {

struct Outcome {
  int status = -1;
  std::vector<std::string> errorLines;
  std::string output;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the program with args in dir, standard output and error to files.
Outcome RunProgram(const std::string& args, const std::string& dir = ::testing::TempDir()) {
  // ctest runs tests side by side: every run has files of its own.
  const std::string stem = dir + "/program_" + std::to_string(::getpid());
  const std::string out = stem + ".out", err = stem + ".err";
  const std::string command = "cd '" + dir + "' && '" TAMREL_PLAY_PROGRAM "' " + args + " > '" + out + "' 2> '" +
                              err + "' < /dev/null";
  const int raw = std::system(command.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.output = ReadText(out);
  const std::string errors = ReadText(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) o.errorLines.push_back(line);
  return o;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

struct FailureCase {
  const char* name;
  std::string args;
  int status;
  const char* says;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ProgramFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProgramFails, WithOneMessageAndItsStatus) {
  const FailureCase& c = GetParam();
  const Outcome o = RunProgram(c.args);
  EXPECT_EQ(o.status, c.status) << Joined(o.errorLines);
  ASSERT_EQ(o.errorLines.size(), 1u) << Joined(o.errorLines);
  EXPECT_EQ(o.errorLines[0].rfind("tamrel-play: ", 0), 0u) << o.errorLines[0];
  EXPECT_NE(o.errorLines[0].find(c.says), std::string::npos) << o.errorLines[0];
  EXPECT_TRUE(o.output.empty());
}

const FailureCase kFailures[] = {
    {"MissingFile", "'" + PlayRun::ClipPath("no_such.mp4") + "'", 1, "No such file or directory"},
    {"NoVideoTrack", "'" + PlayRun::ClipPath("sound.wav") + "'", 1, "has no video track"},
    {"UnsupportedCodec", "'" + PlayRun::ClipPath("ffv1.mkv") + "'", 1, "unsupported video codec ffv1"},
    {"NoPluginDirectory", "--plugins /no/such/dir", 1, "does not exist"},
    // Reordered pictures without presentation times: no range can be placed.
    {"RangeWithoutPresentationTimes", "--begin 300 '" + PlayRun::ClipPath("h264_bframes.avi") + "'", 1,
     "gives them no presentation times"},
    {"UnknownOption", "--loud", 2, "unknown option --loud"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProgramFails, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A file cut short plays what it has, then fails with the reason.
TEST(Program, FileCutShortExitsWithItsReason) {
  const std::string clip = ReadText(PlayRun::ClipPath("gop.mp4"));
  const std::string path = ::testing::TempDir() + "/program_cut_" + std::to_string(::getpid()) + ".mp4";
  std::ofstream(path, std::ios::binary) << clip.substr(0, clip.size() * 2 / 3);
  const Outcome o = RunProgram("--speed 0 --y4m /dev/null '" + path + "'");
  std::remove(path.c_str());
  EXPECT_EQ(o.status, 1);
  ASSERT_FALSE(o.errorLines.empty());
  EXPECT_NE(o.errorLines.back().find("could be read (the file is cut short or damaged)"), std::string::npos)
      << Joined(o.errorLines);
}

// Without a file: the built-in clip, and its contact sheet in the current
// directory, found with the plug-in next to the program.
TEST(Program, PlaysItsClipAndWritesTheContactSheet) {
  const std::string dir = ::testing::TempDir() + "/program_default_" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
  const Outcome o = RunProgram("--speed 0 --frames 9", dir);
  ASSERT_EQ(o.status, 0) << Joined(o.errorLines);
  const std::string text = Joined(o.errorLines);
  EXPECT_NE(text.find("the built-in clip: H.264 320x240, 25 fps, 4.00 s"), std::string::npos) << text;
  EXPECT_NE(text.find("contact sheet of 9 frames written to tamrel-play-contact-sheet.png"), std::string::npos)
      << text;
  EXPECT_NE(o.errorLines.back().find("100 of the 100 pictures in the range shown, 0 missing"), std::string::npos)
      << text;

  const std::string png = ReadText(dir + "/tamrel-play-contact-sheet.png");
  std::system(("rm -rf '" + dir + "'").c_str());
  ASSERT_FALSE(png.empty());
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ASSERT_EQ(av_new_packet(packet, int(png.size())), 0);
  std::copy(png.begin(), png.end(), packet->data);
  ASSERT_EQ(avcodec_send_packet(context, packet), 0);
  ASSERT_EQ(avcodec_receive_frame(context, frame), 0);
  // Three by three thumbnails of 240x180, each with its 21-pixel time
  // label under it, with 4-pixel gaps.
  EXPECT_EQ(frame->width, 3 * 240 + 4 * 4);
  EXPECT_EQ(frame->height, 3 * (180 + 21) + 4 * 4);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
}

// The y4m stream on standard output, backward: header, then 100 frames.
TEST(Program, WritesY4mToStandardOutput) {
  const Outcome o = RunProgram("--speed 0 --backward --y4m -");
  ASSERT_EQ(o.status, 0) << Joined(o.errorLines);
  // H.264 sites its chroma left, as FFmpeg's own writer says.
  const std::string header = "YUV4MPEG2 W320 H240 F25:1 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2\n";
  ASSERT_EQ(o.output.size(), header.size() + 100 * (6 + 320 * 240 * 3 / 2));
  EXPECT_EQ(o.output.substr(0, header.size()), header);
  EXPECT_EQ(o.output.substr(header.size(), 6), "FRAME\n");
}

// An odd-size 4:2:0 file as a y4m stream: whole pictures (chroma rounded
// up), the stream's frame rate and chroma siting as FFmpeg writes them, and
// FFmpeg's own pictures.
TEST(Program, WritesOddSizesWholeWithTheSourcesRateAndSiting) {
  const std::string clip = PlayRun::ClipPath("odd_321x241.mp4");
  const Outcome o = RunProgram("--speed 0 --y4m - '" + clip + "'");
  ASSERT_EQ(o.status, 0) << Joined(o.errorLines);
  const std::string header = "YUV4MPEG2 W321 H241 F25:1 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2\n";
  const size_t picture = 321 * 241 + 2 * 161 * 121;
  ASSERT_EQ(o.output.size(), header.size() + 25 * (6 + picture));
  EXPECT_EQ(o.output.substr(0, header.size()), header);
  // FFmpeg's MD5 of each picture, as its framemd5 muxer wrote them.
  std::vector<std::string> expected;
  std::istringstream lines(ReadText(clip + ".framemd5"));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') expected.push_back(line.substr(line.rfind(' ') + 1));
  ASSERT_EQ(expected.size(), 25u);
  for (size_t i = 0; i < 25; ++i) {
    const size_t at = header.size() + i * (6 + picture);
    EXPECT_EQ(o.output.substr(at, 6), "FRAME\n");
    uint8_t sum[16];
    av_md5_sum(sum, reinterpret_cast<const uint8_t*>(o.output.data()) + at + 6, int(picture));
    char text[33];
    for (int k = 0; k < 16; ++k) std::snprintf(text + 2 * k, 3, "%02x", sum[k]);
    EXPECT_EQ(text, expected[i]) << "picture " << i;
  }
  EXPECT_NE(o.errorLines.back().find("25 of the 25 pictures in the range shown, 0 missing"), std::string::npos)
      << Joined(o.errorLines);
}

// The y4m header carries the stream's own rate, as FFmpeg's writer does,
// not the average that a left-out picture bends.
TEST(Program, Y4mRateIsTheStreamsOwn) {
  const Outcome o = RunProgram("--speed 0 --y4m - '" + PlayRun::ClipPath("gap_25fps.mp4") + "'");
  ASSERT_EQ(o.status, 0) << Joined(o.errorLines);
  EXPECT_EQ(o.output.substr(0, o.output.find('\n')), "YUV4MPEG2 W64 H64 F25:1 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2");
  EXPECT_NE(o.errorLines.back().find("49 of the 49 pictures in the range shown"), std::string::npos)
      << Joined(o.errorLines);
}

// Ctrl-C while playing, one stream or several: the playback ends early,
// the summary counts what was shown, and the program exits 0 with the
// interruption as a warning.
TEST(Program, InterruptEndsPlaybackWithItsSummary) {
  struct Case {
    const char* name;
    const char* args;
    const char* summary;  // the last line says it, with fewer shown than the clip has
    unsigned long long all;
  };
  const Case cases[] = {
      // What was pushed by then counts as the range's pictures.
      {"one stream", "--speed 1", "pictures in the range shown", 100},
      {"four streams", "--streams 4 --speed 1", "pictures of 4 streams shown", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = ::testing::TempDir() + "/program_interrupt_" + std::to_string(::getpid()) + ".err";
    const std::string command = "exec '" TAMREL_PLAY_PROGRAM "' --no-window --no-progress --y4m /dev/null " +
                                std::string(c.args);
    // Everything the child needs is made before it is forked: it only
    // redirects and execs.
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int nullFd = ::open("/dev/null", O_RDWR);
    ASSERT_GE(errFd, 0);
    ASSERT_GE(nullFd, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(nullFd, STDIN_FILENO);
      ::dup2(nullFd, STDOUT_FILENO);
      ::dup2(errFd, STDERR_FILENO);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(errFd);
    ::close(nullFd);
    // The program says what it plays once its handlers are set and it is
    // about to start; the clip lasts 4 s at speed 1.
    const bool started = WaitFor([&] { return ReadText(err).find("tamrel-play: ") != std::string::npos; },
                                 std::chrono::milliseconds(60000));
    ::kill(child, SIGINT);
    int raw = 0;
    ASSERT_EQ(::waitpid(child, &raw, 0), child);
    std::vector<std::string> lines;
    std::istringstream text(ReadText(err));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    std::remove(err.c_str());
    ASSERT_TRUE(started) << Joined(lines);
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    EXPECT_EQ(WEXITSTATUS(raw), 0) << Joined(lines);
    ASSERT_GE(lines.size(), 2u) << Joined(lines);
    EXPECT_NE(Joined(lines).find("tamrel-play: warning: interrupted"), std::string::npos) << Joined(lines);
    const std::string& last = lines.back();
    EXPECT_NE(last.find(c.summary), std::string::npos) << last;
    unsigned long long shown = 0;
    const size_t number = last.rfind(' ', last.find(" of the ") - 1);
    ASSERT_EQ(std::sscanf(last.c_str() + (number == std::string::npos ? 0 : number), "%llu", &shown), 1) << last;
    EXPECT_LT(shown, c.all) << last;
  }
}

TEST(Program, HelpListsTheOptions) {
  const Outcome o = RunProgram("--help");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.output.rfind("usage: tamrel-play [options] [file-or-URL ...]", 0), 0u) << o.output;
  for (const char* option : {"--backward", "--speed", "--key-frames-only", "--step", "--begin", "--end",
                             "--threads", "--streams", "--contact-sheet", "--frames", "--y4m", "--plugins"})
    EXPECT_NE(o.output.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace Tamrel::Test
