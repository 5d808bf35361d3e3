// The board around the real image: stopping from a callback and going on, and the settled screens.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "gatecount_design.hpp"
#include "sim/board/board.hpp"

using namespace gcsim;

TEST(Board, StopFromACallbackThenRunOn) {
  Board b;
  b.load(GATECOUNT_ELF);
  int reached = 0;
  b.cpu.on_pc(b.symbol("LCD_init"), [&] {
    if (reached++ == 0) b.cpu.stop();
  });
  b.run_until(kPsPerSecond);
  EXPECT_EQ(reached, 1);
  EXPECT_LT(b.now(), 100 * kPsPerMs) << "stopped at LCD_init, early in the bring-up";
  EXPECT_EQ(b.cpu.pc(), b.symbol("LCD_init"));
  b.run_until(kPsPerSecond);
  EXPECT_GE(b.now(), kPsPerSecond);
  EXPECT_EQ(b.lcd.row1(), design::caption_row());
}

TEST(Board, ScreensAreTheTextOnceItHasSettled) {
  Board b;
  b.load(GATECOUNT_ELF);
  b.run_until(3 * kPsPerSecond);
  // The caption is written one character at a time, the count one field at a time: many changes
  // of the text, two screens.
  // (A space written over the blank row changes nothing.)
  const std::string caption = design::kCaption;
  const auto caption_changes = static_cast<std::size_t>(std::count_if(caption.begin(), caption.end(), [](char c) { return c != ' '; }));
  EXPECT_EQ(b.text_changes().size(), caption_changes + 4u) << "the caption's characters one by one, then 1, 10, 100, 1000";
  ASSERT_EQ(b.screens().size(), 2u);
  EXPECT_EQ(b.screens()[0].row2, std::string(16, ' '));
  EXPECT_EQ(b.screens()[1].row2, design::value_row(1000));
  ASSERT_EQ(b.values().size(), 1u);
  EXPECT_EQ(b.values()[0].value, 1000);
  EXPECT_EQ(b.values()[0].time, b.screens()[1].time);
}

TEST(Board, ParseValueReadsOneNumberOnly) {
  EXPECT_EQ(Board::parse_value("        1000    "), 1000);
  EXPECT_EQ(Board::parse_value("    12345678    "), 12345678);
  EXPECT_EQ(Board::parse_value("                "), std::nullopt);
  EXPECT_EQ(Board::parse_value("       @000000  "), std::nullopt);
  EXPECT_EQ(Board::parse_value("   12 345       "), std::nullopt);
}
