// The display as a picture: the A00 font table against glyphs transcribed here on their own, the
// PNG read back with libpng dot by dot, CGRAM characters, the cursor and blink, the display off,
// and the SVG parsed as XML showing the same dots as the PNG.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/devices/lcd_charset.hpp"
#include "sim/trace/lcd_picture.hpp"
#include "sim/trace/output_file.hpp"
#include "tests/sim/trace/lcd_driver.hpp"
#include "tests/sim/trace/xml_tree.hpp"

using namespace gcsim;
using gcsim::test::LcdDriver;
using G = LcdGeometry;

namespace {

// Draws a glyph as text, one line per row, with bit 4 as the leftmost dot: 0x0E gives ".###.".
// Tests compare these drawings instead of the glyphs so that a failure shows both shapes. Each row
// starts with a newline, which keeps the first row aligned with the others in the message.
std::string picture(const LcdGlyph& g) {
  std::string s;
  for (std::uint8_t row : g) {
    s += "\n  ";
    for (unsigned x = 0; x < 5; ++x) s += (row >> (4 - x)) & 1 ? '#' : '.';
  }
  return s;
}

// The inverse of picture(): "#...#" becomes 0x11. There may be no more rows than the glyph has,
// and each needs at least five characters, as neither index is checked. Rows not given stay blank.
LcdGlyph from_picture(const std::vector<std::string>& rows) {
  LcdGlyph g{};
  for (std::size_t y = 0; y < rows.size(); ++y)
    for (unsigned x = 0; x < 5; ++x)
      if (rows[y][x] == '#') g[y] |= static_cast<std::uint8_t>(1u << (4 - x));
  return g;
}

// Pixels are stored row by row from the top left. at() checks no bounds, so callers must know the
// size first; a file that could not be read leaves the picture 0 by 0.
struct Png {
  unsigned width = 0, height = 0;
  std::vector<Rgb> px;
  Rgb at(unsigned x, unsigned y) const { return px[y * width + x]; }
};

// Uses libpng's simplified interface, which works in two steps: the first reads the header and
// gives the size, the second fills a buffer made to that size. A failure is recorded in the
// running test and does not throw.
Png read_png(const std::string& path) {
  // libpng wants the structure zeroed and its version set before the first call.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Png out;
  if (!png_image_begin_read_from_file(&img, path.c_str())) {
    ADD_FAILURE() << path << ": " << img.message;
    return out;
  }
  // Asks for three bytes per pixel, whatever the file stores. The pixels are written straight into
  // the Rgb vector, so Rgb must be exactly three bytes with no padding.
  img.format = PNG_FORMAT_RGB;
  out.width = img.width;
  out.height = img.height;
  out.px.resize(static_cast<std::size_t>(img.width) * img.height);
  // A row stride of 0 means rows follow each other without gaps, as at() expects.
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) ADD_FAILURE() << path << ": " << img.message;
  return out;
}

// The directory is shared by the tests, so each picture gets a name of its own.
std::string temp_path(const std::string& name) { return (std::filesystem::path(::testing::TempDir()) / name).string(); }

// The dots of one cell as the PNG shows them: '#' lit, '.' unlit, '?' neither colour.
std::string cell_in_png(const Png& png, const LcdPalette& p, unsigned cell) {
  std::string s;
  for (unsigned y = 0; y < 8; ++y) {
    s += "\n  ";
    for (unsigned x = 0; x < 5; ++x) {
      // Cells are numbered 0 to 31 across both rows: cell 18 is column 2 of the second row.
      unsigned l = G::dot_left(cell % 16, x), t = G::dot_top(cell / 16, y);
      Rgb c = png.at(l + 1, t + 1);
      bool whole = true;
      // Every pixel of the dot must have the sampled colour. A dot drawn too small or shifted
      // therefore gives '?' and not a match by luck of one pixel.
      for (unsigned dy = 0; dy < G::kDot; ++dy)
        for (unsigned dx = 0; dx < G::kDot; ++dx) whole = whole && png.at(l + dx, t + dy) == c;
      s += !whole ? '?' : c == p.lit ? '#' : c == p.unlit ? '.' : '?';
    }
  }
  return s;
}

