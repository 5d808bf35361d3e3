#pragma once
// Terminal rendering of HD44780 character codes, character generator ROM code A00 (the common
// Japanese-standard font).
//
// Choices:
// - 0x20-0x7D are ASCII, except 0x5C, which A00 draws as a yen sign and is rendered as U+00A5.
// - 0x7E and 0x7F are the ROM's right and left arrows (U+2192, U+2190).
// - 0xA1-0xDF are the JIS X 0201 half-width katakana (U+FF61-U+FF9F), 0xA0 a space.
// - 0xE0-0xFF are the ROM's Greek and math glyphs, approximated by the nearest single-column
//   Unicode character (the three kanji 0xFA-0xFC, which would take two columns, become '?').
// - 0x00-0x0F are the eight CGRAM characters (twice): rendered as U+2592 (medium shade), since
//   their dot patterns are user-defined.
// - Codes with no glyph in A00 (0x10-0x1F, 0x80-0x9F) are rendered as '?'.
// Every code renders as exactly one terminal column.
#include <cstdint>
#include <string>
#include <string_view>

namespace gcsim {

std::string lcd_glyph(std::uint8_t code);
std::string lcd_to_utf8(std::string_view codes);

}  // namespace gcsim
