#pragma once
// The gatecount board: an STM32F407VG with its 8 MHz crystal, an HD44780 16x2 LCD on port D
// (PD0-PD3 = D4-D7, PD6 = E, PD7 = RS, R/W tied low), the signal generator on PA15 and the gate
// output on PB1. The board owns every model and wires them as the PCB and the device do:
//   RCC clocks -> CPU (HCLK), TIM2/TIM3 (APB1 timer clock), FLASH (latency check)
//   FLASH_ACR  -> the CPU's cycle model
//   TIM3 TRGO  -> TIM2 ITR2;  PA15 (AF1) -> TIM2 ETR;  TIM3 OC4 -> PB1 (AF2)
//   TIM2/TIM3 interrupt lines -> NVIC;  port D -> HD44780
// The board only builds and wires; what a person with a logic analyser would see is recorded by
// the parts it feeds: the screens (ScreenLog), the pins and the waveform (Probes), the access
// trace, and the summary and timeline built from the run's facts (sim/trace/summary.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/stm32f407_map.hpp"
#include "sim/bus/bus.hpp"
#include "sim/core/diag.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/cpu/elf.hpp"
#include "sim/devices/hd44780.hpp"
#include "sim/devices/signal.hpp"
#include "sim/periph/flash.hpp"
#include "sim/periph/gpio.hpp"
#include "sim/periph/gptimer.hpp"
#include "sim/periph/pwr.hpp"
#include "sim/periph/rcc.hpp"
#include "sim/trace/output_file.hpp"
#include "sim/trace/probes.hpp"
#include "sim/trace/screen_log.hpp"
#include "sim/trace/summary.hpp"
#include "sim/trace/timeline.hpp"

