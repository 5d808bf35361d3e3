/*
 * Turns display character codes into UTF-8 text, one code at a time: fixed cases and ranges are
 * computed, the top 32 codes come from a table.
 */
#include "sim/devices/lcd_charset.hpp"

namespace gcsim {
namespace {

// Three bytes is the longest form, so c must not exceed U+FFFF; U+2192 gives E2 86 92.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// ROM A00, 0xE0-0xFF.
constexpr const char* kHighGlyphs[32] = {
    "α", "ä", "β", "ε", "μ", "σ", "ρ", "g", "√", "¹", "j", "ˣ", "¢", "£", "ñ", "ö",
    "p", "q", "θ", "∞", "Ω", "ü", "Σ", "π", "x", "y", "?", "?", "?", "÷", " ", "█"};

}  // namespace

std::string lcd_glyph(std::uint8_t c) {
  if (c < 0x10) return utf8(U'\u2592');
  // Must precede the ASCII range below, which also contains 0x5C.
  if (c == 0x5C) return utf8(U'\u00A5');
  if (c >= 0x20 && c <= 0x7D) return std::string(1, static_cast<char>(c));
  if (c == 0x7E) return utf8(U'\u2192');
  if (c == 0x7F) return utf8(U'\u2190');
  if (c == 0xA0) return " ";
  // For example, 0xB1 is 0x10 past 0xA1 and gives U+FF71.
  if (c >= 0xA1 && c <= 0xDF) return utf8(static_cast<char32_t>(0xFF61 + (c - 0xA1)));
  if (c >= 0xE0) return kHighGlyphs[c - 0xE0];
  return "?";
}

std::string lcd_to_utf8(std::string_view codes) {
  std::string out;
  for (char ch : codes) out += lcd_glyph(static_cast<std::uint8_t>(ch));
  return out;
}

}  // namespace gcsim
