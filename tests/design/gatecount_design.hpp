#pragma once
// The gatecount design as the tests that run the firmware expect it, from the firmware's own
// design header (firmware/Core/Inc/gatecount_design.h: the gate, the caption and the value
// field), with the gate's times in picoseconds and the screen's rows as text. A change of the
// design is made there once; a change made in the firmware's code alone fails the tests that
// express that part of the design, and their messages show both the firmware's text and this one.
//
// Seconds{} and Hertz{} wrap a time or a count for an assertion, so that a failure reads
// "2.155871583334 s" or "12 345 678 Hz" and not a bare number of picoseconds.
//
// C++17 and standard headers only: the firmware's host unit tests include it as well as the tests
// that run the image on the virtual board. Times are picoseconds.
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "gatecount_design.h"

namespace design {

// --- The gate, timed from the write that starts TIM3 --------------------------------------------
constexpr std::uint64_t kPsPerSecond = 1'000'000'000'000ULL;
constexpr std::uint64_t kPsPerUs = 1'000'000ULL;
// One gate end every period; in each period the gate is open (PB1 low, TIM2 counting) for the
// window, then closed for the rest.
constexpr std::uint64_t kGatePeriod = kGatePeriodUs * kPsPerUs;
constexpr std::uint64_t kGateWindow = kGateWindowUs * kPsPerUs;
// The gate stays closed for the whole first period, so the first count is the second period's
// window.
constexpr std::uint64_t kFirstGateEnd = kGatePeriod + kGateWindow;
// The end of gate n (0 for the first count).
constexpr std::uint64_t gate_end(int n) { return kFirstGateEnd + static_cast<std::uint64_t>(n) * kGatePeriod; }
constexpr std::uint64_t gate_open(int n) { return gate_end(n) - kGateWindow; }
// Gate ends from the timers' start up to and including time t after it.
constexpr std::uint64_t gate_ends_by(std::uint64_t t) {
  return t < kFirstGateEnd ? 0 : (t - kFirstGateEnd) / kGatePeriod + 1;
}
// The count one window takes of an input of `hz` rising edges a second (phase aside), and the
// value the display shows for it: that count in hertz, a multiple of kHzPerCount.
constexpr std::int64_t count_for(std::int64_t hz) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(hz) * kGateWindowUs / 1'000'000);
}
constexpr std::int64_t shown_for(std::int64_t hz) { return count_for(hz) * kHzPerCount; }
// TIM3's registers on a nominal crystal: a prescaler of one tick, the window and the period in
// ticks.
constexpr std::uint32_t kTim3Prescaler = 84'000'000 / kGateTickHz - 1;
constexpr std::uint32_t kTim3Compare = kGateWindowTicks;
constexpr std::uint32_t kTim3Autoreload = kGatePeriodTicks - 1;

// The display addresses of the caption and of the value field.
constexpr int kCaptionAddress = ddram_address(kCaptionRow, kCaptionColumn);
constexpr int kValueAddress = ddram_address(kValueRow, kValueFirstColumn);

// The caption's row as the firmware draws it (blank elsewhere).
inline std::string caption_row() {
  std::string row(kColumns, ' ');
  row.replace(kCaptionColumn, std::strlen(kCaption), kCaption);
  return row;
}

// The value's row showing `count` (with the caption too where the two share a row).
inline std::string value_row(std::int64_t count) {
  std::string row = kCaptionRow == kValueRow ? caption_row() : std::string(kColumns, ' ');
  const std::string digits = std::to_string(count);
  row.replace(static_cast<std::size_t>(kValueLastColumn + 1) - digits.size(), digits.size(), digits);
  return row;
}

// --- Failure messages in seconds and hertz ------------------------------------------------------

// "2.1 s" -> "2.100 s"; every picosecond shown when there are any: "1.155871583334 s".
inline std::string seconds_text(std::uint64_t ps) {
  std::string frac = std::to_string(ps % kPsPerSecond);
  frac.insert(0, 12 - frac.size(), '0');
  while (frac.size() > 3 && frac.back() == '0') frac.pop_back();
  return std::to_string(ps / kPsPerSecond) + "." + frac + " s";
}

// "12 345 678 Hz".
inline std::string hertz_text(std::int64_t count) {
  const std::string digits = std::to_string(count < 0 ? -count : count);
  std::string s = count < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) s += ' ';
    s += digits[i];
  }
  return s + " Hz";
}

struct Seconds {
  std::uint64_t ps;
};
struct Hertz {
  std::int64_t count;
};
#define GATECOUNT_DESIGN_COMPARE(T, field)                        \
  inline bool operator==(T a, T b) { return a.field == b.field; } \
  inline bool operator!=(T a, T b) { return a.field != b.field; } \
  inline bool operator<(T a, T b) { return a.field < b.field; }   \
  inline bool operator<=(T a, T b) { return a.field <= b.field; } \
  inline bool operator>(T a, T b) { return a.field > b.field; }   \
  inline bool operator>=(T a, T b) { return a.field >= b.field; }
GATECOUNT_DESIGN_COMPARE(Seconds, ps)
GATECOUNT_DESIGN_COMPARE(Hertz, count)
#undef GATECOUNT_DESIGN_COMPARE
inline std::ostream& operator<<(std::ostream& os, Seconds s) { return os << seconds_text(s.ps); }
inline std::ostream& operator<<(std::ostream& os, Hertz h) { return os << hertz_text(h.count); }

}  // namespace design
