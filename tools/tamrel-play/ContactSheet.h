// ContactSheet: a grid of small pictures of N evenly spaced delivered
// frames, written as one PNG.
//
// The number of frames to come is not known while they arrive, so the sheet
// keeps a thumbnail of every stride-th frame, starting with the first; when
// it holds its capacity C of them (8N, but at least 2N and at most 1024) it
// drops every second one and doubles the stride. At the end it holds
// between C/2 and C thumbnails spaced stride frames apart (or every frame,
// when fewer than C came) and lays out N of them chosen evenly: the first
// frame, then frames whose gaps differ by at most one stride (a small part
// of a gap), the last of them less than a stride before the last frame. Each frame costs a counter
// increment; only the kept ones are scaled (libswscale, to RGB24).
//
// Under each thumbnail its frame's clip time (record time less the time
// origin, SetTimeOrigin) is written in seconds, "12.34 s", in a pixel font
// scaled with the cell, so that it stays readable whatever the width.
//
// Threads: Put and Write are called by one thread at a time (the player
// serialises Put; Write comes after playback).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "FrameSink.h"

namespace Tamrel {

class ContactSheet : public FrameSink {
 public:
  // frames: pictures on the sheet (at least 1); thumbWidth: width of each.
  explicit ContactSheet(int frames, int thumbWidth = 240);
  ~ContactSheet() override;
  ContactSheet(const ContactSheet&) = delete;
  ContactSheet& operator=(const ContactSheet&) = delete;

  // The record time of clip time 0, for the labels (0 by default).
  void SetTimeOrigin(int64_t origin) { timeOrigin = origin; }
  bool Put(const Stream& frame) override;
  std::string Error() const override { return error; }

  // Frames seen so far, and the times (record times) of those the sheet
  // would show now, in order.
  uint64_t FramesSeen() const { return seen; }
  std::vector<int64_t> ChosenTimes() const;
  // The sheet as an RGB24 picture (width * 3 bytes a row); empty when no
  // frame came.
  std::vector<uint8_t> Compose(int& width, int& height) const;
  // Writes the sheet as a PNG file; 0, or 1 with the reason in error (also
  // when no frame came).
  int Write(const std::string& path, std::string& error) const;

  static constexpr int kGap = 4;  // pixels between and around thumbnails
  // Pixels of one font pixel of the labels under thumbnails thumbWidth
  // wide, and the height of the label strip under each.
  static int LabelScale(int thumbWidth);
  static int LabelHeight(int thumbWidth);
  // The label of a frame at that clip time in milliseconds.
  static std::string Label(int64_t clipMs);

 private:
  struct Thumb {
    int64_t time = 0;
    std::vector<uint8_t> rgb;  // thumbWidth x thumbHeight, RGB24
  };
  // The indices into kept of the thumbnails on the sheet.
  std::vector<size_t> Chosen() const;
  // Writes text into the sheet's RGB24 rows from (x, y), in the label font,
  // nothing at or right of column end.
  static void DrawLabel(std::vector<uint8_t>& sheet, int sheetWidth, int x, int y, int end, int scale,
                        const std::string& text);

  const int frames;
  const int thumbWidth;
  const size_t capacity;  // thumbnails kept before every second one goes
  int thumbHeight = 0;  // from the first frame's aspect
  int64_t timeOrigin = 0;
  uint64_t seen = 0;
  uint64_t stride = 1;
  std::vector<Thumb> kept;
  SwsContext* scaler = nullptr;  // kept while the source format and size stay
  std::string error;
};

}  // namespace Tamrel
