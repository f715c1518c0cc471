// Several streams through one search client, shown as a mosaic: the
// program's y4m stream of the mosaic against FFmpeg's own pictures of each
// file (its framemd5), cell by cell, and the order in which the pictures
// of all streams came.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BitmapFont.h"
#include "Mosaic.h"
#include "PlayRun.h"

namespace Tamrel::Test {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Playback {
  int status = -1;
  std::string y4m;
  std::string errors;
};

Playback Play(const std::string& args) {
  const std::string stem = ::testing::TempDir() + "/mosaic_" + std::to_string(::getpid());
  const std::string out = stem + ".y4m", err = stem + ".err";
  const std::string command = "cd '" + ::testing::TempDir() + "' && '" TAMREL_PLAY_PROGRAM "' --no-progress " + args +
                              " --y4m '" + out + "' 2> '" + err + "' < /dev/null";
  const int raw = std::system(command.c_str());
  Playback r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.y4m = ReadText(out);
  r.errors = ReadText(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

// FFmpeg's pictures of a clip: display time in ms and MD5 of each, in
// display order, from the framemd5 file made with the clips (of its key
// frames alone with the suffix ".keys").
struct Reference {
  std::vector<int64_t> times;
  std::vector<std::string> sums;
};

Reference ReferenceOf(const std::string& clip, const std::string& suffix = "") {
  Reference r;
  std::istringstream lines(ReadText(clip + suffix + ".framemd5"));
  int64_t num = 1, den = 1000;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#tb 0:", 0) == 0) {
      std::sscanf(line.c_str(), "#tb 0: %ld/%ld", &num, &den);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    long long stream, dts, pts;
    if (std::sscanf(line.c_str(), "%lld, %lld, %lld", &stream, &dts, &pts) != 3) continue;
    r.times.push_back(pts * 1000 * num / den);
    r.sums.push_back(line.substr(line.rfind(' ') + 1));
  }
  return r;
}

std::string Md5(const uint8_t* data, size_t size) {
  uint8_t sum[16];
  av_md5_sum(sum, data, int(size));
  char text[33];
  for (int k = 0; k < 16; ++k) std::snprintf(text + 2 * k, 3, "%02x", sum[k]);
  return text;
}

// The pictures of a y4m stream of I420 mosaics of width x height.
std::vector<const uint8_t*> Pictures(const std::string& y4m, int& width, int& height) {
  std::vector<const uint8_t*> pictures;
  const size_t end = y4m.find('\n');
  if (y4m.rfind("YUV4MPEG2 ", 0) != 0 || end == std::string::npos) return pictures;
  std::sscanf(y4m.c_str(), "YUV4MPEG2 W%d H%d", &width, &height);
  const size_t size = size_t(width) * height * 3 / 2;
  for (size_t at = end + 1; at + 6 + size <= y4m.size(); at += 6 + size) {
    if (y4m.compare(at, 6, "FRAME\n") != 0) break;
    pictures.push_back(reinterpret_cast<const uint8_t*>(y4m.data()) + at + 6);
  }
  return pictures;
}

// A cell's w x h picture at (x, y) of a mosaic, as a tight I420 picture.
std::vector<uint8_t> CellPicture(const uint8_t* mosaic, int width, int height, int x, int y, int w, int h) {
  std::vector<uint8_t> out;
  const uint8_t* planes[3] = {mosaic, mosaic + size_t(width) * height,
                              mosaic + size_t(width) * height + size_t(width / 2) * (height / 2)};
  for (int p = 0; p < 3; ++p) {
    const int s = p == 0 ? 0 : 1;
    const int stride = width >> s;
    for (int r = 0; r < (h + s) >> s; ++r) {
      const uint8_t* row = planes[p] + size_t((y >> s) + r) * stride + (x >> s);
      out.insert(out.end(), row, row + ((w + s) >> s));
    }
  }
  return out;
}

struct Shown {
  size_t cell;
  size_t picture;  // index into the cell's reference
  int64_t time;    // its display time on the common time line
};

// Checks every cell of every mosaic picture against the references:
// consecutive mosaics differ in one cell, which holds its stream's next
// picture. Returns the pictures in the order they were shown.
std::vector<Shown> CheckCells(const Playback& run, const std::vector<Reference>& refs, const std::vector<int64_t>& shifts,
                              int cellWidth, int cellHeight) {
  int width = 0, height = 0;
  const std::vector<const uint8_t*> mosaics = Pictures(run.y4m, width, height);
  const int columns = width / cellWidth;
  std::vector<Shown> shown;
  // Every cell starts black.
  std::vector<uint8_t> black(size_t(cellWidth) * cellHeight, 16);
  black.resize(black.size() * 3 / 2, 128);
  std::vector<std::string> last(refs.size(), Md5(black.data(), black.size()));
  std::vector<size_t> next(refs.size(), 0);
  for (size_t m = 0; m < mosaics.size(); ++m) {
    size_t changed = 0, cell = 0;
    for (size_t c = 0; c < refs.size(); ++c) {
      const int x = int(c % size_t(columns)) * cellWidth;
      const int y = int(c / size_t(columns)) * (cellHeight + Mosaic::kLabelHeight);
      const std::vector<uint8_t> picture = CellPicture(mosaics[m], width, height, x, y, cellWidth, cellHeight);
      const std::string sum = Md5(picture.data(), picture.size());
      if (sum != last[c]) {
        ++changed;
        cell = c;
        last[c] = sum;
      }
    }
    EXPECT_EQ(changed, 1u) << "mosaic " << m << " changes " << changed << " cells";
    if (changed != 1) break;
    const size_t i = next[cell]++;
    EXPECT_LT(i, refs[cell].sums.size()) << "cell " << cell << " shows more pictures than the file has";
    if (i >= refs[cell].sums.size()) break;
    EXPECT_EQ(last[cell], refs[cell].sums[i]) << "cell " << cell << ", picture " << i << " (mosaic " << m << ")";
    shown.push_back({cell, i, refs[cell].times[i] + shifts[cell]});
  }
  for (size_t c = 0; c < refs.size(); ++c)
    EXPECT_EQ(next[c], refs[c].sums.size()) << "cell " << c << " did not show every picture of its file";
  return shown;
}

// One time order over all streams, from the first picture on: no picture
// comes before an earlier one (backward: a later one), whichever stream it
// belongs to and however deep its decoder holds pictures back.
void CheckTimeOrder(const std::vector<Shown>& shown, size_t streams, bool backward = false) {
  std::vector<bool> started(streams, false);
  for (const Shown& s : shown) started[s.cell] = true;
  for (size_t c = 0; c < streams; ++c) EXPECT_TRUE(started[c]) << "stream " << c << " showed nothing";
  for (size_t k = 1; k < shown.size(); ++k)
    EXPECT_TRUE(backward ? shown[k - 1].time >= shown[k].time : shown[k - 1].time <= shown[k].time)
        << "picture " << shown[k].picture << " of stream " << shown[k].cell << " at " << shown[k].time
        << " ms came after picture " << shown[k - 1].picture << " of stream " << shown[k - 1].cell << " at "
        << shown[k - 1].time << " ms";
}

// The label strip below cell c shows its label as the font draws it.
void CheckLabel(const Playback& run, size_t c, const std::string& label, int cellWidth, int cellHeight) {
  int width = 0, height = 0;
  const std::vector<const uint8_t*> mosaics = Pictures(run.y4m, width, height);
  ASSERT_FALSE(mosaics.empty());
  const int columns = width / cellWidth;
  const int x = int(c % size_t(columns)) * cellWidth;
  const int y = int(c / size_t(columns)) * (cellHeight + Mosaic::kLabelHeight) + cellHeight;
  std::vector<uint8_t> expected(size_t(cellWidth) * Mosaic::kLabelHeight, 16);
  BitmapFont::Draw(expected.data(), cellWidth, Mosaic::kLabelHeight, cellWidth, 3, (Mosaic::kLabelHeight - 7) / 2,
                   label, 235);
  const uint8_t* last = mosaics.back();
  for (int r = 0; r < Mosaic::kLabelHeight; ++r)
    for (int col = 0; col < cellWidth; ++col)
      ASSERT_EQ(last[size_t(y + r) * width + x + col], expected[size_t(r) * cellWidth + col])
          << "label of cell " << c << " at row " << r << ", column " << col;
}

// Four files of their own (B-frames; HEVC; an open group; MPEG-TS), whose
// decoders hold different numbers of pictures back, on one media thread
// (one serves all four), two (two streams each) and four: every cell shows
// its file's pictures as FFmpeg decodes them, in one time order over all
// four from the first picture on.
TEST(Mosaic, FourFilesShowFfmpegsPicturesInOneTimeOrder) {
  const std::vector<std::string> names = {"h264_bframes.mkv", "hevc_bframes.mkv", "h264_open_gop.mp4",
                                          "h264_bframes.ts"};
  std::vector<Reference> refs;
  std::string files;
  for (const std::string& n : names) {
    files += " '" + PlayRun::ClipPath(n) + "'";
    refs.push_back(ReferenceOf(PlayRun::ClipPath(n)));
    ASSERT_FALSE(refs.back().sums.empty()) << n;
  }
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " media threads");
    const Playback run = Play("--threads " + std::to_string(threads) + " --speed 1" + files);
    ASSERT_EQ(run.status, 0) << run.errors;
    // 2 x 2 cells of 176x144, each with its label strip.
    EXPECT_EQ(run.y4m.substr(0, run.y4m.find('\n')).substr(0, 20), "YUV4MPEG2 W352 H312 ");
    const std::vector<Shown> shown = CheckCells(run, refs, {0, 0, 0, 0}, 176, 144);
    CheckTimeOrder(shown, names.size());
    for (size_t c = 0; c < names.size(); ++c) CheckLabel(run, c, std::to_string(c + 1) + " " + names[c], 176, 144);
  }
}

