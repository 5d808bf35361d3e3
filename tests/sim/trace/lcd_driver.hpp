#pragma once
// An HD44780 on its own, brought up and written through port D with comfortable timing (E high
// 2 us), for the tests that draw what it shows.
#include "tests/sim/lcd_port.hpp"

namespace gcsim::test {

class LcdDriver : public LcdPort {
 public:
  LcdDriver() {
    e_high = 2 * kPsPerUs;
    init();
  }
};

}  // namespace gcsim::test
