// The gatecount design in one place: the gate and the screen layout. The firmware is built from
// these values (main.cpp, gate_timing.h), and the tests and the virtual board read them from
// here (tests/design/gatecount_design.hpp adds times in picoseconds and the expected screens).
// A change of the gate or of the layout is an edit of this file; the tests that then fail are
// those whose behaviour the change truly alters.
//
// C++17 and <stdint.h> only: the freestanding image and the host builds include it alike.
#pragma once

#include <stdint.h>

namespace design {

// ---- The gate (TIM3) ---------------------------------------------------------------------
// In every period TIM2 counts the input's rising edges for the window, then the gate stays
// closed for the rest (at least a few microseconds for the gate-end handler). The first period
// after the timers start is closed throughout, so the first count ends at period + window.
constexpr uint32_t kGateWindowUs = 1000000;
constexpr uint32_t kGatePeriodUs = 1100000;
// The display shows hertz: the count of one window times 1 s / window, the resolution.
static_assert(kGateWindowUs <= 1000000 && 1000000 % kGateWindowUs == 0, "the window must divide one second");
constexpr int32_t kHzPerCount = static_cast<int32_t>(1000000 / kGateWindowUs);
// TIM3 counts ticks of 1/42 000 s (84 MHz / 2000) on a nominal crystal; the window and the
// period are whole ticks of it, each at most 65 535 (a 16-bit timer).
constexpr uint32_t kGateTickHz = 42000;
constexpr uint32_t kGateWindowTicks = static_cast<uint32_t>(uint64_t(kGateWindowUs) * kGateTickHz / 1000000);
constexpr uint32_t kGatePeriodTicks = static_cast<uint32_t>(uint64_t(kGatePeriodUs) * kGateTickHz / 1000000);
static_assert(uint64_t(kGateWindowTicks) * 1000000 == uint64_t(kGateWindowUs) * kGateTickHz &&
                  uint64_t(kGatePeriodTicks) * 1000000 == uint64_t(kGatePeriodUs) * kGateTickHz,
              "the gate's window and period must be whole ticks of 1/42 000 s");
static_assert(kGateWindowTicks >= 1 && kGateWindowTicks < kGatePeriodTicks && kGatePeriodTicks <= 65536,
              "the window must close inside the period, and the period fit TIM3's 16 bits");

// ---- The auto measuring mode (GATECOUNT_MODE=auto, auto_mode.cpp) ------------------------
constexpr uint32_t kTimerClockHz = 84000000;
// Reciprocal counting below the threshold, gated counting above, with hysteresis: a gated reading
// below kReciprocalBelowHz switches to reciprocal, a reciprocal one above kGatedAboveHz back.
// The capture interrupt costs 93 cycles from entry to return (make bench): with the capture
// prescaler holding captures near kCaptureRateHz it takes under 0.1 % of the processor anywhere
// below the threshold. At 10 kHz the gated count already shows five digits, so above it the
// gate's own count is kept and no capture runs at all.
constexpr uint32_t kReciprocalBelowHz = 10500;
constexpr uint32_t kGatedAboveHz = 12000;
// Captures per second the capture prescaler keeps to, at most about.
constexpr uint32_t kCaptureRateHz = 1500;
// A reciprocal reading waits this many windows for a second capture, then shows 0.
constexpr uint32_t kReciprocalIdleWindows = 3;
// The ETR prescaler keeps ETRP below kEtrInputMaxHz (RM0090: below a quarter of the 84 MHz timer
// clock, 21 MHz) and returns to a lower prescale once ETRP would stay below kEtrInputDownHz.
constexpr uint32_t kEtrInputMaxHz = 20000000;
constexpr uint32_t kEtrInputDownHz = 18000000;

// ---- The screen: a 16x2 HD44780, rows and columns counted from 0 -------------------------
constexpr int kColumns = 16;
// The caption, from its row and column.
constexpr const char* kCaption = "Frequency[Hz]:";
constexpr int kCaptionRow = 0;
constexpr int kCaptionColumn = 1;
// The count, right-aligned in the value field (LCD_uInt32's seven characters, leading zeros
// blanked); counts of eight digits take the column before the field as well.
constexpr int kValueRow = 1;
constexpr int kValueLastColumn = 11;
constexpr int kValueWidth = 7;
constexpr int kValueFirstColumn = kValueLastColumn - kValueWidth + 1;
constexpr int32_t kWideValueFrom = 10000000;
constexpr int32_t kWideValueTo = 99999999;
static_assert(kValueFirstColumn >= 1 && kValueLastColumn < kColumns, "the field and its wide column fit the row");

constexpr int text_length(const char* s) { return *s == 0 ? 0 : 1 + text_length(s + 1); }
static_assert(kCaptionColumn >= 0 && kCaptionColumn + text_length(kCaption) <= kColumns, "the caption fits its row");

// The controller's display address (DDRAM) of a row and column: row 2 starts at 0x40.
constexpr int ddram_address(int row, int column) { return row * 0x40 + column; }

}  // namespace design