// Pixels that are no part of any dot and do not show the bare panel.
std::vector<std::pair<unsigned, unsigned>> stray_pixels(const Png& png, const LcdPalette& p) {
  // First marks each pixel that belongs to one of the 32 x 40 dots, then collects the unmarked
  // ones that are not panel coloured. The picture must cover the whole layout, since the marks are
  // set without a bounds check. Together with cell_in_png() this accounts for every pixel.
  std::vector<bool> in_dot(png.px.size(), false);
  for (unsigned cell = 0; cell < 32; ++cell)
    for (unsigned y = 0; y < 8; ++y)
      for (unsigned x = 0; x < 5; ++x)
        for (unsigned dy = 0; dy < G::kDot; ++dy)
          for (unsigned dx = 0; dx < G::kDot; ++dx)
            in_dot[(G::dot_top(cell / 16, y) + dy) * png.width + G::dot_left(cell % 16, x) + dx] = true;
  std::vector<std::pair<unsigned, unsigned>> out;
  for (unsigned y = 0; y < png.height; ++y)
    for (unsigned x = 0; x < png.width; ++x)
      if (!in_dot[y * png.width + x] && !(png.at(x, y) == p.panel)) out.emplace_back(x, y);
  return out;
}

// Takes the display through the whole path: its state at the driver's current time, the dots, a
// file and back. The name has to end in .png, because the writer goes by the extension.
Png screenshot(const LcdDriver& d, const std::string& name, LcdColour colour = LcdColour::Green) {
  std::string path = temp_path(name);
  write_lcd_picture(path, lcd_dots(capture_lcd(d.lcd, d.t)), colour);
  return read_png(path);
}

}  // namespace

// ---- the font table ---------------------------------------------------------------------------

struct GlyphCase {
  const char* name;
  std::uint8_t code;
  std::vector<std::string> rows;  // as the datasheet's table draws the code
};

// Each GlyphCase becomes a test of its own, so one wrong glyph does not hide the others.
class FontTable : public ::testing::TestWithParam<GlyphCase> {};

TEST_P(FontTable, HoldsTheGlyphOfTheDatasheetsTable) {
  const GlyphCase& c = GetParam();
  LcdGlyph want = from_picture(c.rows);
  // The code is cast to int because a std::uint8_t would print as a character.
  EXPECT_EQ(picture(lcd_rom_glyph(c.code)), picture(want)) << "code 0x" << std::hex << int(c.code);
}