// One file as four streams, each shifted by a quarter of a picture: their
// pictures interleave, stream by stream, in one time order, on four media
// threads and in step mode (one media thread, one picture a step), however
// many pictures the frame-threaded decoders hold back.
TEST(Mosaic, OneFileAsFourShiftedStreamsInterleaves) {
  const std::string clip = PlayRun::ClipPath("h264_bframes.mkv");
  const Reference ref = ReferenceOf(clip);
  ASSERT_FALSE(ref.sums.empty());
  for (const bool stepped : {false, true}) {
    SCOPED_TRACE(stepped ? "step mode" : "four media threads");
    const Playback run = Play("--streams 4 " + std::string(stepped ? "--step --speed 0" : "--threads 4 --speed -2") + " '" +
                              clip + "'");
    ASSERT_EQ(run.status, 0) << run.errors;
    const std::vector<Shown> shown = CheckCells(run, {ref, ref, ref, ref}, {0, 10, 20, 30}, 176, 144);
    CheckTimeOrder(shown, 4);
    EXPECT_NE(run.errors.find("200 of the 200 pictures of 4 streams shown"), std::string::npos) << run.errors;
  }
}

// Backward by key frames, the same four shifted streams on one media
// thread, on two (two streams each) and on four: each cell shows FFmpeg's
// pictures of the file's key frames, newest first, and all four streams
// come in one backward time order from the first picture on, although the
// media thread of a stream may hand its first key frame over later than
// another thread does.
TEST(Mosaic, OneFileAsFourShiftedStreamsBackwardByKeyFrames) {
  const std::string clip = PlayRun::ClipPath("h264_bframes.mkv");
  Reference keys = ReferenceOf(clip, ".keys");
  ASSERT_EQ(keys.sums.size(), 5u);  // a key frame every 12 of 50 pictures
  std::reverse(keys.times.begin(), keys.times.end());
  std::reverse(keys.sums.begin(), keys.sums.end());
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " media threads");
    const Playback run = Play("--streams 4 --threads " + std::to_string(threads) +
                              " --speed 2 --backward --key-frames-only '" + clip + "'");
    ASSERT_EQ(run.status, 0) << run.errors;
    const std::vector<Shown> shown = CheckCells(run, {keys, keys, keys, keys}, {0, 10, 20, 30}, 176, 144);
    CheckTimeOrder(shown, 4, true);
    EXPECT_NE(run.errors.find("20 of the 20 pictures of 4 streams shown, 0 missing, 0 out of time order"),
              std::string::npos)
        << run.errors;
  }
}

