// The auto measuring mode (GATECOUNT_MODE=auto) on the virtual board: reciprocal readings of seven
// significant digits below the threshold, the ETR prescaler past 21 MHz, the switch between the
// two both ways, the crystal's error in a reciprocal reading, and the board following the
// readings with their decimal points in its values, summary and JSON.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

std::string trimmed(const std::string& s) {
  const std::size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(' ') - b + 1);
}

struct Shown {
  double hz = -1;
  int digits = 0;     // significant digits shown
  double unit = 1;    // the value of the last digit
  bool decimal = false;
};

Shown read(const std::string& text) {
  Shown r;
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
    Shown r = read(field(*b));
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
    Shown r = read(field(*b));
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
  Shown r = read(field(*b));
  EXPECT_FALSE(r.decimal) << screen(*b);
  EXPECT_LE(std::abs(r.hz - 30e6), 2.0) << screen(*b);
}

TEST(MeasuringModes, NoInputReadsZero) {
  auto b = auto_board(SignalGenerator(Waveform::constant(false)));
  b->run_until(gate_end(4) + kShown);
  EXPECT_EQ(b->lcd.row2(), value_row(0)) << screen(*b);
}

// Reciprocal readings, gated counts and reciprocal readings again: every settled screen's field is
// a value of the board, written in the summary and the JSON with the digits the display shows.
TEST(MeasuringModes, TheBoardFollowsDecimalReadingsAsItFollowsCounts) {
  auto b = auto_board(parse_signal("0s=square:440;4.5s=square:100k;9s=square:50"), -0.6);
  b->run_until(13 * kPsPerSecond);
  b->close_outputs();
  std::vector<std::string> want;  // each settled screen's field, as the display shows it
  for (const LcdFrame& f : b->screens()) {
    const std::string text = trimmed(f.row2.substr(design::kValueFirstColumn - 1, design::kValueWidth + 1));
    if (!text.empty()) want.push_back(text);
  }
  std::vector<std::string> got;
  for (const DisplayedValue& v : b->values()) got.push_back(v.value.text());
  ASSERT_EQ(got, want) << screen(*b);
  // 0.6 ppm slow: 440 Hz reads 440.0003.
  for (const char* reading : {"440.0003", "100000", "50.00003"})
    EXPECT_EQ(std::count(got.begin(), got.end(), reading) > 0, true) << reading << " never shown" << screen(*b);
  ASSERT_TRUE(b->shown_value()) << screen(*b);
  EXPECT_EQ(b->shown_value()->text(), trimmed(field(*b))) << screen(*b);

  const std::string summary = b->summary(0.0);
  EXPECT_EQ(summary.find("no longer show"), std::string::npos) << summary;
  std::string listed;
  for (std::size_t i = 0; i < b->values().size(); ++i)
    if (i == 0 || b->values()[i].value != b->values()[i - 1].value)
      listed += (listed.empty() ? "" : ", ") + b->values()[i].value.text() + " at " +
                seconds_text(b->values()[i].time);
  EXPECT_NE(summary.find("(each change) " + listed + "\n"), std::string::npos) << listed << "\n" << summary;

  std::ostringstream json;
  write_timeline_json(json, b->timeline(0.0));
  const std::string j = json.str();
  std::vector<std::string> written;
  const std::regex member("\"value\": ([-0-9.]+)\n");
  for (std::sregex_iterator m(j.begin(), j.end(), member), end; m != end; ++m) written.push_back((*m)[1]);
  EXPECT_EQ(written, want) << j.substr(0, 400);
  EXPECT_NE(j.find("\"shown_value\": " + trimmed(field(*b)) + ",\n"), std::string::npos) << j.substr(0, 1500);
}
