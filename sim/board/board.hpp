#pragma once
// The gatecount board: an STM32F407VG (sim/stm32f407/chip.hpp) with its 8 MHz crystal, an HD44780
// 16x2 LCD on port D (PD0-PD3 = D4-D7, PD6 = E, PD7 = RS, R/W tied low), the signal generator on
// PA15, the gate output on PB1 and a marker pin on PE8. The chip wires its own signals; the board
// wires the PCB: the crystal into the chip's RCC, the signal generator to PA15, port D to the
// display, and the probes on PB1, PE8 and the display's bus.
// The board only builds and wires; what a person with a logic analyser would see is recorded by
// the parts it feeds: the screens (ScreenLog), the pins and the waveform (Probes), the access
// trace, and the summary and timeline built from the run's facts (sim/trace/summary.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus/bus.hpp"
#include "sim/core/diag.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/cpu/elf.hpp"
#include "sim/devices/hd44780.hpp"
#include "sim/devices/signal.hpp"
#include "sim/stm32f407/chip.hpp"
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
  void attach_vcd(const std::string& path, Picos timescale = 1, bool bus_vector = false);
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
  std::optional<Reading> shown_value() const { return screens_.field().value(lcd.row1(), lcd.row2()); }
  std::optional<Reading> value_in(const LcdFrame& f) const { return screens_.value_of(f); }
  static std::optional<Reading> parse_value(const std::string& row) { return ScreenLog::parse_value(row); }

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

  // The parts. The chip's bus and processor are named here as well, as most users reach them.
  Scheduler sched;
  Diagnostics diag;
  Stm32f407 chip;
  Bus& bus = chip.bus;
  Cpu& cpu = chip.cpu;
  Hd44780 lcd;

  // Checkpoints of the whole board (sim/core/snapshot.hpp): the chip, the display, the logs of
  // what was shown and probed, the input; a debugger going back in time restores one and runs on
  // from it, which gives exactly what the run gave from there. Only ever restored into this
  // board. save() throws std::logic_error while an output file is attached (it cannot be taken
  // back).
  std::unique_ptr<snapshot::Saved> save() const;
  void restore(const snapshot::Saved& s);
  // While muted, screens and reports are logged but no listener hears of them: a replay of what
  // the board has shown already.
  void mute(bool on) {
    diag.mute(on);
    screens_.mute(on);
  }

  const SignalGenerator& signal() const { return signal_; }
  // From device time `from` on (not before now), the input is `next`, its schedule counted from
  // `from`; what came before stays as it was.
  void change_signal(Picos from, const SignalGenerator& next);

 private:
  Hd44780Timing::Clock lcd_clock_ = Hd44780Timing::Clock::Typical;
  double ppm_ = 0.0;
  void on_access(const BusAccess& a);

  SignalGenerator signal_;
  std::unique_ptr<ElfImage> image_;
  ScreenLog screens_;
  Probes probes_;
  bool record_accesses_ = false;
  std::vector<BusAccess> accesses_;

  std::unique_ptr<OutputFile> trace_file_;
  std::unique_ptr<AccessTraceWriter> trace_;
};

}  // namespace gcsim
