// The probes: pin logs as the board feeds them, and the waveform they write once attached.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/devices/signal.hpp"
#include "sim/trace/probes.hpp"

using namespace gcsim;

TEST(Probes, TheGateLogKeepsOnlyChangesAndTheMarkerLogKeepsEveryDrive) {
  SignalGenerator input(Waveform::square(hz(1000)));
  Probes p(input);
  p.gate_pin(true, 10);
  p.gate_pin(true, 20);  // driven again at the same level: not an edge
  p.gate_pin(false, 30);
  p.marker_pin(true, 40);
  p.marker_pin(true, 50);
  ASSERT_EQ(p.gate().size(), 2u);
  EXPECT_EQ(p.gate()[1].time, 30);
  EXPECT_FALSE(p.gate()[1].level);
  EXPECT_EQ(p.marker().size(), 2u);
  EXPECT_FALSE(p.writes_vcd());
}

TEST(Probes, TheWaveformHasEveryProbeAndTheInputDrawnUpToTheEnd) {
  const std::string path = ::testing::TempDir() + "probes_test.vcd";
  SignalGenerator input(Waveform::square(hz(1000)));
  {
    Probes p(input);
    p.attach_vcd(path);
    ASSERT_TRUE(p.writes_vcd());
    p.gate_pin(true, kPsPerMs);
    p.lcd_bus(0x5, true, false, 2 * kPsPerMs);
    p.advance(5 * kPsPerMs);
    p.close(10 * kPsPerMs);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string vcd = text.str();
  for (const char* wire : {"PB1_gate", "PA15_input", "LCD_D4", "LCD_D7", "LCD_E", "LCD_RS", "PE8_marker"})
    EXPECT_NE(vcd.find(wire), std::string::npos) << "no wire " << wire << " in\n" << vcd;
  EXPECT_EQ(vcd.find("LCD_D7_D4"), std::string::npos) << "the bus vector only when asked for\n" << vcd;
  // 1 kHz for 10 ms: 20 level changes of the input, the last at 9.5 ms.
  EXPECT_NE(vcd.find("#9500000000"), std::string::npos) << vcd;
  EXPECT_NE(vcd.find("#10000000000"), std::string::npos) << "ends at 10 ms\n" << vcd;
  std::remove(path.c_str());
}

namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Drawn {
  const char* name;
  MilliHz f;
  bool drawn;
};

void PrintTo(const Drawn& d, std::ostream* os) { *os << d.name; }

class InputDrawing : public ::testing::TestWithParam<Drawn> {};

// Stretches of uneven length and phase, as a run's slices fall: an input at the limit is drawn in
// every one, an input above it in none, and the waveform's header says where the limit lies.
TEST_P(InputDrawing, UpToTheLimitWhateverTheStretchAndXAboveIt) {
  const Drawn& c = GetParam();
  const std::string path = ::testing::TempDir() + "probes_drawing_" + c.name + ".vcd";
  SignalGenerator input(Waveform::square(c.f));
  Probes p(input);
  p.attach_vcd(path);
  const Picos stops[] = {3'300'000'000, 13'300'000'007, 23'300'000'011, 33'299'999'990, 43'300'000'000};
  for (Picos t : stops) p.advance(t);
  p.close(50 * kPsPerMs);
  const std::string vcd = file_text(path);
  EXPECT_NE(vcd.find("$comment\n  PA15_input is drawn edge by edge while the input runs at most 100 000 Hz"),
            std::string::npos)
      << vcd.substr(0, 600);
  if (c.drawn) {
    EXPECT_TRUE(p.input_not_drawn().empty()) << "not drawn from " << to_seconds(p.input_not_drawn()[0].first) << " s";
  } else {
    ASSERT_EQ(p.input_not_drawn().size(), 1u) << "one merged stretch";
    EXPECT_EQ(p.input_not_drawn()[0], (std::pair<Picos, Picos>{0, 50 * kPsPerMs}));
  }
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rates, InputDrawing,
                         ::testing::Values(Drawn{"AtTheLimit", hz(Probes::kMaxDrawnRate), true},
                                           Drawn{"JustAbove", hz(Probes::kMaxDrawnRate) * 102 / 100, false},
                                           Drawn{"OneMegahertz", hz(1'000'000), false}),
                         [](const ::testing::TestParamInfo<Drawn>& i) { return std::string(i.param.name); });

}  // namespace
