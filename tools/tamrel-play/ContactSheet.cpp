/*
 * Samples the delivered pictures at a spacing that doubles as they pile up, then tiles a chosen
 * few into one RGB image. Put scales and thins the thumbnails; Chosen picks indices into what is
 * kept, and both ChosenTimes and Compose go through it, so the times reported are those drawn.
 * Compose places and labels the cells, and Write passes its result to PngWriter. Composing leaves
 * the kept thumbnails as they are, so Put may continue afterwards.
 */
#include "ContactSheet.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "PngWriter.h"
#include "RawPicture.h"

namespace Tamrel {

namespace {

// 3 x 5 glyphs, one row a byte, the leftmost pixel in bit 2.
struct Glyph {
  char c;
  uint8_t rows[5];
};
constexpr Glyph kGlyphs[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'.', {0, 0, 0, 0, 2}}, {'-', {0, 0, 7, 0, 0}},
    {'s', {0, 7, 4, 1, 7}}, {' ', {0, 0, 0, 0, 0}},
};
constexpr uint8_t kLabelInk = 0xE0;

}  // namespace

int ContactSheet::LabelScale(int thumbWidth) { return std::max(1, thumbWidth / 80); }

// Five font rows, a font row above and below.
int ContactSheet::LabelHeight(int thumbWidth) { return 7 * LabelScale(thumbWidth); }

std::string ContactSheet::Label(int64_t clipMs) {
  char text[40];
  // Rounds to hundredths, halves away from zero, since integer division truncates: 12345 ms gives
  // 12350 / 10 = 1235, shown as 12.35 s.
  const int64_t hundredths = (clipMs < 0 ? clipMs - 5 : clipMs + 5) / 10;
  const int64_t whole = hundredths / 100, part = (hundredths < 0 ? -hundredths : hundredths) % 100;
  // A whole part of 0 carries no sign, so the minus is added by hand: -250 ms gives hundredths
  // -25, whole 0 and part 25, hence -0.25 s. A time of -4 ms rounds to 0 and gets no minus.
  std::snprintf(text, sizeof text, "%s%" PRId64 ".%02" PRId64 " s", hundredths < 0 && whole == 0 ? "-" : "", whole,
                part);
  return text;
}

void ContactSheet::DrawLabel(std::vector<uint8_t>& sheet, int sheetWidth, int x, int y, int end, int scale,
                             const std::string& text) {
  for (const char c : text) {
    const Glyph* glyph = nullptr;
    for (const Glyph& g : kGlyphs)
      if (g.c == c) glyph = &g;
    if (glyph != nullptr) {
      for (int row = 0; row < 5; ++row)
        for (int column = 0; column < 3; ++column) {
          // A row value of 6 is binary 110 and inks columns 0 and 1.
          if ((glyph->rows[row] >> (2 - column) & 1) == 0) continue;
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx) {
              const int px = x + column * scale + dx, py = y + row * scale + dy;
              // Keeps a long label out of the next cell. Only this edge is tested: the caller must
              // pass an x and y that are not negative and leave 5 * scale rows below y inside the
              // sheet.
              if (px >= end) continue;
              uint8_t* pixel = sheet.data() + (size_t(py) * sheetWidth + px) * 3;
              pixel[0] = pixel[1] = pixel[2] = kLabelInk;
            }
        }
    }
    // Characters without a glyph advance too and so appear as a space.
    x += 4 * scale;  // three pixels and a space
  }
}

// The capacity uses this->frames, the clamped member rather than the parameter, so frames must
// stay declared before capacity. Asking for 10 frames keeps up to 80 thumbnails, 200 frames 1024,
// and 600 frames 1200. The width is rounded down to an even number, at least 2.
ContactSheet::ContactSheet(int frames, int thumbWidth)
    : frames(std::max(frames, 1)),
      thumbWidth(std::max(thumbWidth / 2 * 2, 2)),
      capacity(size_t(std::max(2 * this->frames, std::min(8 * this->frames, 1024)))) {}

ContactSheet::~ContactSheet() { sws_freeContext(scaler); }

