// tamrel-play's window on an X server (run under Xvfb): keys sent through
// the server (xdotool) pause, step back, speed up and reverse the built-in
// clip, and screenshots of the window (FFmpeg's x11grab) taken at those
// moments show the pictures the client had delivered then (the program's
// y4m stream, in delivery order) and the status line as the font draws it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BitmapFont.h"
#include "Mosaic.h"
#include "PlayerWindow.h"

extern char** environ;

namespace Tamrel::Test {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Output of a shell command, bounded by timeout(1).
std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(("timeout 20 " + command).c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Polls cond every 20 ms until it holds or the deadline passes.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

constexpr int kMosaicWidth = 320, kMosaicHeight = 240 + Mosaic::kLabelHeight;
constexpr int kWindowWidth = PlayerWindow::kMinWidth, kWindowHeight = kMosaicHeight + PlayerWindow::kStatusHeight;
constexpr int kLeft = (kWindowWidth - kMosaicWidth) / 2;

struct Screenshot {
  std::vector<uint8_t> rgb;  // the window, kWindowWidth x kWindowHeight, RGB24
  size_t delivered = 0;       // pictures the client had delivered when it was taken
  std::string status;         // the status line the program printed then
};

class Window {
 public:
  Window() {
    const std::string dir = ::testing::TempDir();
    y4m = dir + "/window_" + std::to_string(::getpid()) + ".y4m";
    err = dir + "/window_" + std::to_string(::getpid()) + ".err";
    const std::string command = "exec '" TAMREL_PLAY_PROGRAM "' --window --no-progress --y4m '" + y4m + "' 2> '" +
                                err + "' < /dev/null";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
  }
  ~Window() {
    if (pid > 0 && !exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::remove(y4m.c_str());
    std::remove(err.c_str());
  }
  bool Started() const { return pid > 0; }
  bool FindWindow() {
    return WaitFor([&] {
      const std::string found = Capture("xdotool search --name '^tamrel-play$' 2>/dev/null");
      id = found.substr(0, found.find('\n'));
      return !id.empty();
    });
  }
  void Key(const std::string& key) { Capture("xdotool key --window " + id + " " + key); }
  std::string Errors() const { return ReadText(err); }
  size_t Y4mSize() const { return ReadText(y4m).size(); }
  // Waits for the count-th status line that starts with what; gives it.
  bool WaitForLine(const std::string& what, int count, std::string& line) {
    return WaitFor([&] {
      int seen = 0;
      std::istringstream lines(Errors());
      for (std::string l; std::getline(lines, l);)
        if (l.rfind("tamrel-play: " + what + ":", 0) == 0 && ++seen == count) {
          line = l;
          return true;
        }
      return false;
    });
  }
  // The window as the X server shows it, once two grabs in a row agree.
  std::vector<uint8_t> Grab() {
    std::vector<uint8_t> last;
    WaitFor([&] {
      const std::string shot = Capture("ffmpeg -v error -f x11grab -video_size " + std::to_string(kWindowWidth) + "x" +
                                       std::to_string(kWindowHeight) + " -i \"$DISPLAY+0,0\" -frames:v 1 -f rawvideo "
                                       "-pix_fmt rgb24 -");
      std::vector<uint8_t> now(shot.begin(), shot.end());
      const bool stable = !now.empty() && now == last;
      last = now;
      return stable;
    }, std::chrono::seconds(10));
    return last;
  }
  bool WaitForExit(int& status) {
    const bool done = WaitFor([&] {
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      exited = true;
      return true;
    });
    return done;
  }
  std::string Y4m() const { return ReadText(y4m); }

 private:
  pid_t pid = -1;
  bool exited = false;
  std::string id, y4m, err;
};

// The time of the picture on screen, in ms, from a status line.
int64_t TimeIn(const std::string& line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex(": ([0-9]+)\\.([0-9]{2}) S ")) ? std::stol(m[1]) * 1000 + std::stol(m[2]) * 10
                                                                         : -1;
}

size_t DeliveredIn(const std::string& line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex(", ([0-9]+) pictures shown$")) ? std::stoul(m[1]) : 0;
}

// Pixels of the shot's picture area that differ from the mosaic (I420,
// converted as the window converts it: BT.601, video levels) by more than
// a rounding or chroma-siting difference in some channel.
size_t Mismatches(const std::vector<uint8_t>& shot, const uint8_t* mosaic) {
  size_t bad = 0;
  const uint8_t* u = mosaic + kMosaicWidth * kMosaicHeight;
  const uint8_t* v = u + (kMosaicWidth / 2) * (kMosaicHeight / 2);
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < kMosaicWidth; ++x) {
      const double Y = 1.164 * (mosaic[y * kMosaicWidth + x] - 16);
      const double U = u[(y / 2) * (kMosaicWidth / 2) + x / 2] - 128, V = v[(y / 2) * (kMosaicWidth / 2) + x / 2] - 128;
      const double rgb[3] = {Y + 1.596 * V, Y - 0.392 * U - 0.813 * V, Y + 2.017 * U};
      const uint8_t* s = &shot[(size_t(y) * kWindowWidth + kLeft + x) * 3];
      for (int c = 0; c < 3; ++c) {
        const double want = rgb[c] < 0 ? 0 : rgb[c] > 255 ? 255 : rgb[c];
        if (std::abs(want - s[c]) > 40) {
          ++bad;
          break;
        }
      }
    }
  }
  return bad;
}

