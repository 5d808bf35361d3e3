#pragma once
// The board's probes, as a logic analyser clipped to it would see them: the gate pin (PB1), the
// handler marker (PE8), the LCD bus (D7-D4, E, RS) and the measured input (PA15), kept as pin
// logs in memory and, once a waveform file is attached, written to it as VCD wires.
//
// The board decides which pins these are and calls the probes when they move; the probes only
// record; the pin logs in memory are bounded (kPinLogLimit, kGateLogLimit), the waveform file is
// streamed. The input is drawn from its edge source when the run reaches a time, and only while
// it stays readable: over a stretch of the run whose input is faster than kMaxDrawnRate the wire
// is unknown (x). The waveform's header says so, and input_not_drawn() lists those stretches for
// the summary. TIM2 counts every edge all the same: only the drawing is left out.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/bounded_log.hpp"
#include "sim/core/signals.hpp"
#include "sim/core/snapshot.hpp"
#include "sim/core/time.hpp"

namespace gcsim {

class VcdWriter;

struct PinChange {
  Picos time = 0;
  bool level = false;
};

class Probes {
 public:
  // Rising edges a second up to which the input is drawn edge by edge: at 100 kHz a 10 ms slice
  // of the run is 2 000 changes, and a six-second run some 1.2 million lines of the file.
  static constexpr std::uint64_t kMaxDrawnRate = 100'000;

  // `input`: the signal on the measured input pin, drawn into the waveform.
  explicit Probes(const EdgeSource& input);
  ~Probes();
  Probes(const Probes&) = delete;
  Probes& operator=(const Probes&) = delete;

  // Opens the waveform file (throws std::runtime_error naming the path when it cannot), with a
  // time step of `timescale` ps (1, 1000 or 10000). The LCD's data bus is written as the one-bit
  // wires LCD_D4 ... LCD_D7; `bus_vector` adds it as the 4-bit vector LCD_D7_D4 too, which
  // GTKWave shows as one hex digit but sigrok's VCD import (PulseView) cannot read: it stops at the
  // vector's first change.
  void attach_vcd(const std::string& path, Picos timescale = 1, bool bus_vector = false);
  bool writes_vcd() const { return vcd_ != nullptr; }

  void gate_pin(bool level, Picos now);
  void marker_pin(bool level, Picos now);
  void lcd_bus(unsigned data, bool e, bool rs, Picos now);

  // The run has reached `now`: draws the input up to it and writes what can no longer change.
  void advance(Picos now);
  // Ends the waveform at `now`.
  void close(Picos now);
  // Empty while every byte of the waveform has reached its file; else one line naming the file
  // and the reason.
  std::string vcd_error() const;
  // What the waveform's time step hid (VcdWriter::hidden_note), empty when nothing.
  std::string vcd_note() const;

  // The first kPinLogLimit changes of each pin; the waveform file has all of them. The gate's log
  // keeps more, kGateLogLimit, as the run plot draws it: about 15 hours of a healthy gate, and
  // still under 2 MB whatever the firmware does to the pin.
  static constexpr std::size_t kPinLogLimit = 10'000;
  static constexpr std::size_t kGateLogLimit = 100'000;
  // The stretches of the run, in order and merged, over which the waveform shows the input as x.
  const std::vector<std::pair<Picos, Picos>>& input_not_drawn() const { return not_drawn_; }

  const std::vector<PinChange>& gate() const { return gate_.items(); }
  const std::vector<PinChange>& marker() const { return marker_.items(); }
  const BoundedLog<PinChange>& gate_log() const { return gate_; }

  // Checkpoints (sim/core/snapshot.hpp) of the pin logs. A waveform file is written as the run
  // goes and cannot be taken back: save() throws std::logic_error while one is attached.
  std::unique_ptr<snapshot::Saved> save() const;
  void restore(const snapshot::Saved& s);

 private:
  void draw_input_until(Picos t);

  const EdgeSource& input_;
  BoundedLog<PinChange> gate_{kGateLogLimit}, marker_{kPinLogLimit};
  std::unique_ptr<VcdWriter> vcd_;
  int vcd_gate_ = -1, vcd_input_ = -1, vcd_data_ = -1, vcd_e_ = -1, vcd_rs_ = -1, vcd_marker_ = -1;
  int vcd_d_[4] = {-1, -1, -1, -1};  // D4-D7 as one-bit wires
  Picos input_drawn_ = 0;
  std::vector<std::pair<Picos, Picos>> not_drawn_;

  template <class Self>
  static auto state(Self& s) {
    return std::tie(s.gate_, s.marker_, s.input_drawn_, s.not_drawn_);
  }
};

}  // namespace gcsim
