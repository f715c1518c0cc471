// PngWriter: encodes an RGB24 picture with libavcodec's PNG encoder and
// writes it to a file.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tamrel {

class PngWriter {
 public:
  // rgb holds height rows of stride bytes, each starting with width R G B
  // triplets. 0 on success; 1 with the reason in error otherwise.
  static int Write(const std::string& path, const uint8_t* rgb, int width, int height, int stride,
                   std::string& error);
  // The PNG file's bytes, as Write would store them; empty on failure.
  static std::vector<uint8_t> Encode(const uint8_t* rgb, int width, int height, int stride, std::string& error);
};

}  // namespace Tamrel