bool ContactSheet::Put(const Stream& frame) {
  // Counted before any test, so a picture that cannot be shown still takes its place in the
  // spacing.
  const uint64_t index = seen++;
  if (index % stride != 0) return true;
  RawPicture picture;
  if (!picture.Describe(frame)) return true;  // not a picture the sheet can show; it is left out
  // The first usable picture fixes the height for the whole sheet, and later ones of another shape
  // are stretched to it. At width 240, a 1920 x 1080 picture gives 135, made even as 134.
  if (thumbHeight == 0)
    thumbHeight = std::max(2, int(std::lround(double(thumbWidth) * picture.height / picture.width)) / 2 * 2);
  // This call frees the old context when the parameters differ, so its result must replace the
  // stored pointer.
  scaler = sws_getCachedContext(scaler, picture.width, picture.height, picture.format, thumbWidth, thumbHeight,
                                AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (scaler == nullptr) {
    error = "cannot scale the pictures for the contact sheet";
    return false;
  }
  Thumb thumb;
  thumb.time = frame.time;
  thumb.rgb.resize(size_t(thumbWidth) * thumbHeight * 3);
  uint8_t* planes[4] = {thumb.rgb.data(), nullptr, nullptr, nullptr};
  int strides[4] = {thumbWidth * 3, 0, 0, 0};
  sws_scale(scaler, picture.planes, picture.strides, 0, picture.height, planes, strides);
  kept.push_back(std::move(thumb));
  if (kept.size() >= capacity) {
    // Every second one goes: those left are 2 * stride frames apart.
    size_t to = 1;  // the first stays where it is
    // With capacity 80 and stride 1, frames 0 to 79 shrink to 0, 2, ... 78, and the doubled stride
    // next takes frame 80. The read index stays ahead of the write index, so no thumbnail is moved
    // onto itself.
    for (size_t from = 2; from < kept.size(); from += 2) kept[to++] = std::move(kept[from]);
    kept.resize(to);
    stride *= 2;
  }
  return true;
}

// For 4 frames out of 50 kept, the positions 0, 16.33, 32.67 and 49 round to 0, 16, 33 and 49. The
// even spread is reached only when more are kept than wanted, which makes each step longer than 1
// and rules out repeats. A single frame is handled apart, as it would divide by zero.
std::vector<size_t> ContactSheet::Chosen() const {
  std::vector<size_t> chosen;
  const size_t n = kept.size();
  if (n <= size_t(frames)) {
    for (size_t i = 0; i < n; ++i) chosen.push_back(i);
    return chosen;
  }
  // N of the n kept, evenly, the first and the last kept included.
  for (int i = 0; i < frames; ++i)
    chosen.push_back(frames == 1 ? 0 : size_t(std::llround(double(i) * double(n - 1) / double(frames - 1))));
  return chosen;
}

std::vector<int64_t> ContactSheet::ChosenTimes() const {
  std::vector<int64_t> times;
  for (size_t i : Chosen()) times.push_back(kept[i].time);
  return times;
}

std::vector<uint8_t> ContactSheet::Compose(int& width, int& height) const {
  width = height = 0;
  const std::vector<size_t> chosen = Chosen();
  if (chosen.empty()) return {};
  const int count = int(chosen.size());
  // Ten pictures give 4 columns and (10 + 3) / 4 = 3 rows; the two cells left over stay
  // background.
  const int columns = int(std::ceil(std::sqrt(double(count))));
  const int rows = (count + columns - 1) / columns;
  const int labelHeight = LabelHeight(thumbWidth), scale = LabelScale(thumbWidth);
  const int cellHeight = thumbHeight + labelHeight;
  width = columns * thumbWidth + (columns + 1) * kGap;
  height = rows * cellHeight + (rows + 1) * kGap;
  std::vector<uint8_t> sheet(size_t(width) * height * 3, 0x20);  // dark grey around the pictures
  for (int i = 0; i < count; ++i) {
    const Thumb& thumb = kept[chosen[size_t(i)]];
    const int x = kGap + (i % columns) * (thumbWidth + kGap);
    const int y = kGap + (i / columns) * (cellHeight + kGap);
    for (int row = 0; row < thumbHeight; ++row)
      std::copy_n(thumb.rgb.data() + size_t(row) * thumbWidth * 3, size_t(thumbWidth) * 3,
                  sheet.data() + (size_t(y + row) * width + x) * 3);
    DrawLabel(sheet, width, x, y + thumbHeight + scale, x + thumbWidth, scale, Label(thumb.time - timeOrigin));
  }
  return sheet;
}

int ContactSheet::Write(const std::string& path, std::string& why) const {
  int width = 0, height = 0;
  const std::vector<uint8_t> sheet = Compose(width, height);
  if (sheet.empty()) {
    why = "no frame for the contact sheet";
    return 1;
  }
  return PngWriter::Write(path, sheet.data(), width, height, width * 3, why);
}

}  // namespace Tamrel