// The last argument names each test after its case; GoogleTest accepts only letters, digits and
// underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(
    Glyphs, FontTable,
    ::testing::Values(
        GlyphCase{"digit_zero", 0x30, {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###.", "....."}},
        GlyphCase{"capital_F", 0x46, {"#####", "#....", "#....", "####.", "#....", "#....", "#....", "....."}},
        GlyphCase{"left_bracket", 0x5B, {"###..", "#....", "#....", "#....", "#....", "#....", "###..", "....."}},
        GlyphCase{"right_bracket", 0x5D, {".###.", "...#.", "...#.", "...#.", "...#.", "...#.", ".###.", "....."}},
        GlyphCase{"colon", 0x3A, {".....", ".##..", ".##..", ".....", ".##..", ".##..", ".....", "....."}},
        GlyphCase{"yen_at_backslash", 0x5C, {"#...#", ".#.#.", "#####", "..#..", "#####", "..#..", "..#..", "....."}},
        GlyphCase{"katakana_a", 0xB1, {"#####", "....#", "..#.#", "..##.", "..#..", "..#..", ".#...", "....."}},
        GlyphCase{"semi_voiced_mark", 0xDF, {"###..", "#.#..", "###..", ".....", ".....", ".....", ".....", "....."}},
        GlyphCase{"all_dots", 0xFF, {"#####", "#####", "#####", "#####", "#####", "#####", "#####", "#####"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Goes through all 256 codes, including those without a transcribed glyph. A row must fit in five
// bits, as a higher bit would lie outside the cell.
TEST(FontTableTest, EveryRomCodeHasDotsAndCodesOutsideTheRomAreBlank) {
  for (unsigned code = 0; code < 256; ++code) {
    LcdGlyph g = lcd_rom_glyph(static_cast<std::uint8_t>(code));
    bool any = false, narrow = true;
    for (std::uint8_t r : g) {
      any = any || r != 0;
      narrow = narrow && r < 0x20;
    }
    EXPECT_TRUE(narrow) << "code 0x" << std::hex << code << picture(g);
    // Blank codes are 0x00 to 0x20, 0x80 to 0xA0 and 0xFE. The space is among them: it is a
    // character, but has no dots.
    bool in_rom = (code >= 0x21 && code < 0x80) || (code >= 0xA1 && code != 0xFE);
    EXPECT_EQ(any, in_rom) << "code 0x" << std::hex << code << picture(g);
  }
}

// ---- the PNG ----------------------------------------------------------------------------------

TEST(LcdPictureTest, PngHasTheDocumentedSizeAndEachCellShowsItsGlyphWithUnlitGaps) {
  LcdDriver d;
  // DDRAM address 0x00 begins the first row and 0x40 the second.
  d.text(0x00, "Frequency[Hz]:");
  d.text(0x40, "        1000");
  const LcdPalette p = lcd_palette(LcdColour::Green);
  Png png = screenshot(d, "known.png");
  // The size is asserted before any pixel is read, because the cell positions below assume it.
  ASSERT_EQ(png.width, 403u);
  ASSERT_EQ(png.height, 91u);
  // Padded to 16 because the cells after the text are checked too; they must show the blank glyph
  // of a space.
  const std::string row1 = "Frequency[Hz]:  ", row2 = "        1000    ";
  for (unsigned cell = 0; cell < 32; ++cell) {
    std::uint8_t code = static_cast<std::uint8_t>(cell < 16 ? row1[cell] : row2[cell - 16]);
    EXPECT_EQ(cell_in_png(png, p, cell), picture(lcd_rom_glyph(code)))
        << "row " << cell / 16 + 1 << " column " << cell % 16 << " ('" << char(code) << "')";
  }
  EXPECT_EQ(stray_pixels(png, p).size(), 0u);
}

// A CGRAM code selects one of eight characters by its low three bits, so 0x0A shows the same
// character as 0x02.
TEST(LcdPictureTest, CgramCharactersAreDrawnAsDefinedUnderBothOfTheirCodes) {
  LcdDriver d;
  const std::uint8_t bell[8] = {0x04, 0x0E, 0x0E, 0x0E, 0x1F, 0x00, 0x04, 0x00};
  // The last row, 0x15, differs from the rest, which shows that the eighth row is drawn from CGRAM
  // as well.
  const std::uint8_t bar[8] = {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x15};
  d.define(2, bell);
  d.define(7, bar);
  d.text(0x40, std::string("\x02\x0A\x07", 3));
  Png png = screenshot(d, "cgram.png");
  const LcdPalette p = lcd_palette(LcdColour::Green);
  LcdGlyph g_bell, g_bar;
  std::copy(std::begin(bell), std::end(bell), g_bell.begin());
  std::copy(std::begin(bar), std::end(bar), g_bar.begin());
  // Cell 16 is the first of the second row, where address 0x40 is shown.
  EXPECT_EQ(cell_in_png(png, p, 16), picture(g_bell)) << "code 0x02";
  EXPECT_EQ(cell_in_png(png, p, 17), picture(g_bell)) << "code 0x0A";
  EXPECT_EQ(cell_in_png(png, p, 18), picture(g_bar)) << "code 0x07";
}

TEST(LcdPictureTest, DisplayOffGivesTheEmptyPanelWhateverDdramHolds) {
  LcdDriver d;
  d.text(0x00, "Frequency[Hz]:");
  d.cmd(0x08);  // display off
  const LcdPalette p = lcd_palette(LcdColour::Blue);
  Png png = screenshot(d, "off.png", LcdColour::Blue);
  // An empty glyph reads back as all '.', so the dots are still drawn, in the unlit colour, and do
  // not vanish into the panel.
  for (unsigned cell = 0; cell < 32; ++cell)
    EXPECT_EQ(cell_in_png(png, p, cell), picture(LcdGlyph{})) << "cell " << cell;
  EXPECT_EQ(stray_pixels(png, p).size(), 0u);
}

// One cursor mode at one moment of the blink cycle. The cases use a C because its bottom row is
// empty, so the underline can be seen.
struct CursorCase {
  const char* name;
  std::uint8_t display_control;   // 0x0C | C << 1 | B
  Picos phase;                    // time into the blink cycle
  std::vector<std::string> cell;  // the cell after "AB" on row 1 (at the address counter)
};

class CursorTest : public ::testing::TestWithParam<CursorCase> {};

TEST_P(CursorTest, CellAtTheAddressCounterShowsCursorAndBlink) {
  const CursorCase& c = GetParam();
  LcdDriver d;
  d.text(0x00, "ABC");
  // Writing "ABC" left the address counter at 3; 0x80 | 2 sets it back onto the C.
  d.cmd(0x82);  // address counter at column 2, on the 'C'
  d.cmd(c.display_control);
  // One full blink cycle is 102 400 clocks at 270 kHz, about 379.26 ms. Its halves last about
  // 189.6 ms, so a phase of 10 ms falls in the block half and 300 ms in the character half.
  constexpr Picos cycle = 102'400 * kPsPerSecond / 270'000;
  // Rounds up to the start of the next whole cycle, then adds the phase. The moment is thus never
  // before the driver's last command, and does not depend on how long the setup took.
  Picos at = (d.t / cycle + 1) * cycle + c.phase;
  LcdDots dots = lcd_dots(capture_lcd(d.lcd, at));
  EXPECT_EQ(picture(dots[2]), picture(from_picture(c.cell)));
  EXPECT_EQ(picture(dots[1]), picture(lcd_rom_glyph('B'))) << "the cell before the cursor is untouched";
}

// Bit 1 of the command turns on the underline and bit 0 the blink: 0x0E is underline alone, 0x0D
// blink alone, 0x0F both. In the character half the last of these still shows its underline.
INSTANTIATE_TEST_SUITE_P(
    Modes, CursorTest,
    ::testing::Values(
        CursorCase{"off", 0x0C, 0, {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###.", "....."}},
        CursorCase{"underline", 0x0E, 0, {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###.", "#####"}},
        CursorCase{"blink_block_half",
                   0x0D,
                   10 * kPsPerMs,
                   {"#####", "#####", "#####", "#####", "#####", "#####", "#####", "#####"}},
        CursorCase{"blink_character_half",
                   0x0D,
                   300 * kPsPerMs,
                   {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###.", "....."}},
        CursorCase{"both_character_half",
                   0x0F,
                   300 * kPsPerMs,
                   {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###.", "#####"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two shifts left make column 0 show address 2 and column 15 address 17, the 'H'. The second row
// moves along with the first: its column 0 shows 0x42, the 'c'.
TEST(LcdPictureTest, DisplayShiftMovesTheWindowOverDdram) {
  LcdDriver d;
  d.text(0x00, "0123456789ABCDEFGHIJ");
  d.text(0x40, "abcdefghijklmnopqrst");
  d.cmd(0x18);  // shift the display left
  d.cmd(0x18);
  LcdDots dots = lcd_dots(capture_lcd(d.lcd, d.t));
  EXPECT_EQ(picture(dots[0]), picture(lcd_rom_glyph('2')));
  EXPECT_EQ(picture(dots[15]), picture(lcd_rom_glyph('H')));
  EXPECT_EQ(picture(dots[16]), picture(lcd_rom_glyph('c')));
  // Two left and three right leave the window one place to the right. A row has 40 addresses in a
  // ring, so column 0 shows the unwritten address 39, a space, and '0' moves to column 1.
  d.cmd(0x1C);  // and right by three: column 0 shows address 39
  d.cmd(0x1C);
  d.cmd(0x1C);
  // The dots are a snapshot, so they must be captured again after the shifts.
  dots = lcd_dots(capture_lcd(d.lcd, d.t));
  EXPECT_EQ(picture(dots[0]), picture(lcd_rom_glyph(' ')));
  EXPECT_EQ(picture(dots[1]), picture(lcd_rom_glyph('0')));
}

// ---- the SVG ----------------------------------------------------------------------------------

TEST(LcdPictureTest, SvgShowsExactlyTheDotsThePngShows) {
  LcdDriver d;
  d.text(0x00, "Frequency[Hz]:");
  d.text(0x40, "  12345678");
  for (LcdColour colour : {LcdColour::Green, LcdColour::Blue}) {
    const LcdPalette p = lcd_palette(colour);
    std::string svg_path = temp_path("same.svg");
    // Both files come from the same display at the same time, so any difference lies in how they
    // were drawn.
    LcdDots dots = lcd_dots(capture_lcd(d.lcd, d.t));
    write_lcd_picture(svg_path, dots, colour);
    std::ifstream in(svg_path);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = test::parse_xml(text.str());
    // A parse error stops the test before root is used.
    ASSERT_TRUE(doc.error.empty()) << doc.error;
    EXPECT_EQ(doc.root->attr("width"), "403");
    EXPECT_EQ(doc.root->attr("height"), "91");
    std::set<std::pair<unsigned, unsigned>> svg_lit, png_lit;
    auto lit = doc.root->all("g", "lit");
    ASSERT_EQ(lit.size(), 1u);
    // Each lit dot is one rect whose x and y are its top left pixel, the same position that the
    // loop below takes from the geometry. Sets make the order of the rects irrelevant.
    for (const auto* r : lit.front()->all("rect")) svg_lit.emplace(std::stoul(r->attr("x")), std::stoul(r->attr("y")));
    Png png = screenshot(d, "same.png", colour);
    for (unsigned cell = 0; cell < 32; ++cell)
      for (unsigned y = 0; y < 8; ++y)
        for (unsigned x = 0; x < 5; ++x) {
          unsigned l = G::dot_left(cell % 16, x), t = G::dot_top(cell / 16, y);
          if (png.at(l, t) == p.lit) png_lit.emplace(l, t);
        }
    // Without this, two empty sets would pass as equal.
    EXPECT_FALSE(png_lit.empty());
    EXPECT_EQ(svg_lit, png_lit);
  }
}

// The dots stay blank, as each throw comes from the name. An unsupported extension is a wrong
// argument; a good extension in a directory that does not exist is an OutputError.
TEST(LcdPictureTest, RefusesOtherFileNamesAndUnknownColours) {
  LcdDots dots{};
  EXPECT_THROW(write_lcd_picture(temp_path("screen.jpg"), dots, LcdColour::Green), std::invalid_argument);
  EXPECT_THROW(write_lcd_picture("/nonexistent-dir/screen.png", dots, LcdColour::Green), OutputError);
  EXPECT_EQ(parse_lcd_colour("blue"), LcdColour::Blue);
  EXPECT_THROW(parse_lcd_colour("red"), std::invalid_argument);
}
