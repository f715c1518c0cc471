// Mosaic: the pictures of several streams side by side in one I420
// picture, a grid of cells, one per stream, each with its label in a
// strip below it. Every picture put in replaces its stream's cell; the
// mosaic is then handed, as one raw picture record, to the sinks behind it
// (a contact sheet, a y4m stream), so they get one mosaic per delivered
// picture. A cell keeps its stream's last picture until the next one
// comes (a stream that has ended stays on its last picture).
//
// Layout: ceil(sqrt(n)) columns; a cell is as large as the largest
// stream's picture (rounded up to even sizes), made smaller, with its
// aspect, when the mosaic would be larger than 1920x1080. A picture of
// the cell's size is copied as it is; any other is scaled (libswscale) to
// fit the cell with its aspect kept, centred on black.
//
// Threads: Put is called by one thread at a time (the player serialises
// it); Snapshot may be called from any other thread (the window's) and
// takes `mutex`, which guards the picture.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "FrameSink.h"
#include "StreamId.h"

namespace Tamrel {

class Mosaic : public FrameSink {
 public:
  struct Cell {
    StreamId id;
    std::string label;
    int width = 0;  // the stream's picture size
    int height = 0;
  };
  static constexpr int kLabelHeight = 12;  // strip below each cell
  static constexpr int kMaxWidth = 1920;
  static constexpr int kMaxHeight = 1080;

  explicit Mosaic(const std::vector<Cell>& cells);
  ~Mosaic() override;
  Mosaic(const Mosaic&) = delete;
  Mosaic& operator=(const Mosaic&) = delete;

  // Sinks behind the mosaic; not owned. Before the first Put.
  void AddSink(FrameSink* sink);

  bool Put(const Stream& frame) override;
  std::string Error() const override { return error; }

  int Width() const { return width; }
  int Height() const { return height; }
  int Columns() const { return columns; }
  int CellWidth() const { return cellWidth; }
  int CellHeight() const { return cellHeight; }
  // Top left corner of cell i's picture area.
  void CellOrigin(size_t i, int& x, int& y) const;
  // The mosaic as an I420 record (header and payload); its time is that
  // of the last picture put in. A copy, under the lock.
  std::vector<uint8_t> Snapshot(uint64_t* updates = nullptr) const;
  uint64_t Updates() const;

 private:
  void Place(size_t cell, const Stream& frame);
  bool Forward();
  uint8_t* Plane(int p) { return record.data() + kStreamHeaderLength + planeOffset[p]; }

  std::vector<Cell> cells;
  std::map<StreamId, size_t> cellOf;
  std::vector<FrameSink*> sinks;
  int columns = 1, rows = 1;
  int cellWidth = 2, cellHeight = 2;
  int width = 0, height = 0;
  size_t planeOffset[3] = {};
  int planeStride[3] = {};
  std::vector<SwsContext*> scalers;  // one per cell, kept while its source stays
  std::string error;

  mutable std::mutex mutex;
  std::vector<uint8_t> record;  // guarded by mutex
  uint64_t updates = 0;         // guarded by mutex
};

}  // namespace Tamrel
