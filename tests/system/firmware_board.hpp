#pragma once
// A board running the real firmware image, and the few facts every system test needs about it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "sim/board/board.hpp"
#include "sim/board/stm32f407_map.hpp"
#include "sim/trace/lcd_box.hpp"

namespace gcsim::systest {

using stm32f407::kFlashInterface, stm32f407::kGpioA, stm32f407::kGpioB, stm32f407::kGpioD, stm32f407::kGpioE,
    stm32f407::kNvic, stm32f407::kPwr, stm32f407::kRcc, stm32f407::kScb, stm32f407::kSysTick, stm32f407::kTim2,
    stm32f407::kTim3;
// TIM3's gate-end interrupt as the exception number the core enters.
constexpr unsigned kTim3Exception = exc::kIrq0 + kTim3.irq;
constexpr Picos kSecond = kPsPerSecond;
constexpr Picos kMs = kPsPerMs;
// Gate period and window of TIM3: 46 200 and 42 000 ticks of 1/42 000 s.
constexpr Picos kPeriod = 1'100 * kPsPerMs;
constexpr Picos kWindow = 1'000 * kPsPerMs;
// Past the bring-up: the clocks, the 40 ms wait for the display's power-on reset, the display's
// initialisation and the caption, on every timing the board offers. The timers start right after.
constexpr Picos kBootDone = 400 * kPsPerMs;

inline SignalGenerator square(double hz_value) {
  return SignalGenerator(Waveform::square(static_cast<MilliHz>(hz_value * 1000.0 + 0.5)));
}

inline std::unique_ptr<Board> firmware_board(SignalGenerator input, BoardConfig cfg = {}) {
  cfg.signal = std::move(input);
  auto b = std::make_unique<Board>(cfg);
  b->record_accesses();
  b->load(GATECOUNT_ELF);
  return b;
}

// Time of the write that sets TIM3's CEN: the gate period runs from there.
inline Picos timers_start(const Board& b) {
  for (const BusAccess& a : b.accesses())
    if (a.write && a.address == kTim3.address(GpTimer::CR1) && (a.value & GpTimer::CR1_CEN)) return a.time;
  return kNever;
}

// The boot of a default board, shared by the tests that place signal segments relative to it;
// the bring-up is deterministic, so every board with a crystal starts its timers at this time.
inline Picos reference_start() {
  static Picos start = [] {
    auto b = firmware_board(SignalGenerator(Waveform::constant(false)));
    b->run_until(kBootDone);
    return timers_start(*b);
  }();
  return start;
}

// Row 2 as the firmware draws a count: right-aligned so that its units digit is in column 11.
inline std::string row2_for(std::int64_t v) {
  std::string s(16, ' ');
  std::string d = std::to_string(v);
  s.replace(12 - d.size(), d.size(), d);
  return s;
}

inline std::string screen(const Board& b) { return "\n" + render_lcd_box(b.lcd.row1(), b.lcd.row2(), b.now()); }

}  // namespace gcsim::systest
