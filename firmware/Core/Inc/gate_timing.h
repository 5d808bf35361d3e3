// TIM3's prescaler, compare and reload values for a crystal with a known frequency error.
//
// The gate is (PSC + 1) x CCR4 timer clocks and the period (PSC + 1) x (ARR + 1). A crystal
// fast by e ppm runs the 84 MHz timer clock at 84 MHz x (1 + e 1e-6), so a gate of exactly one
// second of true time needs G = 84 000 000 x (1 + e 1e-6) clocks. The values are chosen at
// compile time: the product (PSC + 1) x CCR4 nearest to G, then among those the period nearest
// to 1.1 s of true time, then the prescaler nearest to 2000 (the 42 kHz tick of the uncorrected
// image), which also makes e = 0 give back exactly PSC 1999, CCR4 42000, ARR 46199.
// Limits of a 16-bit timer: PSC + 1 and ARR + 1 at most 65 536; CCR4 below ARR + 1 so that the
// compare matches inside the period and the gate closes.
//
// All arithmetic is in thousandths of a clock on 64-bit integers and runs in the compiler only:
// the image holds the three results as constants.
#pragma once

#include <stdint.h>

struct GateTiming {
  uint32_t prescaler;   // PSC
  uint32_t compare;     // CCR4, the gate length in ticks
  uint32_t autoreload;  // ARR, the period less one tick
};

namespace gate_timing_detail {

constexpr int64_t kTimerHz = 84000000;
constexpr int64_t kTicksMax = 65536;  // PSC + 1 and ARR + 1

constexpr int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// G in thousandths of a clock, 84e6 x 1000 x (1 + m 1e-9) for m thousandths of a ppm: exact,
// since 84e6 x 1000 x 1e-9 = 84.
constexpr int64_t gate_milli_clocks(int32_t crystal_milli_ppm) {
  return kTimerHz * 1000 + kTimerHz / 1000000 * crystal_milli_ppm;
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
  // The period target is 1.1 G; compared as 10 x period against 11 G, in thousandths.
  const int64_t period11 = 11 * g;
  GateTiming best = {0, 0, 0};
  int64_t best_gate = -1, best_period = 0, best_near = 0;
  for (int64_t p = 1; p <= kTicksMax; ++p) {
    const int64_t c = (g + p * 500) / (p * 1000);  // CCR4 nearest to G / p
    if (c < 1 || c > kTicksMax - 1) continue;
    int64_t a = (period11 + p * 5000) / (p * 10000);  // ARR + 1 nearest to 1.1 G / p
    if (a < c + 1) a = c + 1;
    if (a > kTicksMax) a = kTicksMax;
    const int64_t gate = abs64(p * c * 1000 - g);
    const int64_t period = abs64(p * a * 10000 - period11);
    const int64_t near = abs64(p - 2000);
    if (best_gate < 0 || gate < best_gate || (gate == best_gate && period < best_period) ||
        (gate == best_gate && period == best_period && near < best_near)) {
      best = GateTiming{uint32_t(p - 1), uint32_t(c), uint32_t(a - 1)};
      best_gate = gate;
      best_period = period;
      best_near = near;
    }
  }
  return best;
}