TEST(Window, KeysAndScreenshotsFollowTheDeliveredPictures) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  Window w;
  ASSERT_TRUE(w.Started());
  ASSERT_TRUE(w.FindWindow()) << w.Errors();
  // Playing: some pictures have been delivered.
  ASSERT_TRUE(WaitFor([&] { return w.Y4mSize() > 20 * 320 * 252 * 3 / 2; })) << w.Errors();

  std::vector<Screenshot> shots;
  std::string line;
  auto shoot = [&](const std::string& what, int count) {
    ASSERT_TRUE(w.WaitForLine(what, count, line)) << what << "\n" << w.Errors();
    shots.push_back({w.Grab(), DeliveredIn(line), line});
    ASSERT_EQ(shots.back().rgb.size(), size_t(kWindowWidth) * kWindowHeight * 3) << "no screenshot";
  };
  w.Key("space");  // pause
  shoot("paused", 1);
  w.Key("Left");  // one picture back, in step mode
  shoot("step", 1);
  w.Key("Left");
  shoot("step", 2);
  w.Key("Up");  // step mode ignores the speed until it plays again
  ASSERT_TRUE(w.WaitForLine("speed", 1, line)) << w.Errors();
  EXPECT_NE(line.find(" X2 "), std::string::npos) << line;
  w.Key("space");  // plays on, forward at twice the speed
  ASSERT_TRUE(w.WaitForLine("playing", 1, line)) << w.Errors();
  const size_t before = DeliveredIn(line);
  ASSERT_TRUE(WaitFor([&] { return w.Y4mSize() > (before + 10) * (6 + 320 * 252 * 3 / 2); })) << w.Errors();
  w.Key("b");  // backward from the picture on screen
  ASSERT_TRUE(w.WaitForLine("reverse", 1, line)) << w.Errors();
  const size_t reversedAt = DeliveredIn(line);
  const int64_t turnedAt = TimeIn(line);  // the picture on screen when B came
  ASSERT_TRUE(WaitFor([&] { return w.Y4mSize() > (reversedAt + 5) * (6 + 320 * 252 * 3 / 2); })) << w.Errors();
  w.Key("space");
  shoot("paused", 2);
  w.Key("q");
  int status = -1;
  ASSERT_TRUE(w.WaitForExit(status)) << w.Errors();
  EXPECT_EQ(status, 0) << w.Errors();

  // The y4m stream: every picture delivered, in order.
  const std::string y4m = w.Y4m();
  const size_t header = y4m.find('\n') + 1;
  const size_t frame = 6 + size_t(kMosaicWidth) * kMosaicHeight * 3 / 2;
  ASSERT_EQ(y4m.substr(0, 21), "YUV4MPEG2 W320 H252 F");
  const size_t frames = (y4m.size() - header) / frame;
  auto picture = [&](size_t i) { return reinterpret_cast<const uint8_t*>(y4m.data()) + header + i * frame + 6; };
  for (const Screenshot& shot : shots) {
    SCOPED_TRACE(shot.status);
    ASSERT_GT(shot.delivered, 0u);
    ASSERT_LE(shot.delivered, frames);
    // The last picture delivered is on screen: nothing delivered matches
    // the screenshot better.
    const size_t onScreen = Mismatches(shot.rgb, picture(shot.delivered - 1));
    EXPECT_LT(onScreen, size_t(320 * 240 / 50));
    for (size_t i = 0; i < frames; ++i)
      if (i != shot.delivered - 1) ASSERT_GE(Mismatches(shot.rgb, picture(i)), onScreen) << "picture " << i;
    // The status line, as the font draws the program's line.
    const std::string text = shot.status.substr(shot.status.find(": ", 13) + 2,
                                                shot.status.rfind(", ") - shot.status.find(": ", 13) - 2);
    std::vector<uint8_t> expected(size_t(kWindowWidth) * PlayerWindow::kStatusHeight, 0);
    BitmapFont::Draw(expected.data(), kWindowWidth, PlayerWindow::kStatusHeight, kWindowWidth, 4,
                     (PlayerWindow::kStatusHeight - 7) / 2, text, 255);
    size_t wrong = 0;
    for (int y = 0; y < PlayerWindow::kStatusHeight; ++y)
      for (int x = 0; x < kWindowWidth; ++x) {
        const bool ink = shot.rgb[(size_t(kMosaicHeight + y) * kWindowWidth + x) * 3] > 128;
        if (ink != (expected[size_t(y) * kWindowWidth + x] != 0)) ++wrong;
      }
    EXPECT_EQ(wrong, 0u) << text;
  }
  // Step back: each step shows the picture before the one on screen; after
  // the reverse, pictures run backward from where it was.
  ASSERT_EQ(shots.size(), 4u);
  EXPECT_EQ(shots[1].delivered, shots[0].delivered + 1);
  EXPECT_EQ(shots[2].delivered, shots[1].delivered + 1);
  EXPECT_NE(shots[0].status.find(" PAUSED"), std::string::npos);
  EXPECT_NE(shots[1].status.find(" BACKWARD  STEP"), std::string::npos);
  EXPECT_NE(shots[3].status.find(" BACKWARD  PAUSED"), std::string::npos);
  EXPECT_EQ(TimeIn(shots[1].status), TimeIn(shots[0].status) - 40) << shots[1].status;
  EXPECT_EQ(TimeIn(shots[2].status), TimeIn(shots[1].status) - 40) << shots[2].status;
  // Backward from where the reverse found it.
  EXPECT_LT(TimeIn(shots[3].status), turnedAt) << shots[3].status;
  // The first picture after the reverse is the one on screen when it came:
  // backward play starts there, not at the end or the start.
  ASSERT_GT(reversedAt, 0u);
  ASSERT_LT(reversedAt, frames);
  EXPECT_EQ(std::memcmp(picture(reversedAt), picture(reversedAt - 1), frame - 6), 0)
      << "backward play did not start from the picture on screen";
}

}  // namespace
}  // namespace Tamrel::Test
