// The auto measuring mode's arithmetic (auto_range.h) as the image runs it: the reciprocal
// reading in micro-hertz, its eight characters, and the two prescaler choices with their
// hysteresis.
#include <gtest/gtest.h>

#include <string>

#include "auto_range.h"

namespace {

std::string text(uint64_t micro_hz) {
  char out[16] = {};
  auto_range::reciprocal_text(micro_hz, out);
  return out;
}

}  // namespace

TEST(AutoRange, AReadingIsEightCharactersWithAsManyDecimalsAsFit) {
  struct Case {
    uint64_t micro_hz;
    const char* text;
  } cases[] = {
      {500'000, "0.500000"},          {1'000'000, "1.000000"},          {50'000'030, "50.00003"},
      {440'000'000, "440.0000"},      {9'999'999'000, "9999.999"},      {9'999'999'600, "10000.00"},
      {11'999'994'999, "11999.99"},   {11'999'995'000, "12000.00"},     {49'999'999, "50.00000"},
      {1'234'567'890'000, " 1234568"}, {999'999'499'999, "999999.5"},    {0, "0.000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.micro_hz), c.text) << c.micro_hz << " uHz";
}

TEST(AutoRange, AReciprocalReadingIsEdgesTimesTheTimerClockOverTheSpan) {
  const uint64_t nominal = auto_range::timer_micro_numerator(0);
  EXPECT_EQ(nominal, 84'000'000'000'000u);
  // 50 Hz: 55 periods of 1 680 000 clocks; 0.5 Hz: one period of 168 000 000 clocks.
  EXPECT_EQ(auto_range::reciprocal_micro_hz(55, 55 * 1'680'000, nominal), 50'000'000u);
  EXPECT_EQ(auto_range::reciprocal_micro_hz(1, 168'000'000, nominal), 500'000u);
  // Rounded to nearest: 3 edges over 7 clocks of a 1 Hz clock would be 0.428571 4 Hz.
  EXPECT_EQ(auto_range::reciprocal_micro_hz(3, 7, 1'000'000), 428'571u);
  // A crystal fast by 23.4 ppm counts 23.4 ppm more clocks over the same period.
  EXPECT_EQ(auto_range::timer_micro_numerator(23'400), 84'000'000'000'000u + 84'000u * 23'400u);
}

TEST(AutoRange, ThePrescalersFollowTheReadingWithHysteresis) {
  struct Case {
    const char* what;
    uint32_t (*choose)(uint32_t, uint32_t);
    uint32_t hz, from, want;
  } cases[] = {
      {"ETR: 15 MHz at /1 stays", auto_range::etr_shift, 15'000'000, 0, 0},
      {"ETR: 30 MHz from /1 takes /2", auto_range::etr_shift, 30'000'000, 0, 1},
      {"ETR: 50 MHz from /1 takes /4", auto_range::etr_shift, 50'000'000, 0, 2},
      {"ETR: 80 MHz stays at /4", auto_range::etr_shift, 80'000'000, 2, 2},
      {"ETR: 100 MHz takes /8", auto_range::etr_shift, 100'000'000, 2, 3},
      {"ETR: 19 MHz keeps /2 (hysteresis)", auto_range::etr_shift, 19'000'000, 1, 1},
      {"ETR: 17 MHz back to /1", auto_range::etr_shift, 17'000'000, 1, 0},
      {"ETR: 1 kHz from /8 down to /1", auto_range::etr_shift, 1'000, 3, 0},
      {"capture: 440 Hz at /1", auto_range::capture_shift, 440, 0, 0},
      {"capture: 1 600 Hz keeps /1 (hysteresis)", auto_range::capture_shift, 1'600, 0, 0},
      {"capture: 1 700 Hz takes /2", auto_range::capture_shift, 1'700, 0, 1},
      {"capture: 1 400 Hz keeps /2 (hysteresis)", auto_range::capture_shift, 1'400, 1, 1},
      {"capture: 1 300 Hz back to /1", auto_range::capture_shift, 1'300, 1, 0},
      {"capture: 12 kHz takes /8", auto_range::capture_shift, 12'000, 0, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.choose(c.hz, c.from), c.want) << c.what;
}
