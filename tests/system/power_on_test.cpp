// A cold power-up: the display's controller spends its first 40 ms (15 ms on 5 V) in its internal
// reset and ignores the bus. The image waits that out before the first nibble; the image built
// without the wait shows the classic fault, a display that stays blank after power-on and comes
// up when only the processor is reset.
#include <string>
#include <vector>

#include "firmware_board.hpp"

namespace gcsim::test {
namespace {

std::string diagnostics(const Board& b) { return std::string("\n").append(diag_dump(b.diag)); }

std::unique_ptr<TestBoard> board_with(const char* elf, bool lcd_5v, bool lcd_warm, Timing timing = Timing::Typical) {
  BoardConfig cfg;
  cfg.lcd_5v = lcd_5v;
  cfg.lcd_warm = lcd_warm;
  cfg.signal = square(1000);
  auto b = std::make_unique<TestBoard>(cfg);
  b->cpu.set_timing(timing);
  b->load(elf);
  return b;
}

struct Start {
  const char* name;
  bool lcd_5v, lcd_warm;
  Timing timing;
};

void PrintTo(const Start& s, std::ostream* os) { *os << s.name; }

class ColdOrWarm : public ::testing::TestWithParam<Start> {};

// The fastest timing is the proof: no processor at 168 MHz gets through the wait sooner.
TEST_P(ColdOrWarm, TheImageBringsTheDisplayUpWithoutAViolationOrAWarning) {
  auto b = board_with(GATECOUNT_ELF, GetParam().lcd_5v, GetParam().lcd_warm, GetParam().timing);
  b->run_until(kBootDone + kFirstGateEnd + kShown);
  EXPECT_EQ(b->diag.count(Severity::Violation) + b->diag.count(Severity::Warning), 0u) << diagnostics(*b);
  ASSERT_FALSE(b->lcd.transfers().empty());
  EXPECT_GE(b->lcd.transfers().front().time, 40 * kMs) << "first transfer inside the power-on reset of a 3.3 V display";
  for (const LcdTransfer& t : b->lcd.transfers()) EXPECT_TRUE(t.accepted) << to_seconds(t.time) << " s";
  EXPECT_EQ(caption_row_of(*b), caption_row()) << screen(*b);
  EXPECT_EQ(b->shown_value(), 1000) << screen(*b);
}

INSTANTIATE_TEST_SUITE_P(Supplies, ColdOrWarm,
                         ::testing::Values(Start{"Cold3V3", false, false, Timing::Typical},
                                           Start{"Cold3V3Fastest", false, false, Timing::Fastest},
                                           Start{"Cold3V3Slowest", false, false, Timing::Slowest},
                                           Start{"Cold5V", true, false, Timing::Typical},
                                           Start{"Warm3V3", false, true, Timing::Typical}),
                         [](const ::testing::TestParamInfo<Start>& i) { return std::string(i.param.name); });

class ColdStartWithoutTheWait : public ::testing::TestWithParam<Timing> {};

TEST_P(ColdStartWithoutTheWait, LeavesTheDisplayBlankAndReportsEveryEarlyNibble) {
  auto b = board_with(GATECOUNT_NO_LCD_WAIT_ELF, false, false, GetParam());
  b->run_until(kBootDone + gate_end(2) + kShown);  // three gate ends, each followed by a display update
  EXPECT_TRUE(b->text_changes().empty()) << screen(*b);
  EXPECT_EQ(b->lcd.row1(), std::string(16, ' ')) << screen(*b);
  EXPECT_EQ(b->lcd.row2(), std::string(16, ' ')) << screen(*b);
  EXPECT_TRUE(b->values().empty());

  // Every strobe before 40 ms is lost, at least the four nibbles of the initialisation, each
  // reported at its own time; nothing else is reported.
  std::vector<Picos> early;
  for (const LcdTransfer& t : b->lcd.transfers()) {
    if (t.time >= b->lcd.reset_end()) break;
    EXPECT_FALSE(t.accepted) << to_seconds(t.time) << " s";
    early.push_back(t.time);
  }
  ASSERT_GE(early.size(), 4u) << "the initialisation must fall inside the power-on reset";
  std::vector<Picos> reported;
  for (const Diagnostic& d : b->diag.items()) {
    EXPECT_EQ(d.code, "power-on-reset") << diagnostics(*b);
    reported.push_back(d.time);
  }
  EXPECT_EQ(reported, early) << diagnostics(*b);
  EXPECT_LT(early.front(), 5 * kMs) << "the first nibble comes right after the clock set-up";
  // Left in the reset state's 8-bit interface, the rest of the bus is read a nibble at a time.
  EXPECT_TRUE(b->lcd.eight_bit_interface());
}

INSTANTIATE_TEST_SUITE_P(Timings, ColdStartWithoutTheWait,
                         ::testing::Values(Timing::Typical, Timing::Fastest, Timing::Slowest),
                         [](const ::testing::TestParamInfo<Timing>& i) {
                           std::string n = timing_name(i.param);
                           n[0] = static_cast<char>(n[0] - 'a' + 'A');
                           return n;
                         });

TEST(PowerOn, WithoutTheWaitTheDisplayComesUpWhenItWasAlreadyPowered) {
  auto b = board_with(GATECOUNT_NO_LCD_WAIT_ELF, false, true);
  b->run_until(kBootDone + kFirstGateEnd + kShown);
  EXPECT_EQ(b->diag.count(Severity::Violation) + b->diag.count(Severity::Warning), 0u) << diagnostics(*b);
  EXPECT_LT(b->lcd.transfers().front().time, 5 * kMs);
  EXPECT_EQ(caption_row_of(*b), caption_row()) << screen(*b);
  EXPECT_EQ(b->shown_value(), 1000) << screen(*b);
  EXPECT_FALSE(b->lcd.eight_bit_interface());
}

}  // namespace
}  // namespace gcsim::test
