// BitmapFont: a fixed 5x7 font for the labels of the mosaic's cells and
// the player's status line, drawn into the luma plane of an I420 picture
// (digits, Latin letters without case, and . , : ; - + _ / x % # ( ) [ ] =
// < > ! ?; any other character is left blank).
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Tamrel {

class BitmapFont {
 public:
  static constexpr int kGlyphWidth = 5;
  static constexpr int kGlyphHeight = 7;
  static constexpr int kAdvance = 6;  // glyph and one column of space

  // Draws text with its top left corner at (x, y), each font pixel a
  // scale x scale block of value `ink`, clipped to the plane (width x
  // height, stride bytes a row). Returns the width drawn, in pixels.
  static int Draw(uint8_t* plane, int width, int height, int stride, int x, int y, const std::string& text,
                  uint8_t ink, int scale = 1);
  // Width of text in pixels at the given scale.
  static int Width(const std::string& text, int scale = 1) { return int(text.size()) * kAdvance * scale; }
  // The 7 rows of a character's glyph, 5 bits each (bit 4 the left
  // column); all zero for a blank.
  static const uint8_t* Glyph(char c);
};

}  // namespace Tamrel
