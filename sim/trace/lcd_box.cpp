/*
 * Builds the boxed text as one string from top to bottom, sending both rows through the same
 * cut-and-pad step so the borders line up.
 */
#include "sim/trace/lcd_box.hpp"

#include "sim/core/text.hpp"
#include "sim/devices/lcd_charset.hpp"

namespace gcsim {
namespace {
constexpr std::size_t kColumns = 16;

std::string repeat(const char* s, std::size_t n) {
  std::string out;
  while (n--) out += s;
  return out;
}

std::string row(const std::string& codes) {
  // Length is fixed on the raw codes, one byte per column, because a UTF-8 glyph may take several
  // bytes.
  std::string r = codes.substr(0, kColumns);
  r.resize(kColumns, ' ');
  return "│" + lcd_to_utf8(r) + "│\n";
}
}  // namespace

std::string render_lcd_box(const std::string& row1, const std::string& row2, Picos t) {
  return "t = " + seconds_text(t) + "\n" + ("┌" + repeat("─", kColumns) + "┐\n") + row(row1) + row(row2) + "└" +
         repeat("─", kColumns) + "┘\n";
}

}  // namespace gcsim
