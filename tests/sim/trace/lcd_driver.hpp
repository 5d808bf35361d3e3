#pragma once
// An HD44780 on its own, brought up and written through port D with comfortable timing, for the
// tests that draw what it shows.
#include <cstdint>
#include <string>

#include "sim/devices/hd44780.hpp"

namespace gcsim::test {

class LcdDriver {
 public:
  Diagnostics diag;
  Hd44780 lcd{diag};
  Picos t = 50 * kPsPerMs;  // past the power-on wait

  // Initialisation by instruction, then 2 lines, display on, cursor and blink off, cleared.
  LcdDriver() {
    nibble(0x3, 5 * kPsPerMs);
    nibble(0x3, 200 * kPsPerUs);
    nibble(0x3, 200 * kPsPerUs);
    nibble(0x2, 200 * kPsPerUs);
    cmd(0x28);
    cmd(0x0C);
    cmd(0x01, 2 * kPsPerMs);
    cmd(0x06);
  }
  void cmd(std::uint8_t b, Picos after = 60 * kPsPerUs) { byte(b, false, after); }
  void data(std::uint8_t b) { byte(b, true, 60 * kPsPerUs); }
  void text(std::uint8_t address, const std::string& s) {
    cmd(static_cast<std::uint8_t>(0x80 | address));
    for (char c : s) data(static_cast<std::uint8_t>(c));
  }
  // CGRAM character n (0..7) from its 8 rows.
  void define(unsigned n, const std::uint8_t (&rows)[8]) {
    cmd(static_cast<std::uint8_t>(0x40 | (n * 8)));
    for (std::uint8_t r : rows) data(r);
  }

 private:
  void port(std::uint16_t v) {
    odr_ = v;
    lcd.on_port(odr_, 0x00CF, t);
  }
  void nibble(std::uint8_t n, Picos after, bool rs = false) {
    port(static_cast<std::uint16_t>((odr_ & ~0x8Fu) | n | (rs ? 0x80 : 0)));
    t += 4 * kPsPerUs;
    port(odr_ | 0x40);
    t += 2 * kPsPerUs;
    port(odr_ & ~0x40u);
    t += after;
  }
  void byte(std::uint8_t b, bool rs, Picos after) {
    nibble(b >> 4, 60 * kPsPerUs, rs);
    nibble(b & 0x0F, after, rs);
  }
  std::uint16_t odr_ = 0;
};

}  // namespace gcsim::test
