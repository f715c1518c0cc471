/*
 * Keeps one I420 record for the whole life of the object and overwrites one cell of it per
 * incoming picture. The constructor fixes the grid, allocates the record and draws the labels;
 * after that no size changes, so plane offsets and header pointers stay good. Put finds the cell
 * by stream id, Place copies or scales the picture into it, and Forward hands the same record to
 * the sinks by reference. Sinks are to be added before the first Put, because their list is read
 * without being guarded against AddSink.
 */
#include "Mosaic.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "BitmapFont.h"
#include "PixelFormat.h"
#include "RawPicture.h"
#include "Stream.h"

namespace Tamrel {

namespace {

// Both helpers return an even number of at least 2, so that a chroma plane of half the size has at
// least one whole sample: Even(5) is 6, EvenDown(7) is 6, EvenDown(1) is 2.
int Even(int v) { return std::max(2, v + (v & 1)); }
int EvenDown(int v) { return std::max(2, v & ~1); }

}  // namespace

Mosaic::Mosaic(const std::vector<Cell>& given) : cells(given) {
  // An empty list still counts as one cell, which keeps the divisions below from dividing by zero.
  // Five streams give 3 columns and (5 + 3 - 1) / 3 = 2 rows.
  const size_t n = std::max<size_t>(1, cells.size());
  columns = int(std::ceil(std::sqrt(double(n))));
  rows = int((n + size_t(columns) - 1) / size_t(columns));
  int w = 2, h = 2;
  for (const Cell& c : cells) {
    w = std::max(w, c.width);
    h = std::max(h, c.height);
  }
  w = Even(w);
  h = Even(h);
  // The label strips are not scaled, so their height is taken off before the factor is found. Four
  // 1920x1080 streams: min(1, 1920 / 3840, (1080 - 24) / 2160) is about 0.489, and the cells
  // become 938 wide.
  const double scale = std::min({1.0, double(kMaxWidth) / (columns * w),
                                 double(kMaxHeight - rows * kLabelHeight) / (rows * h)});
  cellWidth = scale < 1.0 ? EvenDown(int(w * scale)) : w;
  cellHeight = scale < 1.0 ? EvenDown(int(h * scale)) : h;
  width = columns * cellWidth;
  height = rows * (cellHeight + kLabelHeight);
  // The planes lie one behind the other after the header. One 640x480 cell makes a 640x492 mosaic:
  // 314880 luma bytes, then 78720 for each chroma plane, at offsets 0, 314880 and 393600.
  const size_t luma = size_t(width) * size_t(height);
  const size_t chroma = size_t(width / 2) * size_t(height / 2);
  planeOffset[0] = 0;
  planeOffset[1] = luma;
  planeOffset[2] = luma + chroma;
  planeStride[0] = width;
  planeStride[1] = planeStride[2] = width / 2;
  record.assign(kStreamHeaderLength + luma + 2 * chroma, 0);
  Stream* header = reinterpret_cast<Stream*>(record.data());
  header->headerLength = kStreamHeaderLength;
  header->type = kStreamVideo;
  header->direction = kForward;
  header->desc.videoRaw.video.width = width;
  header->desc.videoRaw.video.height = height;
  header->desc.videoRaw.pixelFormat = kPixelFormatI420;
  header->payloadLength = uint32_t(luma + 2 * chroma);
  // Black everywhere (video levels), grey chroma.
  std::memset(Plane(0), 16, luma);
  // One call fills both chroma planes, as they are adjacent.
  std::memset(Plane(1), 128, 2 * chroma);
  for (size_t i = 0; i < cells.size(); ++i) {
    cellOf[cells[i].id] = i;
    int x, y;
    CellOrigin(i, x, y);
    const int strip = y + cellHeight;
    // Labels are drawn only here. Place writes inside the picture area of a cell and never into
    // the strip, so they last.
    BitmapFont::Draw(Plane(0), width, height, planeStride[0], x + 3, strip + (kLabelHeight - 7) / 2,
                     cells[i].label, 235);
  }
  scalers.assign(cells.size(), nullptr);
}

Mosaic::~Mosaic() {
  for (SwsContext* s : scalers) sws_freeContext(s);
}

void Mosaic::AddSink(FrameSink* sink) {
  if (sink != nullptr) sinks.push_back(sink);
}

// Cells fill row by row: with 3 columns, cell 4 is column 1 of row 1. The step down includes the
// strip.
void Mosaic::CellOrigin(size_t i, int& x, int& y) const {
  x = int(i % size_t(columns)) * cellWidth;
  y = int(i / size_t(columns)) * (cellHeight + kLabelHeight);
}

uint64_t Mosaic::Updates() const {
  std::lock_guard<std::mutex> hold(mutex);
  return updates;
}

// Count and copy are taken under one lock, so the count belongs to exactly the picture returned.
std::vector<uint8_t> Mosaic::Snapshot(uint64_t* count) const {
  std::lock_guard<std::mutex> hold(mutex);
  if (count != nullptr) *count = updates;
  return record;
}

// The caller holds the mutex. When the frame cannot be described or no scaler can be made, the
// cell keeps its former content.
void Mosaic::Place(size_t cell, const Stream& frame) {
  RawPicture picture;
  if (!picture.Describe(frame)) return;
  int x, y;
  CellOrigin(cell, x, y);
  // One sample less than the cell is accepted, since cell sizes were rounded up to even: a 639x479
  // picture goes unscaled into a 640x480 cell, and its chroma, rounded up, is 320x240.
  if (picture.format == AV_PIX_FMT_YUV420P && picture.width <= cellWidth && picture.height <= cellHeight &&
      (picture.width >= cellWidth - 1 && picture.height >= cellHeight - 1)) {
    // The cell's own size: copied as it is, no scaling.
    for (int p = 0; p < 3; ++p) {
      const int shift = p == 0 ? 0 : 1;
      const int w = p == 0 ? picture.width : (picture.width + 1) / 2;
      const int h = p == 0 ? picture.height : (picture.height + 1) / 2;
      uint8_t* to = Plane(p) + size_t(y >> shift) * size_t(planeStride[p]) + size_t(x >> shift);
      for (int r = 0; r < h; ++r)
        std::memcpy(to + size_t(r) * size_t(planeStride[p]), picture.planes[p] + size_t(r) * size_t(picture.strides[p]),
                    size_t(w));
    }
    return;
  }
  // Fit with the aspect kept, centred on black.
  const double fit = std::min(double(cellWidth) / picture.width, double(cellHeight) / picture.height);
  // A 1280x720 picture in a 640x480 cell has fit 0.5, becomes 640x360 and starts 60 rows down. The
  // margins are forced even so that the halved chroma position is exact.
  const int w = std::min(cellWidth, EvenDown(int(std::lround(picture.width * fit))));
  const int h = std::min(cellHeight, EvenDown(int(std::lround(picture.height * fit))));
  const int fromX = x + ((cellWidth - w) / 2 & ~1);
  const int top = y + ((cellHeight - h) / 2 & ~1);
  // The context is reused while sizes and format stay the same, otherwise freed and replaced, so
  // the returned pointer must overwrite the stored one.
  scalers[cell] = sws_getCachedContext(scalers[cell], picture.width, picture.height, picture.format, w, h,
                                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (scalers[cell] == nullptr) return;
  uint8_t* planes[4] = {};
  int strides[4] = {};
  for (int p = 0; p < 3; ++p) {
    const int shift = p == 0 ? 0 : 1;
    planes[p] = Plane(p) + size_t(top >> shift) * size_t(planeStride[p]) + size_t(fromX >> shift);
    strides[p] = planeStride[p];
  }
  sws_scale(scalers[cell], picture.planes, picture.strides, 0, picture.height, planes, strides);
}

bool Mosaic::Put(const Stream& frame) {
  const auto found = cellOf.find(frame.streamId);
  if (found == cellOf.end()) return true;  // not a stream of the mosaic
  {
    // The lock ends with this block because Forward takes the same non-recursive mutex again.
    std::lock_guard<std::mutex> hold(mutex);
    Place(found->second, frame);
    Stream* header = reinterpret_cast<Stream*>(record.data());
    header->time = frame.time;
    header->streamId = frame.streamId;
    ++updates;
  }
  return Forward();
}

// The first sink that refuses ends the round: its message is kept for Error and the sinks after it
// do not get this picture. A sink must not call Snapshot or Updates from its Put, as the mutex is
// held here.
bool Mosaic::Forward() {
  // The sinks read the picture while Put's caller holds the player's sink
  // lock; only Snapshot competes, and it copies under the lock.
  std::lock_guard<std::mutex> hold(mutex);
  const Stream& picture = *reinterpret_cast<const Stream*>(record.data());
  for (FrameSink* sink : sinks) {
    if (!sink->Put(picture)) {
      error = sink->Error();
      return false;
    }
  }
  return true;
}

}  // namespace Tamrel
