#pragma once
// The 16x2 display drawn in the terminal with box characters, under the device time:
//   t = 2.100000 s
//   ┌────────────────┐
//   │ Frequency[Hz]: │
//   │        1000    │
//   └────────────────┘
// Rows are raw character codes, padded with spaces or cut to 16, rendered with lcd_glyph().
#include <string>

#include "sim/core/time.hpp"

namespace gcsim {

std::string render_lcd_box(const std::string& row1, const std::string& row2, Picos t);

}  // namespace gcsim
