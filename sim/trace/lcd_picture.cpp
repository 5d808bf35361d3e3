/*
 * Turns the controller's state at one instant into a picture in separate steps. capture_lcd copies
 * what is visible into an LcdState, lcd_dots resolves that to a dot matrix, and lcd_pixels or
 * lcd_svg draws the matrix; after the capture the controller is not read again. lcd_png encodes
 * the output of lcd_pixels, and lcd_svg places its squares with the same LcdGeometry functions, so
 * the two formats agree.
 */
#include "sim/trace/lcd_picture.hpp"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/devices/hd44780.hpp"
#include "sim/trace/output_file.hpp"

namespace gcsim {

namespace {

using G = LcdGeometry;

// The blink cycle: 102 400 periods of the controller's oscillator at 270 kHz.
constexpr Picos kBlinkCycle = 102'400 * kPsPerSecond / 270'000;

std::string hex(Rgb c) {
  // '#', six digits and the terminating zero fill the buffer exactly.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// Only s is lowered, so the suffix must be passed in lower case.
bool ends_with(const std::string& s, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

// Write callback for libpng: the io pointer is the string that lcd_png gave to png_set_write_fn.
void append_bytes(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

}  // namespace

static_assert(sizeof(Rgb) == 3, "PNG rows are written straight from the pixel array");

LcdState capture_lcd(const Hd44780& lcd, Picos now) {
  LcdState s;
  s.display_on = lcd.display_on();
  s.row2_driven = lcd.two_lines();
  for (unsigned a = 0; a < 64; ++a) s.cgram[a] = lcd.cgram(static_cast<std::uint8_t>(a));
  const unsigned shift = lcd.display_shift();
  for (unsigned c = 0; c < G::kColumns; ++c) {
    if (lcd.two_lines()) {
      // The window wraps within each 40-character line: with shift 39, column 1 reads (1 + 39) %
      // 40 = address 0, and 0x40 in the second row.
      s.codes[c] = lcd.ddram(static_cast<std::uint8_t>((c + shift) % 40));
      s.codes[16 + c] = lcd.ddram(static_cast<std::uint8_t>(0x40 + (c + shift) % 40));
    } else {
      s.codes[c] = lcd.ddram(static_cast<std::uint8_t>((c + shift) % 80));
      s.codes[16 + c] = 0x20;
    }
  }
  if (!lcd.addressing_cgram()) {
    unsigned ac = lcd.address_counter() & 0x7F;
    if (lcd.two_lines()) {
      unsigned row = ac >= 0x40 ? 1 : 0, col = ac & 0x3F;
      // Bit 6 of the address selects the row; the low six bits can reach 63, but a line has 40
      // characters, so 40..63 match no cell.
      if (col < 40) {
        // Inverse of the window mapping above. Adding 40 first keeps the unsigned difference from
        // wrapping: shift 5 puts address 7 in column 2, while address 2 gives 37, outside the
        // window, and cursor_cell stays -1.
        unsigned c = (col + 40 - shift % 40) % 40;
        if (c < G::kColumns) s.cursor_cell = static_cast<int>(row * 16 + c);
      }
    } else if (ac < 80) {
      unsigned c = (ac + 80 - shift % 80) % 80;
      if (c < G::kColumns) s.cursor_cell = static_cast<int>(c);
    }
  }
  s.cursor_on = lcd.cursor_on();
  s.blink_on = lcd.blink_on();
  // A cycle is about 379.3 ms, so the block shows at 100 ms, not at 200 ms, and again at 400 ms.
  s.blink_phase_block = now % kBlinkCycle < kBlinkCycle / 2;
  return s;
}

LcdDots lcd_dots(const LcdState& s) {
  LcdDots dots{};
  if (!s.display_on) return dots;
  for (unsigned cell = 0; cell < dots.size(); ++cell) {
    if (cell >= 16 && !s.row2_driven) continue;
    std::uint8_t code = s.codes[cell];
    if (code < 0x10) {
      // Eight bytes per character: code 0x0A selects character 2, bytes 16 to 23. The mask drops
      // the three bits that have no dot.
      for (unsigned y = 0; y < kGlyphRows; ++y) dots[cell][y] = s.cgram[(code & 7) * 8 + y] & 0x1F;
    } else {
      dots[cell] = lcd_rom_glyph(code);
    }
  }
  // Applied after the glyphs, since both effects overwrite the character's own dots; the block
  // also covers the cursor line.
  if (s.cursor_cell >= 0) {
    LcdGlyph& g = dots[static_cast<unsigned>(s.cursor_cell)];
    if (s.cursor_on) g[kGlyphRows - 1] = 0x1F;
    if (s.blink_on && s.blink_phase_block) g.fill(0x1F);
  }
  return dots;
}

LcdColour parse_lcd_colour(const std::string& name) {
  if (std::optional<LcdColour> c = value_named(kLcdColourNames, name)) return *c;
  throw std::invalid_argument("--lcd-colour: '" + name + "' is not a panel colour (" + names_text(kLcdColourNames) + ")");
}

LcdPalette lcd_palette(LcdColour c) {
  if (c == LcdColour::Blue) return {{0x1c, 0x3c, 0xd8}, {0x26, 0x48, 0xe4}, {0xee, 0xf4, 0xff}};
  return {{0x9c, 0xc8, 0x2c}, {0x90, 0xbc, 0x28}, {0x1c, 0x30, 0x14}};
}

std::vector<Rgb> lcd_pixels(const LcdDots& dots, LcdColour colour) {
  const LcdPalette p = lcd_palette(colour);
  // Starting from the panel colour leaves the margins and the gaps between dots already painted.
  std::vector<Rgb> px(static_cast<std::size_t>(G::kWidth) * G::kHeight, p.panel);
  for (unsigned cell = 0; cell < dots.size(); ++cell) {
    unsigned col = cell % 16, row = cell / 16;
    for (unsigned y = 0; y < kGlyphRows; ++y)
      for (unsigned x = 0; x < kGlyphColumns; ++x) {
        // Bit 4 is the leftmost dot, so x = 0 shifts by 4 and x = 4 by 0.
        Rgb c = (dots[cell][y] >> (kGlyphColumns - 1 - x)) & 1 ? p.lit : p.unlit;
        unsigned left = G::dot_left(col, x), top = G::dot_top(row, y);
        // Cell 17 is column 1, row 1: its first dot has left 36 and top 48, so filling starts at
        // pixel 48 * 403 + 36 = 19380.
        for (unsigned dy = 0; dy < G::kDot; ++dy) std::fill_n(&px[(top + dy) * G::kWidth + left], G::kDot, c);
      }
  }
  return px;
}

std::string lcd_svg(const LcdDots& dots, LcdColour colour) {
  const LcdPalette p = lcd_palette(colour);
  const std::string w = std::to_string(G::kWidth), h = std::to_string(G::kHeight);
  std::string unlit, lit;
  for (unsigned cell = 0; cell < dots.size(); ++cell) {
    unsigned col = cell % 16, row = cell / 16;
    for (unsigned y = 0; y < kGlyphRows; ++y)
      for (unsigned x = 0; x < kGlyphColumns; ++x) {
        std::string l = std::to_string(G::dot_left(col, x)), t = std::to_string(G::dot_top(row, y));
        if ((dots[cell][y] >> (kGlyphColumns - 1 - x)) & 1)
          lit += "<rect x=\"" + l + "\" y=\"" + t + "\" width=\"3\" height=\"3\"/>\n";
        else
          unlit += "M" + l + " " + t + "h3v3h-3z";
      }
  }
  std::string s;
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " +
       h + "\" shape-rendering=\"crispEdges\">\n";
  s += "<title>HD44780 16x2 display</title>\n";
  s += "<rect class=\"panel\" width=\"" + w + "\" height=\"" + h + "\" fill=\"" + hex(p.panel) + "\"/>\n";
  // When every dot is lit there is no path data, and the element is left out.
  if (!unlit.empty()) s += "<path class=\"unlit\" fill=\"" + hex(p.unlit) + "\" d=\"" + unlit + "\"/>\n";
  s += "<g class=\"lit\" fill=\"" + hex(p.lit) + "\">\n" + lit + "</g>\n</svg>\n";
  return s;
}

std::string lcd_png(const LcdDots& dots, LcdColour colour) {
  const std::vector<Rgb> pixels = lcd_pixels(dots, colour);
  std::string bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("libpng could not start");
  }
  // Built before setjmp, so that no object with a destructor is created in the stretch a longjmp
  // may leave. The pointers refer into pixels, which must stay unchanged in size until the
  // encoding is done.
  std::vector<png_bytep> rows(G::kHeight);
  for (unsigned y = 0; y < G::kHeight; ++y)
    rows[y] = const_cast<png_bytep>(reinterpret_cast<const png_byte*>(&pixels[y * G::kWidth]));
  // With no error handler given, libpng reports a failure by jumping back here with a nonzero
  // result; throwing from this point releases the strings and vectors normally.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng failed to encode the picture");
  }
  png_set_write_fn(png, &bytes, append_bytes, nullptr);
  png_set_IHDR(png, info, G::kWidth, G::kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Fixed settings and no time chunk: the same screen always gives the same bytes.
  png_set_compression_level(png, 9);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

PictureFormat picture_format(const std::string& path) {
  if (ends_with(path, ".png")) return PictureFormat::Png;
  if (ends_with(path, ".svg")) return PictureFormat::Svg;
  throw std::invalid_argument("screenshot '" + path + "': the name must end in .png or .svg");
}

std::string lcd_picture(PictureFormat format, const LcdDots& dots, LcdColour colour) {
  return format == PictureFormat::Png ? lcd_png(dots, colour) : lcd_svg(dots, colour);
}

void write_lcd_picture(const std::string& path, const LcdDots& dots, LcdColour colour) {
  // Settled before the file is opened, so a name with another ending creates nothing on disk.
  const PictureFormat format = picture_format(path);
  OutputFile out(path, "screenshot");
  out.stream() << lcd_picture(format, dots, colour);
  if (!out.close()) throw OutputError(out.error());
}

}  // namespace gcsim
