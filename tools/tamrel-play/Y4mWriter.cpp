/*
 * Put turns each picture into a FRAME line followed by packed I420 planes, after a stream header
 * written once from the first picture. That header fixes the size, so width stays 0 until then and
 * later pictures must be made to fit. Errors are kept in error, and Close returns 1 if any was
 * recorded, even on a repeated call.
 */
#include "Y4mWriter.h"

#include <cerrno>
#include <cstring>

#include "PixelFormat.h"
#include "RawPicture.h"

namespace Tamrel {

Y4mWriter::~Y4mWriter() {
  Close();
  sws_freeContext(scaler);
}

int Y4mWriter::Open(const std::string& where, int num, int den, ChromaSiting chroma) {
  if (file != nullptr) {
    error = "already open";
    return 1;
  }
  path = where;
  siting = chroma;
  if (num > 0 && den > 0) {
    rateNum = num;
    rateDen = den;
  }
  if (path == "-") {
    file = stdout;
    // Close flushes standard output but leaves it open.
    ownsFile = false;
  } else {
    file = std::fopen(path.c_str(), "wb");
    ownsFile = true;
    if (file == nullptr) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      return 1;
    }
  }
  return 0;
}

bool Y4mWriter::WriteAll(const void* data, size_t size) {
  if (std::fwrite(data, 1, size, file) == size) return true;
  error = (path == "-" ? std::string("standard output") : path) + ": " + std::strerror(errno);
  return false;
}

bool Y4mWriter::Put(const Stream& frame) {
  if (file == nullptr) {
    if (error.empty()) error = "not open";
    return false;
  }
  RawPicture picture;
  if (!picture.Describe(frame)) return true;  // not a picture: nothing to write
  if (width == 0) {
    width = picture.width;
    height = picture.height;
    // The names YUV4MPEG2 readers know, as FFmpeg writes them.
    const char* chroma = siting == ChromaSiting::kLeft      ? "C420mpeg2 XYSCSS=420MPEG2"
                         : siting == ChromaSiting::kTopLeft ? "C420paldv XYSCSS=420PALDV"
                                                            : "C420jpeg XYSCSS=420JPEG";
    char header[160];
    const int n = std::snprintf(header, sizeof header, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 %s\n", width, height,
                                rateNum, rateDen, chroma);
    if (!WriteAll(header, size_t(n))) return false;
  }
  static const char kFrame[] = "FRAME\n";
  // The terminating zero is left out: 6 bytes go out.
  if (!WriteAll(kFrame, sizeof kFrame - 1)) return false;
  const size_t size = size_t(GetPictureSize(kPixelFormatI420, width, height));
  // Only I420 of the stream's own size can be copied unchanged; a different size would break the
  // fixed frame length readers count on.
  if (frame.desc.videoRaw.pixelFormat == kPixelFormatI420 && picture.width == width && picture.height == height) {
    if (!WriteAll(frame.Payload(), size)) return false;
  } else {
    // The context is reused while sizes and format stay the same and replaced when they change.
    scaler = sws_getCachedContext(scaler, picture.width, picture.height, picture.format, width, height,
                                  AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (scaler == nullptr) {
      error = "cannot convert the pictures to I420";
      return false;
    }
    converted.resize(size);
    const int luma = width * height;
    // Rounding up covers odd sizes: 5x3 gives 15 luma bytes and 3x2 = 6 per chroma plane, so the
    // planes start at 0, 15 and 21.
    const int chromaWidth = (width + 1) / 2, chroma = chromaWidth * ((height + 1) / 2);
    uint8_t* planes[4] = {converted.data(), converted.data() + luma, converted.data() + luma + chroma, nullptr};
    int strides[4] = {width, chromaWidth, chromaWidth, 0};
    sws_scale(scaler, picture.planes, picture.strides, 0, picture.height, planes, strides);
    if (!WriteAll(converted.data(), size)) return false;
  }
  ++written;
  return true;
}

int Y4mWriter::Close() {
  if (file == nullptr) return error.empty() ? 0 : 1;
  bool ok = std::fflush(file) == 0;
  if (!ok && error.empty()) error = std::strerror(errno);
  // fclose stands first so that the file is closed even when the flush failed.
  if (ownsFile) ok = std::fclose(file) == 0 && ok;
  file = nullptr;
  if (!ok && error.empty()) error = "cannot write " + path;
  return ok && error.empty() ? 0 : 1;
}

}  // namespace Tamrel
