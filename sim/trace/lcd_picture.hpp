#pragma once
// The 16x2 display as a picture, drawn dot by dot from the controller's own state: DDRAM through
// the display window and its shift, the A00 character generator ROM (lcd_rom_glyph), the CGRAM
// characters the firmware defined, the cursor and the blinking block. The same dot matrix is
// written as PNG (libpng) or SVG, so both files show exactly the same picture.
//
// Geometry, in pixels (one pixel of the PNG = one SVG user unit):
//   panel        403 x 91 (a 12-pixel margin round the dots)
//   cell (c, r)  c = 0..15, r = 0..1; its dot (x, y), x = 0..4, y = 0..7, is the square
//                left = 12 + 24 c + 4 x, top = 12 + 36 r + 4 y, 3 x 3 pixels
//   a dot pitch of 4 pixels leaves one unlit pixel between the dots of a cell; cells stand one
//   dot pitch apart in a row and one dot pitch apart between the rows, as on the module's glass.
// Colours: the panel background, unlit dots a shade off it (visible on the real glass as a faint
// grid), lit dots. Green is the yellow-green STN module with dark dots, blue the blue module with
// white dots.
//
// What the controller shows:
// - display off (D = 0): the empty panel, unlit dots only, whatever DDRAM holds;
// - 2-line mode: row r, column c shows DDRAM address 0x40 r + (c + shift) mod 40; 1-line mode:
//   row 1 shows address (c + shift) mod 80 and row 2 stays empty (its common lines are not driven);
// - codes 0x00-0x0F show CGRAM character (code & 7), its 8 rows of 5 dots;
// - the cursor (C = 1) lights the whole 8th row of the cell at the DDRAM address counter; with
//   blink (B = 1) that cell is all dots lit during the first half of each blink cycle and its
//   character (with the cursor) during the second. The blink cycle is 102 400 oscillator clocks,
//   409.6 ms at the datasheet's 250 kHz and 379.3 ms at the 270 kHz the model's execution times
//   assume, counted from power-on; neither is shown while the address counter points into CGRAM.
// - the 5x10 font (F = 1) is drawn as 5x8: the module's glass has 8 dot rows per character.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/enum_names.hpp"
#include "sim/core/time.hpp"
#include "sim/devices/lcd_charset.hpp"

namespace gcsim {

class Hd44780;

// What a picture needs of the controller at one instant.
struct LcdState {
  std::array<std::uint8_t, 2 * 16> codes{};  // the visible character codes, row 1 then row 2
  std::array<std::uint8_t, 64> cgram{};
  bool display_on = false;
  bool row2_driven = true;  // false in 1-line mode
  int cursor_cell = -1;     // 0..31 where the address counter is visible, else -1
  bool cursor_on = false, blink_on = false;
  bool blink_phase_block = false;  // inside the half of the blink cycle that shows the block
};

LcdState capture_lcd(const Hd44780& lcd, Picos now);

// Lit dots: 32 cells, row 1 then row 2, each 8 rows of 5 dots as in LcdGlyph.
using LcdDots = std::array<LcdGlyph, 32>;
LcdDots lcd_dots(const LcdState& s);

enum class LcdColour { Green, Blue };
inline constexpr EnumName<LcdColour> kLcdColourNames[] = {{LcdColour::Green, "green"}, {LcdColour::Blue, "blue"}};
// "green" or "blue"; throws std::invalid_argument naming the word otherwise.
LcdColour parse_lcd_colour(const std::string& name);

struct LcdGeometry {
  static constexpr unsigned kColumns = 16, kRows = 2;
  static constexpr unsigned kMargin = 12, kDot = 3, kPitch = 4;
  static constexpr unsigned kCellX = 6 * kPitch, kCellY = 9 * kPitch;
  static constexpr unsigned dot_left(unsigned col, unsigned x) { return kMargin + col * kCellX + x * kPitch; }
  static constexpr unsigned dot_top(unsigned row, unsigned y) { return kMargin + row * kCellY + y * kPitch; }
  static constexpr unsigned kWidth = kMargin + (kColumns - 1) * kCellX + 4 * kPitch + kDot + kMargin;  // 403
  static constexpr unsigned kHeight = kMargin + (kRows - 1) * kCellY + 7 * kPitch + kDot + kMargin;    // 91
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
struct LcdPalette {
  Rgb panel, unlit, lit;
};
LcdPalette lcd_palette(LcdColour c);

// The picture as rows of RGB pixels, kWidth x kHeight, top row first.
std::vector<Rgb> lcd_pixels(const LcdDots& dots, LcdColour colour);
// The file contents: an 8-bit RGB PNG (no time or text chunks) or an SVG document.
std::string lcd_png(const LcdDots& dots, LcdColour colour);
std::string lcd_svg(const LcdDots& dots, LcdColour colour);

enum class PictureFormat { Png, Svg };
// By the name's ending, .png or .svg in any case; std::invalid_argument naming the file otherwise.
PictureFormat picture_format(const std::string& path);
std::string lcd_picture(PictureFormat format, const LcdDots& dots, LcdColour colour);
// Writes FILE.png or FILE.svg through the checked writer; throws std::invalid_argument for another
// ending and OutputError (one line naming the file and the reason) when it cannot be written.
void write_lcd_picture(const std::string& path, const LcdDots& dots, LcdColour colour);

}  // namespace gcsim
