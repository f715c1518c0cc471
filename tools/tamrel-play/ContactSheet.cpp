#include "ContactSheet.h"

#include <algorithm>
#include <cmath>

#include "PngWriter.h"
#include "RawPicture.h"

namespace Tamrel {

ContactSheet::ContactSheet(int frames, int thumbWidth)
    : frames(std::max(frames, 1)),
      thumbWidth(std::max(thumbWidth / 2 * 2, 2)),
      capacity(size_t(std::max(2 * this->frames, std::min(8 * this->frames, 1024)))) {}

ContactSheet::~ContactSheet() { sws_freeContext(scaler); }

bool ContactSheet::Put(const Stream& frame) {
  const uint64_t index = seen++;
  if (index % stride != 0) return true;
  RawPicture picture;
  if (!picture.Describe(frame)) return true;  // not a picture the sheet can show; it is left out
  if (thumbHeight == 0)
    thumbHeight = std::max(2, int(std::lround(double(thumbWidth) * picture.height / picture.width)) / 2 * 2);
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
    for (size_t from = 2; from < kept.size(); from += 2) kept[to++] = std::move(kept[from]);
    kept.resize(to);
    stride *= 2;
  }
  return true;
}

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
  const int columns = int(std::ceil(std::sqrt(double(count))));
  const int rows = (count + columns - 1) / columns;
  width = columns * thumbWidth + (columns + 1) * kGap;
  height = rows * thumbHeight + (rows + 1) * kGap;
  std::vector<uint8_t> sheet(size_t(width) * height * 3, 0x20);  // dark grey around the pictures
  for (int i = 0; i < count; ++i) {
    const Thumb& thumb = kept[chosen[size_t(i)]];
    const int x = kGap + (i % columns) * (thumbWidth + kGap);
    const int y = kGap + (i / columns) * (thumbHeight + kGap);
    for (int row = 0; row < thumbHeight; ++row)
      std::copy_n(thumb.rgb.data() + size_t(row) * thumbWidth * 3, size_t(thumbWidth) * 3,
                  sheet.data() + (size_t(y + row) * width + x) * 3);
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
