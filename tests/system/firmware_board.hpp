#pragma once
// A board running the real firmware image, and the few facts every system test needs about it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "gatecount_design.hpp"
#include "sim/board/board.hpp"
#include "sim/stm32f407/map.hpp"
#include "sim/trace/lcd_box.hpp"
#include "tests/sim/test_text.hpp"

namespace gcsim::test {

using stm32f407::kFlashInterface, stm32f407::kGpioA, stm32f407::kGpioB, stm32f407::kGpioD, stm32f407::kGpioE,
    stm32f407::kNvic, stm32f407::kPwr, stm32f407::kRcc, stm32f407::kScb, stm32f407::kSysTick, stm32f407::kTim2,
    stm32f407::kTim3;
// TIM3's gate-end interrupt as the exception number the core enters.
constexpr unsigned kTim3Exception = exc::kIrq0 + kTim3.irq;
constexpr Picos kSecond = kPsPerSecond;
constexpr Picos kMs = kPsPerMs;
// The design's screen and gate (tests/design/gatecount_design.hpp), and its failure-message types.
using design::caption_row, design::gate_end, design::gate_open, design::Hertz, design::kFirstGateEnd, design::Seconds,
    design::value_row;
constexpr Picos kPeriod = design::kGatePeriod;
constexpr Picos kWindow = design::kGateWindow;
// A gate's count is on the screen this long after the gate end (the field update takes a few
// milliseconds on the bus).
constexpr Picos kShown = 20 * kPsPerMs;
// Past the bring-up: the clocks, the 40 ms wait for the display's power-on reset, the display's
// initialisation and the caption, on every timing the board offers. The timers start right after.
constexpr Picos kBootDone = 400 * kPsPerMs;

// A board for a test: as the board, except that a run ends for good once the processor is named
// stuck in an interrupt storm (a handler that no longer clears its flag). The test fails there with
// the board's one line on the storm, instead of simulating the storm for the rest of its run at a
// fraction of real time and failing later on screens that never came.
class TestBoard : public Board {
 public:
  explicit TestBoard(const BoardConfig& cfg = {}) : Board(cfg) {
    diag.subscribe([this](const Diagnostic& d) {
      if (d.code != "interrupt-storm" || !storm_.empty()) return;
      storm_ = seconds_text(d.time) + " " + d.source + ": " + d.message;
      cpu.stop();
    });
  }
  void run_until(Picos t) {
    if (!storm_.empty()) return;
    Board::run_until(t);
    if (!storm_.empty()) ADD_FAILURE() << "the run ends at an interrupt storm: " << bounded(storm_);
  }
  void run_for(Picos d) { run_until(now() + d); }

 private:
  std::string storm_;
};

inline SignalGenerator square(double hz_value) {
  return SignalGenerator(Waveform::square(static_cast<MilliHz>(hz_value * 1000.0 + 0.5)));
}

inline std::unique_ptr<TestBoard> firmware_board(SignalGenerator input, BoardConfig cfg = {}) {
  cfg.signal = std::move(input);
  auto b = std::make_unique<TestBoard>(cfg);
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

// The HD44780's "set DDRAM address" instructions that start the caption and the value field.
constexpr std::uint8_t kSetCaptionAddress = 0x80 | design::ddram_address(design::kCaptionRow, design::kCaptionColumn);
constexpr std::uint8_t kSetValueFieldAddress =
    0x80 | design::ddram_address(design::kValueRow, design::kValueFirstColumn);
// The display's rows as the design places them: the one the count is on, the caption's.
inline const std::string& count_row(const Board& b) { return design::kValueRow == 0 ? b.lcd.row1() : b.lcd.row2(); }
inline const std::string& caption_row_of(const Board& b) {
  return design::kCaptionRow == 0 ? b.lcd.row1() : b.lcd.row2();
}
// The value field's seven characters as one update writes them to the display.
inline std::string field_for(std::int64_t v) {
  return value_row(v).substr(design::kValueFirstColumn, design::kValueWidth);
}

inline std::string screen(const Board& b) {
  return std::string("\n").append(render_lcd_box(b.lcd.row1(), b.lcd.row2(), b.now()));
}

}  // namespace gcsim::test
