// TIM3's values for a calibrated crystal: chosen by the compiler, checked here against the limits
// of a 16-bit timer, against a plain search for the nearest gate, and for the nominal crystal. The
// gate is the design's (gatecount_design.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "gate_timing.h"
#include "gatecount_design.h"

namespace {

// The compiler's choice is what the image holds.
static_assert(gate_timing(0).prescaler == 1999 && gate_timing(0).compare == design::kGateWindowTicks &&
                  gate_timing(0).autoreload == design::kGatePeriodTicks - 1,
              "an uncalibrated crystal keeps the 42 kHz tick and the design's window and period in ticks");

// A time of `us` microseconds in thousandths of a clock of a crystal off by m thousandths of a ppm,
// computed apart from the header: 84 clocks a microsecond x 1000 x (1 + m 1e-9), to the nearest.
std::int64_t milli_clocks(std::int64_t us, std::int32_t milli_ppm) {
  const long double exact = 84.0L * 1000 * us * (1.0L + milli_ppm * 1e-9L);
  return static_cast<std::int64_t>(exact + 0.5L);
}
std::int64_t gate_target(std::int32_t milli_ppm) { return milli_clocks(design::kGateWindowUs, milli_ppm); }

// Smallest |(p x c) - G| over every prescaler and compare a 16-bit timer allows, by brute force.
std::int64_t best_possible_error(std::int32_t milli_ppm) {
  const std::int64_t g = gate_target(milli_ppm);
  std::int64_t best = -1;
  for (std::int64_t p = 1; p <= 65536; ++p) {
    for (std::int64_t c : {g / (p * 1000), g / (p * 1000) + 1}) {
      if (c < 1 || c > 65535) continue;
      std::int64_t e = std::llabs(p * c * 1000 - g);
      if (best < 0 || e < best) best = e;
    }
  }
  return best;
}

class GateTimingFor : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(GateTimingFor, IsTheNearestGateWithinTheTimerLimitsAndTheNearestPeriod) {
  const std::int32_t m = GetParam();
  const GateTiming t = gate_timing(m);
  const std::int64_t p = t.prescaler + 1, c = t.compare, a = t.autoreload + 1;
  const std::string what = "for " + std::to_string(m / 1000.0) + " ppm: PSC " + std::to_string(t.prescaler) +
                           ", CCR4 " + std::to_string(t.compare) + ", ARR " + std::to_string(t.autoreload);
  EXPECT_LE(p, 65536) << what;
  EXPECT_LE(a, 65536) << what;
  EXPECT_GE(c, 1) << what;
  EXPECT_LT(c, a) << what << ": the compare must match inside the period";

  const std::int64_t err = gate_error_milli_clocks(t, m);
  EXPECT_EQ(err, p * c * 1000 - gate_target(m)) << what;
  EXPECT_EQ(std::llabs(err), best_possible_error(m)) << what;
  // Within 50 ns of true time (0.05 ppm of a 1 s gate): 4.2 clocks at 84 MHz.
  const double error_ns = static_cast<double>(err) / 1000.0 / 84.0 * 1000.0;
  EXPECT_LT(std::abs(error_ns), 50.0) << what;

  // The design's period of true time within half a prescaled tick.
  const double period_clocks = static_cast<double>(p * a);
  const double target = static_cast<double>(milli_clocks(design::kGatePeriodUs, m)) / 1000.0;
  EXPECT_LE(std::abs(period_clocks - target), static_cast<double>(p) / 2 + 1e-6) << what;
}

INSTANTIATE_TEST_SUITE_P(Crystals, GateTimingFor,
                         ::testing::Values(0, 1, -1, 23'400, -50'000, 100'000, -100'000, 12'345, -999, 1'000'000,
                                           -1'000'000, 333'333));

TEST(GateTiming, MovesTheGateByTheCrystalsErrorInTheRightDirection) {
  // A fast crystal needs more clocks for one window, a slow one fewer: per second of window,
  // 84e6 x (1 + e 1e-6).
  struct Case {
    std::int32_t milli_ppm;
    double clocks_per_second;
  };
  const Case cases[] = {
      {23'400, 84'001'965.6}, {-50'000, 83'995'800.0}, {100'000, 84'008'400.0}, {-100'000, 83'991'600.0}};
  const double window_s = design::kGateWindowUs / 1e6;
  for (const Case& c : cases) {
    const GateTiming t = gate_timing(c.milli_ppm);
    const double gate = static_cast<double>(t.prescaler + 1) * t.compare;
    EXPECT_NEAR(gate, c.clocks_per_second * window_s, 2.0)
        << c.milli_ppm << " milli-ppm: PSC " << t.prescaler << ", CCR4 " << t.compare;
  }
}

}  // namespace
