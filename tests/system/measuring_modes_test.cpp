// The auto measuring mode (GATECOUNT_MODE=auto) on the virtual board: reciprocal readings of seven
// significant digits below the threshold, the ETR prescaler past 21 MHz, the switch between the
// two both ways, and the crystal's error in a reciprocal reading.
#include <cmath>
#include <cstdlib>
#include <string>

#include "firmware_board.hpp"

using namespace gcsim;
using namespace gcsim::test;

namespace {

std::unique_ptr<TestBoard> auto_board(SignalGenerator input, double ppm = 0, const char* elf = GATECOUNT_AUTO_ELF) {
  BoardConfig cfg;
  cfg.signal = std::move(input);
  cfg.ppm = ppm;
  auto b = std::make_unique<TestBoard>(cfg);
  b->load(elf);
  return b;
}

// The eight columns of the value field with the column before it, as the screen shows them.
std::string field(const Board& b) {
  return b.lcd.row2().substr(design::kValueFirstColumn - 1, design::kValueWidth + 1);
}

struct Reading {
  double hz = -1;
  int digits = 0;     // significant digits shown
  double unit = 1;    // the value of the last digit
  bool decimal = false;
};

Reading read(const std::string& text) {
  Reading r;
  std::size_t dot = text.find('.');
  r.decimal = dot != std::string::npos;
  bool leading = true;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (c != '0') leading = false;
    if (!leading) ++r.digits;
  }
  if (r.decimal) r.unit = std::pow(10.0, -static_cast<int>(text.find_last_of("0123456789") - dot));
  char* end = nullptr;
  r.hz = std::strtod(text.c_str(), &end);
  return r;
}

}  // namespace

TEST(MeasuringModes, LowFrequenciesReadWithSevenSignificantDigitsByReciprocalCounting) {
  struct Case {
    MilliHz f;
    const char* text;  // the exact reading as the field shows it
  } cases[] = {
      {500, "0.500000"}, {1'000, "1.000000"}, {50'000, "50.00000"}, {440'000, "440.0000"}, {9'999'000, "9999.000"},
  };
  for (const Case& c : cases) {
    auto b = auto_board(SignalGenerator(Waveform::square(c.f)));
    // A reading below 1 Hz takes a few windows: two captures a period apart.
    b->run_until(gate_end(6) + kShown);
    std::string first = field(*b);
    b->run_until(gate_end(9) + kShown);
    Reading r = read(field(*b));
    double want = c.f / 1000.0;
    EXPECT_EQ(field(*b), std::string(c.text)) << format_frequency(c.f) << screen(*b);
    EXPECT_TRUE(r.decimal) << format_frequency(c.f) << ": no reciprocal reading" << screen(*b);
    EXPECT_GE(r.digits, c.f < 1000 ? 6 : 7) << format_frequency(c.f) << screen(*b);
    EXPECT_LE(std::abs(r.hz - want), r.unit) << format_frequency(c.f) << screen(*b);
    EXPECT_EQ(first, field(*b)) << format_frequency(c.f) << ": the reading moved from one window to a later one";
  }
}

// On a crystal off by E ppm the timer clock is off by E ppm, and so is a reciprocal reading: the
// uncalibrated image shows 50 Hz as 50 x (1 - E 1e-6); the image calibrated for the crystal shows
// it exactly.
TEST(MeasuringModes, AReciprocalReadingShowsTheCrystalErrorUnlessTheImageIsCalibratedForIt) {
  struct Case {
    const char* elf;
    double ppm;
    const char* text;
  } cases[] = {
      {GATECOUNT_AUTO_ELF, -0.6, "50.00003"},
      {GATECOUNT_AUTO_ELF, 23.4, "49.99883"},
      {GATECOUNT_AUTO_PPM_ELF, 23.4, "50.00000"},
  };
  for (const Case& c : cases) {
    auto b = auto_board(SignalGenerator(Waveform::square(hz(50))), c.ppm, c.elf);
    b->run_until(gate_end(5) + kShown);
    EXPECT_EQ(field(*b), std::string(c.text)) << c.elf << " at " << c.ppm << " ppm" << screen(*b);
  }
}

// Above 21 MHz the gate counts through the ETR prescaler, chosen from the previous reading: the
// count times the prescale, within one prescale of the input.
TEST(MeasuringModes, HighFrequenciesAreCountedThroughTheEtrPrescaler) {
  struct Case {
    MilliHz f;
    double prescale;
  } cases[] = {{hz(30'000'000), 2}, {hz(50'000'000), 4}, {hz(80'000'000), 4}, {hz(15'000'000), 1}};
  for (const Case& c : cases) {
    auto b = auto_board(SignalGenerator(Waveform::square(c.f)));
    b->run_until(gate_end(4) + kShown);
    Reading r = read(field(*b));
    EXPECT_FALSE(r.decimal) << format_frequency(c.f) << screen(*b);
    EXPECT_LE(std::abs(r.hz - c.f / 1000.0), c.prescale) << format_frequency(c.f) << screen(*b);
    EXPECT_EQ(std::fmod(r.hz, c.prescale), 0.0) << format_frequency(c.f) << ": not a multiple of /" << c.prescale
                                                << screen(*b);
  }
}

// From 1 kHz up to 100 kHz and back: each side of the threshold reads in its own mode.
TEST(MeasuringModes, TheModeFollowsTheInputAcrossTheThresholdBothWays) {
  const Picos up = gate_end(4) + 300 * kMs, down = gate_end(9) + 300 * kMs;
  auto b = auto_board(SignalGenerator({{0, Waveform::square(hz(1000))},
                                       {up, Waveform::square(hz(100'000))},
                                       {down, Waveform::square(hz(1000))}}));
  struct Step {
    Picos at;
    const char* text;
  } steps[] = {
      {gate_end(4) + kShown, "1000.000"}, {gate_end(8) + kShown, "  100000"}, {gate_end(13) + kShown, "1000.000"}};
  for (const Step& s : steps) {
    b->run_until(s.at);
    EXPECT_EQ(field(*b), std::string(s.text)) << "at " << seconds_text(s.at) << screen(*b);
  }
}

// A jump from 50 Hz to 30 MHz while captures run at every edge: the capture interrupt would run back
// to back; it stops at the first over-capture, and the next gates count through the prescaler.
TEST(MeasuringModes, AnInputThatOutrunsTheCaptureInterruptIsCountedGatedAtTheNextGates) {
  const Picos jump = gate_end(3) + 300 * kMs;
  auto b = auto_board(SignalGenerator({{0, Waveform::square(hz(50))}, {jump, Waveform::square(hz(30'000'000))}}));
  b->run_until(gate_end(3) + kShown);
  EXPECT_EQ(field(*b), "50.00000") << screen(*b);
  b->run_until(gate_end(7) + kShown);
  Reading r = read(field(*b));
  EXPECT_FALSE(r.decimal) << screen(*b);
  EXPECT_LE(std::abs(r.hz - 30e6), 2.0) << screen(*b);
}

TEST(MeasuringModes, NoInputReadsZero) {
  auto b = auto_board(SignalGenerator(Waveform::constant(false)));
  b->run_until(gate_end(4) + kShown);
  EXPECT_EQ(b->lcd.row2(), value_row(0)) << screen(*b);
}
