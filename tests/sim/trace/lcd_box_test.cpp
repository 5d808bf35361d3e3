// Boxed terminal picture of the display.
#include <gtest/gtest.h>

#include <string>

#include "sim/trace/lcd_box.hpp"

using namespace gcsim;

// Each row is exactly 16 characters, so nothing is padded or cut.
TEST(LcdBoxTest, DrawsBothRowsUnderTheTime) {
  EXPECT_EQ(render_lcd_box(" Frequency[Hz]: ", "        1000    ", 2'100'000'000'000),
            "t = 2.100000 s\n"
            "┌────────────────┐\n"
            "│ Frequency[Hz]: │\n"
            "│        1000    │\n"
            "└────────────────┘\n");
}

// The second row is 3 codes plus 18 digits; the first 16 survive, so 13 digits show. The digits
// are a separate literal because "\x01" would otherwise swallow them as hex.
TEST(LcdBoxTest, PadsShortRowsCutsLongOnesAndRendersRomCodes) {
  EXPECT_EQ(render_lcd_box("Hi", std::string("\x7E\xB1\x01", 3) + "234567890123456789", 12'345'678'901'234'567),
            "t = 12345.678901 s\n"
            "┌────────────────┐\n"
            "│Hi              │\n"
            "│→ｱ▒2345678901234│\n"
            "└────────────────┘\n");
}
