// Crystal calibration: an image built for a crystal off by E ppm, on a board whose crystal is off
// by E ppm, shows the input within one count and holds its gate for the design's window of true
// time; the uncalibrated image on the same board shows the crystal's error.
#include <cmath>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "firmware_board.hpp"
#include "gate_timing.h"
#include "sim/stm32f407/map.hpp"
#include "sim/periph/gptimer.hpp"

namespace gcsim::test {
namespace {

struct Calibrated {
  std::string text;  // as given to the build: "+23.4"
  double ppm;
  std::string dir() const { return std::string(GATECOUNT_BUILD_DIR) + "/firmware-ppm" + text; }
  std::string elf() const { return dir() + "/gatecount.elf"; }
  std::int32_t milli_ppm() const { return static_cast<std::int32_t>(std::lround(ppm * 1000)); }
};

void PrintTo(const Calibrated& c, std::ostream* os) { *os << c.text << " ppm"; }

std::vector<Calibrated> calibrated_images() {
  std::vector<Calibrated> out;
  std::string list = GATECOUNT_CALIBRATED;
  for (std::size_t i = 0; i < list.size();) {
    std::size_t j = list.find(',', i);
    if (j == std::string::npos) j = list.size();
    std::string t = list.substr(i, j - i);
    out.push_back({t, std::stod(t)});
    i = j + 1;
  }
  return out;
}

std::unique_ptr<TestBoard> board(const std::string& elf, double ppm, double input_hz) {
  BoardConfig cfg;
  cfg.ppm = ppm;
  cfg.signal = square(input_hz);
  auto b = std::make_unique<TestBoard>(cfg);
  b->record_accesses();
  b->load(elf);
  return b;
}

// The count shown after the first gate end.
std::optional<std::int64_t> first_count(TestBoard& b) {
  b.run_until(kBootDone);
  b.run_until(timers_start(b) + kFirstGateEnd + kShown);
  const auto shown = b.shown_value();
  return shown ? std::optional<std::int64_t>(shown->units) : std::nullopt;
}

class CrystalOff : public ::testing::TestWithParam<Calibrated> {};

TEST_P(CrystalOff, TheCalibratedImageShowsTheInputWithinOneCountWhereTheUncalibratedShowsTheError) {
  const Calibrated& c = GetParam();
  for (double hz : {10'000'000.0, 1'000'000.0, 1'000.0}) {
    auto cal = board(c.elf(), c.ppm, hz);
    auto shown = first_count(*cal);
    ASSERT_TRUE(shown) << hz << " Hz" << screen(*cal);
    const double count = hz;  // in hertz, within one count of the window
    const double one = design::kHzPerCount;
    EXPECT_NEAR(static_cast<double>(*shown), count, one) << hz << " Hz, calibrated image" << screen(*cal);

    auto plain = board(GATECOUNT_ELF, c.ppm, hz);
    auto off = first_count(*plain);
    ASSERT_TRUE(off) << hz << " Hz" << screen(*plain);
    const double expected = count / (1.0 + c.ppm * 1e-6);
    EXPECT_NEAR(static_cast<double>(*off), expected, one) << hz << " Hz, uncalibrated image" << screen(*plain);
    if (std::abs(expected - count) > 2.0 * one) {
      EXPECT_GT(std::abs(static_cast<double>(*off) - count), one) << hz << " Hz: the error must show" << screen(*plain);
    }
  }
}

TEST_P(CrystalOff, TheGateOnPb1LastsTheWindowOfTrueTimeWithinThePrintedResidual) {
  const Calibrated& c = GetParam();
  // The line the build printed, kept beside the image.
  std::ifstream in(c.dir() + "/gate_calibration.txt");
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "no gate_calibration.txt in " << c.dir();
  std::smatch m;
  // The design's window as the line writes it: "1.000 000".
  char window[16];
  std::snprintf(window, sizeof window, "%u\\.%03u %03u", design::kGateWindowUs / 1000000,
                design::kGateWindowUs / 1000 % 1000, design::kGateWindowUs % 1000);
  ASSERT_TRUE(
      std::regex_match(line, m,
                       std::regex(std::string(R"(TIM3 PSC (\d+), CCR4 (\d+), ARR (\d+): gate )") + window +
                                  R"( s of true time within ±(\d+\.\d{3}) ppm for a crystal at ([+-][0-9.]+) ppm)")))
      << line;
  const GateTiming want = gate_timing(c.milli_ppm());
  EXPECT_EQ(std::stoul(m[1]), want.prescaler) << line;
  EXPECT_EQ(std::stoul(m[2]), want.compare) << line;
  EXPECT_EQ(std::stoul(m[3]), want.autoreload) << line;
  EXPECT_EQ(m[5].str(), c.text) << line;
  // Within 50 ns of true time (0.05 ppm of a 1 s gate).
  const double residual_ppm = std::stod(m[4]);
  EXPECT_LE(residual_ppm * to_seconds(kWindow), 0.05) << line;

  auto b = board(c.elf(), c.ppm, 1000);
  b->run_until(kBootDone + 5 * kPeriod);
  EXPECT_EQ(b->peek(kTim3.address(GpTimer::PSC)), want.prescaler);
  EXPECT_EQ(b->peek(kTim3.address(GpTimer::ARR)), want.autoreload);
  EXPECT_EQ(b->peek(kTim3.address(GpTimer::CCR4)), want.compare);

  // PB1 is low while a gate is open, after the high of the first period; every whole gate
  // lasts the design's window of true time.
  const auto& pb1 = b->pb1();
  int gates = 0;
  for (std::size_t i = 0; i + 1 < pb1.size(); ++i) {
    if (pb1[i].level || pb1[i].time < timers_start(*b)) continue;
    const double gate_s = to_seconds(pb1[i + 1].time - pb1[i].time);
    const double window_s = to_seconds(kWindow);
    EXPECT_LE(std::abs(gate_s - window_s) / window_s * 1e6, residual_ppm + 1e-5)
        << "gate " << gates << " lasted " << std::to_string(gate_s) << " s; " << line;
    ++gates;
  }
  EXPECT_GE(gates, 3);
}

INSTANTIATE_TEST_SUITE_P(Images, CrystalOff, ::testing::ValuesIn(calibrated_images()),
                         [](const ::testing::TestParamInfo<Calibrated>& i) {
                           std::string n = i.param.text;
                           for (char& ch : n) ch = ch == '+' ? 'p' : ch == '-' ? 'm' : ch == '.' ? '_' : ch;
                           return "Ppm" + n;
                         });

}  // namespace
}  // namespace gcsim::test
