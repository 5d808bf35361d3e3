// TIM3's prescaler, compare and reload values for a crystal with a known frequency error.
//
// The gate is (PSC + 1) x CCR4 timer clocks and the period (PSC + 1) x (ARR + 1). A crystal
// fast by e ppm runs the 84 MHz timer clock at 84 MHz x (1 + e 1e-6), so a gate of exactly the
// design's window W of true time (gatecount_design.h) needs G = 84 000 000 x W x (1 + e 1e-6)
// clocks. The values are chosen at compile time: the product (PSC + 1) x CCR4 nearest to G,
// then among those the period nearest to the design's period of true time, then the prescaler
// nearest to 2000 (the design's 42 kHz tick), which also makes e = 0 give back the design's
// window and period in ticks (for the 1 s gate PSC 1999, CCR4 42000, ARR 46199).
// Limits of a 16-bit timer: PSC + 1 and ARR + 1 at most 65 536; CCR4 below ARR + 1 so that the
// compare matches inside the period and the gate closes.
//
// All arithmetic is in thousandths of a clock on 64-bit integers and runs in the compiler only:
// the image holds the three results as constants.
#pragma once

#include <stdint.h>

#include "gatecount_design.h"

struct GateTiming {
  uint32_t prescaler;   // PSC
  uint32_t compare;     // CCR4, the gate length in ticks
  uint32_t autoreload;  // ARR, the period less one tick
};

namespace gate_timing_detail {

constexpr int64_t kTimerHz = 84000000;
constexpr int64_t kTicksMax = 65536;  // PSC + 1 and ARR + 1

constexpr int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// 84e6 x 1000 x T x (1 + m 1e-9) for a time of T microseconds and m thousandths of a ppm: a
// time in thousandths of a clock of the crystal, rounded (exact for whole seconds, since
// 84e6 x 1000 x 1e-9 = 84).
constexpr int64_t milli_clocks(int64_t us, int32_t crystal_milli_ppm) {
  return (kTimerHz / 1000000 * us * (1000000000 + int64_t(crystal_milli_ppm)) + 500000) / 1000000;
}

// G, the gate in thousandths of a clock.
constexpr int64_t gate_milli_clocks(int32_t crystal_milli_ppm) {
  return milli_clocks(design::kGateWindowUs, crystal_milli_ppm);
}

}  // namespace gate_timing_detail

// The gate's error in thousandths of a clock ((PSC + 1) x CCR4 less G); its ratio to G is the
// residual error of the gate against true time.
constexpr int64_t gate_error_milli_clocks(const GateTiming& t, int32_t crystal_milli_ppm) {
  return int64_t(t.prescaler + 1) * t.compare * 1000 - gate_timing_detail::gate_milli_clocks(crystal_milli_ppm);
}

// crystal_milli_ppm: the crystal's error in thousandths of a ppm, |e| <= 1 000 000.
constexpr GateTiming gate_timing(int32_t crystal_milli_ppm) {
  using namespace gate_timing_detail;
  const int64_t g = gate_milli_clocks(crystal_milli_ppm);
  // The period's target is G x period / window: compared as p x (ARR + 1) x 1000 x window
  // against G x period, both exact.
  const int64_t window = design::kGateWindowUs, period = design::kGatePeriodUs;
  const int64_t tick = kTimerHz / design::kGateTickHz;
  GateTiming best = {0, 0, 0};
  int64_t best_gate = -1, best_period = 0, best_near = 0;
  for (int64_t p = 1; p <= kTicksMax; ++p) {
    const int64_t c = (g + p * 500) / (p * 1000);  // CCR4 nearest to G / p
    if (c < 1 || c > kTicksMax - 1) continue;
    int64_t a = (g * period + p * 500 * window) / (p * 1000 * window);  // ARR + 1 nearest to its target
    if (a < c + 1) a = c + 1;
    if (a > kTicksMax) a = kTicksMax;
    const int64_t gate = abs64(p * c * 1000 - g);
    const int64_t period_error = abs64(p * a * 1000 * window - g * period);
    const int64_t near = abs64(p - tick);
    if (best_gate < 0 || gate < best_gate || (gate == best_gate && period_error < best_period) ||
        (gate == best_gate && period_error == best_period && near < best_near)) {
      best = GateTiming{uint32_t(p - 1), uint32_t(c), uint32_t(a - 1)};
      best_gate = gate;
      best_period = period_error;
      best_near = near;
    }
  }
  return best;
}
