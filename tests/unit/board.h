// Test support for the host build of the firmware: reset values of the test-owned registers,
// readable register names, and decoders of the LCD bus on port D.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "device.h"
#include "gatecount_host_seam.h"

// The firmware's C-linkage operations under test: the hand-off words and SystemClock_Config
// (main.h), the display module, and the gate-end handler.
#include "LCD_cube2x16.h"
#include "main.h"
#include "stm32f4xx_it.h"

// File-local parts of the application unit, reached through fw_access.cpp.
namespace fw {
void show_count(int count);
void forget_wide_value();  // back to the state after reset
int run_main();
}  // namespace fw

namespace board {

// Registers back to their RM0090 reset values, trace empty, hand-off words 0.
void reset();
// "GPIOD->ODR"-style name of a register.
std::string name(const void* reg);
std::string describe(const gchost::Event& e);

// Bus tokens on the LCD: a strobe (nibble latched on the falling edge of E, with the waits
// spent between data set-up and E rising, and while E was high) or a wait outside a strobe.
struct Token {
  enum Type { Strobe, Wait } type;
  int rs = 0;
  int nib = 0;
  long setup = 0;
  long high = 0;
  long wait = 0;
  bool operator==(const Token&) const = default;
};
std::string to_string(const Token& t);
void PrintTo(const Token& t, std::ostream* os);
std::string to_string(const std::vector<Token>& ts);
// Decodes the trace from event index `from`.
std::vector<Token> lcd_tokens(std::size_t from = 0);

// Bytes on the bus: two strobes each (the first nibble high), with RS.
struct Byte {
  int rs;
  int value;
  bool operator==(const Byte&) const = default;
};
// `skip` strobes are left out first (the single nibbles of the initialisation).
std::vector<Byte> lcd_bytes(std::size_t from = 0, std::size_t skip = 0);
std::string to_string(const std::vector<Byte>& bs);
void PrintTo(const Byte& b, std::ostream* os);

// A model of the display's DDRAM, fed with bytes.
struct Screen {
  char ddram[128];
  int address = 0;
  Screen();
  void apply(const std::vector<Byte>& bs);
  std::string row(int r) const;  // 16 visible characters of row 0 or 1
  std::string show() const;      // boxed rendering for failure messages
};

// Sum of all delay passes in the trace from `from`.
long total_passes(std::size_t from = 0);

}  // namespace board
