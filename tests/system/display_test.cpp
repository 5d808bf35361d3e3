// What the LCD shows: the caption, the blank value row before the first gate end, and the count of
// every gate right-aligned at column 11, for inputs across the whole range of the counter.
#include <cstdlib>

#include "firmware_board.hpp"

namespace gcsim::systest {
namespace {

TEST(Display, CaptionFromColumnOneAndBlankValueRowUntilTheFirstGateEnd) {
  auto b = firmware_board(square(1000));
  b->run_until(kBootDone);
  Picos start = timers_start(*b);
  ASSERT_NE(start, kNever) << "TIM3 was never started";
  EXPECT_EQ(b->lcd.row1(), " Frequency[Hz]: ") << screen(*b);
  EXPECT_EQ(b->lcd.row2(), std::string(16, ' ')) << screen(*b);

  b->run_until(start + 2'100 * kMs - 1);  // just before the first real gate end
  EXPECT_EQ(b->lcd.row2(), std::string(16, ' ')) << screen(*b);
  // The board's timer raises no compare event while the active CCR4 is still 0 (the update that
  // loads 42000 matches the new value), so no early 0 reaches the display.
  EXPECT_TRUE(b->values().empty());
}

struct Input {
  const char* name;
  SignalGenerator signal;
  std::int64_t hz;
};

void PrintTo(const Input& i, std::ostream* os) { *os << i.name; }

class DisplayedCount : public ::testing::TestWithParam<Input> {};

TEST_P(DisplayedCount, EveryGateShowsTheInputWithinOneCountRightAlignedAtColumn11) {
  const Input& in = GetParam();
  auto b = firmware_board(in.signal);
  b->run_until(kBootDone);
  Picos start = timers_start(*b);
  for (int gate = 0; gate < 3; ++gate) {
    // The field update takes a few milliseconds on the bus after the gate end.
    b->run_until(start + 2'100 * kMs + gate * kPeriod + 20 * kMs);
    auto shown = Board::parse_value(b->lcd.row2());
    ASSERT_TRUE(shown.has_value()) << "gate " << gate << screen(*b);
    EXPECT_LE(std::llabs(*shown - in.hz), 1) << "gate " << gate << screen(*b);
    EXPECT_EQ(b->lcd.row2(), row2_for(*shown)) << "gate " << gate << screen(*b);
    EXPECT_EQ(b->lcd.row1(), " Frequency[Hz]: ");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DisplayedCount,
    ::testing::Values(Input{"ConstantLow", SignalGenerator(Waveform::constant(false)), 0},
                      Input{"ConstantHigh", SignalGenerator(Waveform::constant(true)), 0},
                      Input{"Hz1", square(1), 1}, Input{"Hz999", square(999), 999},
                      Input{"kHz1", square(1000), 1000}, Input{"Hz12345", square(12345), 12345},
                      Input{"Hz1234567", square(1234567), 1234567}, Input{"Hz9999999", square(9999999), 9999999},
                      Input{"MHz10", square(10e6), 10000000}, Input{"Hz12345678", square(12345678), 12345678},
                      Input{"MHz21", square(21e6), 21000000}),
    [](const ::testing::TestParamInfo<Input>& i) { return std::string(i.param.name); });

TEST(Display, ChangeOfInputShowsUpAtTheNextCompleteGate) {
  Picos start = reference_start();
  // 1 kHz until the middle of the second gate window (2.2 s to 3.2 s), then 2 kHz.
  Picos change = start + 2'700 * kMs;
  SignalGenerator input({{0, Waveform::square(hz(1000))}, {change, Waveform::square(hz(2000))}});
  auto b = firmware_board(input);
  b->run_until(start + 3'200 * kMs + 20 * kMs);
  auto mixed = b->shown_value();
  ASSERT_TRUE(mixed) << screen(*b);
  EXPECT_NEAR(static_cast<double>(*mixed), 1500.0, 2.0) << "half a window at each rate" << screen(*b);
  b->run_until(start + 4'300 * kMs + 20 * kMs);
  EXPECT_EQ(b->lcd.row2(), row2_for(2000)) << screen(*b);
}

TEST(Display, EightDigitCountsUseColumnFourWhichIsBlankedAgainForSevenDigits) {
  Picos start = reference_start();
  // One gate each at 12 345 678 Hz, 21 MHz and 4 321 Hz.
  SignalGenerator input({{0, Waveform::square(hz(12345678))},
                         {start + 2'150 * kMs, Waveform::square(hz(21'000'000))},
                         {start + 3'250 * kMs, Waveform::square(hz(4321))}});
  auto b = firmware_board(input);
  struct Expect {
    Picos at;
    const char* row2;
  } expect[] = {{start + 2'120 * kMs, "    12345678    "},
                {start + 3'220 * kMs, "    21000000    "},
                {start + 4'320 * kMs, "        4321    "},
                {start + 5'420 * kMs, "        4321    "}};
  for (const Expect& e : expect) {
    b->run_until(e.at);
    EXPECT_EQ(b->lcd.row2(), e.row2) << screen(*b);
  }
}

}  // namespace
}  // namespace gcsim::systest

namespace gcsim::systest {
namespace {

// The gate is as accurate as the crystal: a crystal 100 ppm fast makes the 84 000 000-clock gate
// 1/(1 + 1e-4) s long, and a 1 MHz input reads 999 900.
TEST(Display, CrystalErrorScalesTheCount) {
  BoardConfig cfg;
  cfg.ppm = 100.0;
  auto b = firmware_board(square(1'000'000), cfg);
  b->run_until(kBootDone);
  Picos start = timers_start(*b);
  b->run_until(start + 2'100 * kMs + 20 * kMs);
  auto shown = b->shown_value();
  ASSERT_TRUE(shown) << screen(*b);
  EXPECT_NEAR(static_cast<double>(*shown), 1e6 / (1.0 + 1e-4), 1.0) << screen(*b);
}

}  // namespace
}  // namespace gcsim::systest
