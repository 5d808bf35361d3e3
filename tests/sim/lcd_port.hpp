#pragma once
// An HD44780 on its own, driven through port D as the firmware drives it: read-modify-write of
// the whole output register, D4-D7 on bits 0-3, E on bit 6, RS on bit 7, and waits that keep
// every rule of the controller unless a test passes others. Shared by the controller's own tests
// and by the tests that draw what it shows.
#include <cstdint>
#include <string>

#include "sim/devices/hd44780.hpp"

namespace gcsim::test {

class LcdPort {
 public:
  static constexpr std::uint16_t kData = 0x0F, kE = 0x40, kRs = 0x80;
  static constexpr std::uint16_t kLcdPins = kData | kE | kRs;

  Diagnostics diag;
  Hd44780 lcd{diag};
  Picos t = 50 * kPsPerMs;   // past the power-on wait unless a test says otherwise
  Picos e_high = 1'250'000;  // 1.25 us
  std::uint16_t odr = 0;

  // The whole register written: the LCD pins and four others of the port driven.
  void port(std::uint16_t v) {
    odr = v;
    lcd.on_port(odr, kLcdPins | 0xF000, t);
  }
  // Data and RS, 4 us set-up, E high for e_high, E low, then `after`.
  void nibble(std::uint8_t n, bool rs, Picos after = 60 * kPsPerUs) {
    port(static_cast<std::uint16_t>((odr & ~(kData | kRs)) | n | (rs ? kRs : 0)));
    t += 4 * kPsPerUs;
    port(odr | kE);
    t += e_high;
    port(odr & ~kE);
    t += after;
  }
  void byte(std::uint8_t b, bool rs, Picos after = 60 * kPsPerUs) {
    nibble(b >> 4, rs);
    nibble(b & 0x0F, rs, after);
  }
  void cmd(std::uint8_t b, Picos after = 60 * kPsPerUs) { byte(b, false, after); }
  void data(std::uint8_t b) { byte(b, true); }
  void text(std::uint8_t pos, const std::string& s) {
    cmd(static_cast<std::uint8_t>(0x80 | (pos & 0x7F)));
    for (char c : s) data(static_cast<std::uint8_t>(c));
  }
  // CGRAM character n (0..7) from its 8 rows.
  void define(unsigned n, const std::uint8_t (&rows)[8]) {
    cmd(static_cast<std::uint8_t>(0x40 | (n * 8)));
    for (std::uint8_t r : rows) data(r);
  }
  // Initialisation by instruction, then 2 lines, display on, cursor and blink off, cleared, with
  // waits that keep every rule (2 ms after the clear).
  void init() {
    nibble(0x3, false, 5 * kPsPerMs);
    nibble(0x3, false, 200 * kPsPerUs);
    nibble(0x3, false, 200 * kPsPerUs);
    nibble(0x2, false, 200 * kPsPerUs);
    cmd(0x28);
    cmd(0x0C);
    cmd(0x01, 2 * kPsPerMs);
    cmd(0x06);
  }
};

}  // namespace gcsim::test