// Streams of different lengths and sizes on one media thread: the
// playback ends after the last picture of the longer one, every picture
// of both is shown, and the shorter stream's cell keeps its last picture.
TEST(Mosaic, ShorterStreamStaysOnItsLastPicture) {
  const std::string longer = PlayRun::ClipPath("h264_bframes.mkv");  // 2 s
  const std::string shorter = PlayRun::ClipPath("odd_321x241.mp4");  // 1 s, scaled into its cell
  const Playback run = Play("--speed 0 '" + longer + "' '" + shorter + "'");
  ASSERT_EQ(run.status, 0) << run.errors;
  int width = 0, height = 0;
  const std::vector<const uint8_t*> mosaics = Pictures(run.y4m, width, height);
  const Reference a = ReferenceOf(longer), b = ReferenceOf(shorter);
  ASSERT_EQ(mosaics.size(), a.sums.size() + b.sums.size());
  // The cells are as large as the larger picture: the shorter stream's
  // 321x241 pictures are copied into the second cell as they are, so
  // they are FFmpeg's own, each once, the last one kept to the end.
  std::vector<std::string> sums;
  for (size_t m = 0; m < mosaics.size(); ++m) {
    const std::vector<uint8_t> cell = CellPicture(mosaics[m], width, height, 322, 0, 321, 241);
    const std::string sum = Md5(cell.data(), cell.size());
    if (m == 0 || sum != sums.back()) sums.push_back(sum);
  }
  if (!sums.empty() && sums.front() != b.sums.front()) sums.erase(sums.begin());  // black before its first
  EXPECT_EQ(sums, b.sums);
  EXPECT_EQ(width, 2 * 322);
  EXPECT_NE(run.errors.find("50 of 50 pictures shown"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("25 of 25 pictures shown"), std::string::npos) << run.errors;
}

}  // namespace
}  // namespace Tamrel::Test
