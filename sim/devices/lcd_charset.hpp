#pragma once
// The HD44780's character generator ROM, code A00 (the common Japanese-standard font): the dot
// pattern of every code, for pictures of the display, and the nearest Unicode character of every
// code, for the terminal box.
//
// Dot patterns (lcd_rom_glyph)
// - A glyph is 8 rows of 5 dots, top row first; bit 4 of a row is the leftmost dot. Row 8 is the
//   cursor line: the ROM leaves it empty except in the descenders of 0xE2-0xFF (the cells there
//   are 5x10 in the ROM; a 5x8 display shows their top 8 rows) and in 0xFF.
// - 0x20-0x7F and 0xA0-0xFF are the dots of the A00 table of the HD44780U datasheet.
// - 0x00-0x0F are the CGRAM characters, which the ROM does not hold: lcd_rom_glyph() gives them
//   blank, and a picture takes their rows from CGRAM (code & 7, the controller ignores bit 3).
// - 0x10-0x1F and 0x80-0x9F have no glyph in A00: blank, as the module shows them.
//
// Terminal characters (lcd_glyph)
// - 0x20-0x7D are ASCII, except 0x5C, which A00 draws as a yen sign and is rendered as U+00A5.
// - 0x7E and 0x7F are the ROM's right and left arrows (U+2192, U+2190).
// - 0xA1-0xDF are the JIS X 0201 half-width katakana (U+FF61-U+FF9F), 0xA0 a space.
// - 0xE0-0xFF are the ROM's Greek and math glyphs, approximated by the nearest single-column
//   Unicode character (the three kanji 0xFA-0xFC, which would take two columns, become '?').
// - 0x00-0x0F are the eight CGRAM characters (twice): rendered as U+2592 (medium shade), since
//   their dot patterns are user-defined.
// - Codes with no glyph in A00 (0x10-0x1F, 0x80-0x9F) are rendered as '?'.
// Every code renders as exactly one terminal column.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace gcsim {

constexpr unsigned kGlyphColumns = 5, kGlyphRows = 8;
using LcdGlyph = std::array<std::uint8_t, kGlyphRows>;

LcdGlyph lcd_rom_glyph(std::uint8_t code);

std::string lcd_glyph(std::uint8_t code);
std::string lcd_to_utf8(std::string_view codes);

}  // namespace gcsim
