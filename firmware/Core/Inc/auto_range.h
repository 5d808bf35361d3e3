// The arithmetic of the auto measuring mode (GATECOUNT_MODE=auto), apart from the registers so
// that the host tests run it as the image does: the reciprocal reading, its text, and the
// choice of the ETR and capture prescalers. Integers only: no float on the display path.
//
// Reciprocal counting: TIM2 runs on the 84 MHz timer clock and CH1 captures every 2^s-th rising
// edge; over a window the first and last capture span T timer clocks in which E edges fell, so
// f = E x f_TIM / T, with f_TIM the timer clock as the crystal makes it.
#pragma once

#include <stdint.h>

#include "gatecount_design.h"

namespace auto_range {

// f_TIM x 10^6 on a crystal off by `milli_ppm` thousandths of a ppm: the numerator of a
// reading in micro-hertz. 84e6 x 1e6 x (1 + m 1e-9) = 84e12 + 84 000 m.
constexpr uint64_t timer_micro_numerator(int32_t milli_ppm) {
  return uint64_t(design::kTimerClockHz) * 1000000u + int64_t(milli_ppm) * (design::kTimerClockHz / 1000);
}

// E edges over T timer clocks, in micro-hertz, rounded to nearest (T > 0). E x numerator stays
// below 2^64 for E up to 200 000, many times what a window holds below the threshold.
constexpr uint64_t reciprocal_micro_hz(uint32_t edges, uint32_t span, uint64_t numerator) {
  return (uint64_t(edges) * numerator + span / 2) / span;
}

// The reading in the value field's eight characters (and a terminating 0): seven digits with the
// decimal point placed for as many decimals as fit, "50.00003", "9999.999", "0.500000" (six
// significant digits below 1 Hz); a reading of 10^7 Hz or more, whole hertz.
inline void reciprocal_text(uint64_t micro_hz, char* out) {
  int decimals = 6;
  uint64_t scale = 1;
  uint64_t v = micro_hz;
  while (decimals > 0 && v >= 10000000u) {
    --decimals;
    scale *= 10;
    v = (micro_hz + scale / 2) / scale;
  }
  char digits[8];
  for (int i = 6; i >= 0; --i) {
    digits[i] = (char)('0' + v % 10);
    v /= 10;
  }
  int n = 0;
  if (v != 0) out[n++] = (char)('0' + v % 10);  // 10 MHz and more: whole hertz, eight digits
  for (int i = 0; i < 7; ++i) {
    if (decimals > 0 && i == 7 - decimals) out[n++] = '.';
    out[n++] = digits[i];
  }
  if (decimals == 0 && n < 8) {
    // Seven whole digits: right-aligned in the eight columns.
    for (int i = n; i > 0; --i) out[i] = out[i - 1];
    out[0] = ' ';
    ++n;
  }
  out[n] = 0;
}

// ETPS (as a shift: /1, /2, /4, /8) for the next gate from the last reading in hertz: the
// prescaled input stays below kEtrInputMaxHz, and a lower prescale is taken again only once the
// input would stay below kEtrInputDownHz with it.
constexpr uint32_t etr_shift(uint32_t hz, uint32_t shift) {
  while (shift < 3 && hz > (design::kEtrInputMaxHz << shift)) ++shift;
  while (shift > 0 && hz < (design::kEtrInputDownHz << (shift - 1))) --shift;
  return shift;
}

// ICPSC (as a shift) for the next window from the last reading: captures stay at about
// kCaptureRateHz at most, with an eighth of hysteresis either way.
constexpr uint32_t capture_shift(uint32_t hz, uint32_t shift) {
  constexpr uint32_t r = design::kCaptureRateHz;
  while (shift < 3 && hz > (r << shift) + (r << shift) / 8) ++shift;
  while (shift > 0 && hz < (r << (shift - 1)) - (r << (shift - 1)) / 8) --shift;
  return shift;
}

}  // namespace auto_range
