// RawPicture: a view of the picture in a raw video record as libswscale
// takes it: the libavutil pixel format of the record's PixelFormat code and
// the plane pointers and row lengths of its tightly packed layout.
//
// A plain value; it points into the record, which must outlive it.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "Stream.h"

namespace Tamrel {

class RawPicture {
 public:
  // False when the record is not a raw picture, its format has no libavutil
  // counterpart, its size is not positive, or its payload is shorter than
  // the layout needs.
  bool Describe(const Stream& frame);

  AVPixelFormat format = AV_PIX_FMT_NONE;
  int width = 0;
  int height = 0;
  const uint8_t* planes[4] = {};
  int strides[4] = {};
};

}  // namespace Tamrel
