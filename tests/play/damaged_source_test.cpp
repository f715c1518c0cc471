// Damaged files end cleanly: a file cut short, one cut inside its index,
// and ones whose picture data has bits flipped play what can be played,
// say what went wrong, and give every record back, forward and backward.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "PlayRun.h"

namespace Tamrel::Test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Where the picture data of an MP4 file lies: the payload of its top-level
// mdat box.
bool FindMediaData(const Bytes& file, size_t& begin, size_t& end) {
  size_t at = 0;
  while (at + 8 <= file.size()) {
    const uint64_t size = uint64_t(file[at]) << 24 | uint64_t(file[at + 1]) << 16 | uint64_t(file[at + 2]) << 8 |
                          uint64_t(file[at + 3]);
    if (size < 8 || at + size > file.size()) return false;
    if (std::string(file.begin() + long(at) + 4, file.begin() + long(at) + 8) == "mdat") {
      begin = at + 8;
      end = at + size;
      return true;
    }
    at += size;
  }
  return false;
}

struct Damage {
  const char* name;
  // Damages the clip (its media data lies in [begin, end)).
  std::function<void(Bytes&, size_t begin, size_t end)> apply;
  bool opens;
  int played;                      // Play's result when it opens; -1: either
  std::vector<const char*> says;   // one of them is in the error or the warning
  int leastFrames;                 // frames delivered at least, and at most
  int mostFrames;
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const Damage kDamages[] = {
    // The index (moov) comes first: the pictures of the first half remain.
    {"CutInHalf", [](Bytes& b, size_t begin, size_t end) { b.resize(begin + (end - begin) / 2); }, true, 1,
     {"could be read (the file is cut short or damaged)"}, 1, 49},
    {"CutInsideTheIndex", [](Bytes& b, size_t, size_t) { b.resize(200); }, false, 0, {"cannot read"}, 0, 0},
    // Flipped bits in the second half: the first groups still decode. The
    // reader may lose a sample whose framing is damaged, or the decoder only
    // pictures; either way the lost pictures are an error.
    {"SecondHalfFlipped",
     [](Bytes& b, size_t begin, size_t end) {
       for (size_t at = begin + (end - begin) / 2; at < end; at += 300) b[at] ^= 0x04;
     },
     true, 1, {"could be read", "were not shown"}, 1, 49},
    // Flipped bits everywhere: no picture can be decoded.
    {"FlippedThroughout",
     [](Bytes& b, size_t begin, size_t end) {
       for (size_t at = begin; at < end; at += 500) b[at] ^= 0x04;
     },
     true, 1, {"could be decoded"}, 0, 0},
};

class DamagedSource : public ::testing::TestWithParam<std::tuple<Damage, uint8_t>> {};

TEST_P(DamagedSource, EndsCleanlyAndSaysWhy) {
  const Damage& d = std::get<0>(GetParam());
  const uint8_t direction = std::get<1>(GetParam());
  Bytes clip = ReadFile(PlayRun::ClipPath("gop.mp4"));
  size_t begin = 0, end = 0;
  ASSERT_TRUE(FindMediaData(clip, begin, end));
  d.apply(clip, begin, end);
  const std::string path = ::testing::TempDir() + "/damaged_" + d.name + "_" + std::to_string(::getpid()) + ".mp4";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(clip.data()), std::streamsize(clip.size()));
  }

  PlayOptions o = PlayRun::Options(path);
  o.direction = direction;
  PlayRun run(o);
  std::remove(path.c_str());
  EXPECT_EQ(run.recordsOut, 0u);
  const std::string text = run.error + " / " + run.warning;
  bool said = false;
  for (const char* words : d.says) said |= text.find(words) != std::string::npos;
  EXPECT_TRUE(said) << text;
  if (!d.opens) {
    EXPECT_EQ(run.opened, 1);
    return;
  }
  ASSERT_EQ(run.opened, 0) << run.error;
  if (d.played >= 0) { EXPECT_EQ(run.played, d.played) << run.error; }
  // A success still reports the loss; a failure says why.
  EXPECT_FALSE((run.played == 0 ? run.warning : run.error).empty());
  EXPECT_GE(run.frames.size(), size_t(d.leastFrames));
  EXPECT_LE(run.frames.size(), size_t(d.mostFrames));
  EXPECT_EQ(run.report.delivered, run.frames.size());
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedSource,
                         ::testing::Combine(::testing::ValuesIn(kDamages), ::testing::Values(kForward, kBackward)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == kForward ? "Forward" : "Backward");
                         });

}  // namespace
}  // namespace Tamrel::Test
