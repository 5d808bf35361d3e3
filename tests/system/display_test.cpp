// What the LCD shows: the caption, the blank value row before the first gate end, and the count of
// every gate right-aligned in the value field, for inputs across the whole range of the counter.
#include <cstdlib>

#include "firmware_board.hpp"

namespace gcsim::test {
namespace {

TEST(Display, CaptionOnRowOneAndBlankValueRowUntilTheFirstGateEnd) {
  auto b = firmware_board(square(1000));
  b->run_until(kBootDone);
  Picos start = timers_start(*b);
  ASSERT_NE(start, kNever) << "TIM3 was never started";
  EXPECT_EQ(caption_row_of(*b), caption_row()) << screen(*b);
  EXPECT_EQ(count_row(*b), std::string(16, ' ')) << screen(*b);

  b->run_until(start + kFirstGateEnd - 1);  // just before the first real gate end
  EXPECT_EQ(count_row(*b), std::string(16, ' ')) << screen(*b);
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

TEST_P(DisplayedCount, EveryGateShowsTheInputWithinOneCountRightAlignedInTheValueField) {
  const Input& in = GetParam();
  auto b = firmware_board(in.signal);
  b->run_until(kBootDone);
  Picos start = timers_start(*b);
  for (int gate = 0; gate < 3; ++gate) {
    b->run_until(start + gate_end(gate) + kShown);
    auto shown = b->shown_value();
    ASSERT_TRUE(shown.has_value()) << "gate " << gate << " (ends at " << Seconds{gate_end(gate)} << ")" << screen(*b);
    EXPECT_LE(Hertz{std::llabs(shown->units - in.hz)}, Hertz{1})
        << "shown " << Hertz{shown->units} << " for " << Hertz{in.hz} << ", gate " << gate << screen(*b);
    EXPECT_EQ(count_row(*b), value_row(shown->units)) << "gate " << gate << screen(*b);
    EXPECT_EQ(caption_row_of(*b), caption_row()) << screen(*b);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DisplayedCount,
    ::testing::Values(Input{"ConstantLow", SignalGenerator(Waveform::constant(false)), 0},
                      Input{"ConstantHigh", SignalGenerator(Waveform::constant(true)), 0}, Input{"Hz1", square(1), 1},
                      Input{"Hz999", square(999), 999}, Input{"kHz1", square(1000), 1000},
                      Input{"Hz12345", square(12345), 12345}, Input{"Hz1234567", square(1234567), 1234567},
                      Input{"Hz9999999", square(9999999), 9999999}, Input{"MHz10", square(10e6), 10000000},
                      Input{"Hz12345678", square(12345678), 12345678}, Input{"MHz21", square(21e6), 21000000}),
    [](const ::testing::TestParamInfo<Input>& i) { return std::string(i.param.name); });

TEST(Display, ChangeOfInputShowsUpAtTheNextCompleteGate) {
  Picos start = reference_start();
  // 1 kHz until the middle of the second gate window, then 2 kHz.
  Picos change = start + gate_open(1) + kWindow / 2;
  SignalGenerator input({{0, Waveform::square(hz(1000))}, {change, Waveform::square(hz(2000))}});
  auto b = firmware_board(input);
  b->run_until(start + gate_end(1) + kShown);
  auto mixed = b->shown_value();
  ASSERT_TRUE(mixed) << screen(*b);
  EXPECT_NEAR(mixed->approximate(), 1500.0, 2.0) << "half a window at each rate" << screen(*b);
  b->run_until(start + gate_end(2) + kShown);
  EXPECT_EQ(count_row(*b), value_row(2000)) << screen(*b);
}

TEST(Display, EightDigitCountsUseColumnFourWhichIsBlankedAgainForSevenDigits) {
  Picos start = reference_start();
  // One gate each at 12 345 678 Hz, 21 MHz and 4 321 Hz.
  SignalGenerator input({{0, Waveform::square(hz(12345678))},
                         {start + gate_open(1) - kMs, Waveform::square(hz(21'000'000))},
                         {start + gate_open(2) - kMs, Waveform::square(hz(4321))}});
  auto b = firmware_board(input);
  struct Expect {
    Picos at;
    std::int64_t shown;
  } expect[] = {{start + gate_end(0) + kShown, 12'345'678},
                {start + gate_end(1) + kShown, 21'000'000},
                {start + gate_end(2) + kShown, 4321},
                {start + gate_end(3) + kShown, 4321}};
  for (const Expect& e : expect) {
    b->run_until(e.at);
    EXPECT_EQ(count_row(*b), value_row(e.shown)) << screen(*b);
  }
}

}  // namespace
}  // namespace gcsim::test

namespace gcsim::test {
namespace {

// The gate is as accurate as the crystal: a crystal 100 ppm fast makes the 84 000 000-clock gate
// 1/(1 + 1e-4) s long, and a 1 MHz input reads 999 900.
TEST(Display, CrystalErrorScalesTheCount) {
  BoardConfig cfg;
  cfg.ppm = 100.0;
  auto b = firmware_board(square(1'000'000), cfg);
  b->run_until(kBootDone);
  Picos start = timers_start(*b);
  b->run_until(start + kFirstGateEnd + kShown);
  auto shown = b->shown_value();
  ASSERT_TRUE(shown) << screen(*b);
  EXPECT_NEAR(shown->approximate(), 1e6 / (1.0 + 1e-4), 1.0) << screen(*b);
}

}  // namespace
}  // namespace gcsim::test

namespace gcsim::test {
namespace {

// A steady input: one displayed value, but a display update at every gate end, as the summary says.
TEST(Display, EveryGateEndUpdatesTheDisplayThoughTheValueStaysTheSame) {
  auto b = firmware_board(square(1000));
  b->run_until(kBootDone);
  const Picos start = timers_start(*b);
  b->run_until(start + gate_end(3) + kShown);
  const RunFacts run = b->facts(0);
  EXPECT_EQ(run.display_updates, 5u) << "the caption, then four gate ends";
  EXPECT_EQ(run.count_updates, 4u);
  ASSERT_EQ(run.values.size(), 1u);
  EXPECT_EQ(run.values[0].value, 1000);
  const std::string summary = b->summary(0);
  EXPECT_NE(summary.find("display updates   5, 4 of them showing a count"), std::string::npos) << summary;
}

}  // namespace
}  // namespace gcsim::test