namespace gcsim {

class AccessTraceWriter;

struct BoardConfig {
  bool crystal = true;    // false: a board without the 8 MHz crystal (HSERDY never comes)
  double ppm = 0.0;       // crystal error
  bool lcd_5v = false;    // the display on 5 V: its faster bus timing and 15 ms power-on reset
  bool lcd_warm = false;  // the display powered before the processor's reset: its internal reset is over
  Hd44780Timing::Clock lcd_clock = Hd44780Timing::Clock::Typical;  // the display's own oscillator
  CpuOptions cpu{};
  SignalGenerator signal{Waveform::square(hz(1000))};
  ValueField value_field{};  // where the display shows the number the board follows
};

class Board {
 public:
  explicit Board(const BoardConfig& cfg = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Loads the firmware (throws ElfError with one line naming the file and the reason) and resets.
  void load(const std::string& elf_path);
  void load(const ElfImage& image);
  const ElfImage& image() const { return *image_; }
  // Address of a firmware symbol; throws std::out_of_range naming it when the image lacks it.
  std::uint32_t symbol(const std::string& name) const;

  // Runs until device time t, or until a callback calls cpu.stop(); a later call goes on from
  // where the run stopped.
  void run_until(Picos t);
  void run_for(Picos d) { run_until(now() + d); }
  Picos now() const { return cpu.now(); }

  // Outputs (open before running); both throw OutputError naming the file when it cannot be opened.
  void attach_vcd(const std::string& path, Picos timescale = 1);
  void attach_trace(const std::string& path);
  // Keeps every peripheral access in memory (for tests).
  void record_accesses(bool on = true) { record_accesses_ = on; }
  const std::vector<BusAccess>& accesses() const { return accesses_; }
  // Finishes the output files at the current time. Returns one line per file that lost data
  // (naming the file and the reason); empty when every byte arrived.
  std::vector<std::string> close_outputs();
  // What the waveform's time step hid ("3 pulses shorter than the 10 ns step ..."), or empty.
  std::string waveform_note() const { return probes_.vcd_note(); }

  // What the board shows. The controller changes its text one character at a time; a screen is
  // the text once it has stood still for kSettle (a field update takes a few milliseconds), which
  // is what a person reads. lcd.row1()/row2() give the text at this instant.
  static constexpr Picos kSettle = 10 * kPsPerMs;
  using ScreenListener = ScreenLog::Listener;
  void on_screen(ScreenListener l) { screens_.on_screen(std::move(l)); }
  const std::vector<LcdFrame>& screens() const { return screens_.screens(); }
  // Every change of the visible text, character by character.
  const std::vector<LcdFrame>& text_changes() const { return screens_.changes(); }
  const std::vector<DisplayedValue>& values() const { return screens_.values(); }
  const std::vector<PinChange>& pb1() const { return probes_.gate(); }
  // The same changes with the count of those that were only counted and the last one.
  const BoundedLog<PinChange>& pb1_log() const { return probes_.gate_log(); }
  const std::vector<PinChange>& pe8() const { return probes_.marker(); }
  // The number the value field shows now, and the one a screen shows there.
  std::optional<std::int64_t> shown_value() const { return screens_.field().value(lcd.row1(), lcd.row2()); }
  std::optional<std::int64_t> value_in(const LcdFrame& f) const { return screens_.value_of(f); }
  static std::optional<std::int64_t> parse_value(const std::string& row) { return ScreenLog::parse_value(row); }

  // A register or memory word as a debugger would read it: no trace, no bus observers, and no
  // side effects of the read (SysTick CTRL.COUNTFLAG stays set).
  std::uint32_t peek(std::uint32_t address);

  // Why the processor makes no progress, if it does not: the handler it loops in, or the
  // register an idle loop polls although nothing will ever change it.
  std::optional<std::string> stuck_reason() const;
  // Why an exception stays pending, where the board knows its source: "TIM3_SR.CC4IF stays set".
  std::string pending_cause(unsigned exception) const;

  // The facts of the run so far, and the summary and timeline made from them.
  RunFacts facts(double wall_seconds) const;
  Timeline timeline(double wall_seconds) const;
  std::string summary(double wall_seconds) const;

  // The parts, in wiring order.
  Scheduler sched;
  Diagnostics diag;
  Bus bus;
  Rcc rcc;
  FlashInterface flash;
  Pwr pwr;
  GpioPort gpioa{'A'}, gpiob{'B'}, gpioc{'C'}, gpiod{'D'}, gpioe{'E'}, gpioh{'H'};
  Cpu cpu;
  GpTimer tim2, tim3;
  Hd44780 lcd;

  const SignalGenerator& signal() const { return signal_; }
  // From device time `from` on (not before now), the input is `next`, its schedule counted from
  // `from`; what came before stays as it was.
  void change_signal(Picos from, const SignalGenerator& next);

 private:
  Hd44780Timing::Clock lcd_clock_ = Hd44780Timing::Clock::Typical;
  double ppm_ = 0.0;
  // TIM2_ETR sees PA15 only while the pin is switched to alternate function 1.
  class EtrInput : public EdgeSource {
   public:
    EtrInput(const GpioPort& port, const EdgeSource& src) : port_(port), src_(src) {}
    bool level(Picos t) const override { return on() && src_.level(t); }
    std::uint64_t rising_edges(Picos t0, Picos t1) const override { return on() ? src_.rising_edges(t0, t1) : 0; }
    std::uint64_t sampled_rising_edges(Picos t0, Picos t1, const ClockDomain& s) const override {
      return on() ? src_.sampled_rising_edges(t0, t1, s) : 0;
    }
    Picos time_of_rising_edge(Picos after, std::uint64_t k) const override {
      return on() ? src_.time_of_rising_edge(after, k) : kNever;
    }
    Picos next_change(Picos t) const override { return on() ? src_.next_change(t) : kNever; }
    MilliHz max_frequency(Picos t0, Picos t1) const override { return on() ? src_.max_frequency(t0, t1) : 0; }
    Picos narrowest_phase(Picos t0, Picos t1) const override { return on() ? src_.narrowest_phase(t0, t1) : kNever; }
    Picos widest_phase(Picos t0, Picos t1) const override { return on() ? src_.widest_phase(t0, t1) : kNever; }
    Picos exact_period(Picos t0, Picos t1) const override { return on() ? src_.exact_period(t0, t1) : 0; }
    Picos held_every_period(Picos t0, Picos t1) const override { return on() ? src_.held_every_period(t0, t1) : 0; }
    std::uint64_t filtered_rises(Picos t0, Picos t1, const ClockDomain& s, unsigned n) const override {
      return on() ? src_.filtered_rises(t0, t1, s, n) : 0;
    }

   private:
    bool on() const { return port_.is_alternate(15, 1); }
    const GpioPort& port_;
    const EdgeSource& src_;
  };

  // Maps a model at its block of the board map, behind the block's RCC clock gate.
  void attach(const stm32f407::Block& block, Peripheral& model);
  void map_peripherals();
  void on_access(const BusAccess& a);

  SignalGenerator signal_;
  EtrInput etr_;
  std::unique_ptr<ElfImage> image_;
  ScreenLog screens_;
  Probes probes_;
  bool record_accesses_ = false;
  std::vector<BusAccess> accesses_;

  std::unique_ptr<OutputFile> trace_file_;
  std::unique_ptr<AccessTraceWriter> trace_;
};

}  // namespace gcsim
