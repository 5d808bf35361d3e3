/*
 * Records pin changes as they are reported and, once attach_vcd has been called, passes them to
 * the waveform too. gate_ and marker_ fill with or without a waveform, while lcd_bus does nothing
 * without one. Input edges are not reported one by one: draw_input_until takes them from input_
 * for the stretch since input_drawn_, each time advance() or close() moves the time on.
 */
#include "sim/trace/probes.hpp"

#include <stdexcept>

#include "sim/core/text.hpp"
#include "sim/trace/vcd.hpp"

namespace gcsim {

Probes::Probes(const EdgeSource& input) : input_(input) {}

Probes::~Probes() = default;

void Probes::attach_vcd(const std::string& path, Picos timescale, bool bus_vector) {
  vcd_ = std::make_unique<VcdWriter>(path);
  vcd_->set_timescale(timescale);
  vcd_->add_comment("PA15_input is drawn edge by edge while the input runs at most " + hertz_text(hz(kMaxDrawnRate)) +
                    " over each stretch of the run drawn at once (10 ms); a faster stretch is x (unknown) from its "
                    "start to its end, to keep the file small and readable. TIM2 counts every edge all the same.");
  vcd_gate_ = vcd_->add_wire("PB1_gate", 1);
  vcd_input_ = vcd_->add_wire("PA15_input", 1, input_.level(0) ? 1 : 0);
  // -1 marks the vector wire as absent, which lcd_bus tests before each change.
  vcd_data_ = bus_vector ? vcd_->add_wire("LCD_D7_D4", 4) : -1;
  vcd_e_ = vcd_->add_wire("LCD_E", 1);
  vcd_rs_ = vcd_->add_wire("LCD_RS", 1);
  // sigrok's VCD import takes one-bit wires only: the data bus bit by bit, for its parallel-bus
  // decoder (clocked on E's falling edge).
  for (unsigned b = 0; b < 4; ++b) vcd_d_[b] = vcd_->add_wire("LCD_D" + std::to_string(4 + b), 1);
  vcd_marker_ = vcd_->add_wire("PE8_marker", 1);
  input_drawn_ = 0;
  not_drawn_.clear();
}

void Probes::gate_pin(bool level, Picos now) {
  // A repeated level adds no entry, but the first call is recorded whatever its level. marker_pin
  // has no such test and records every call.
  if (!gate_.empty() && gate_.back().level == level) return;
  gate_.push_back({now, level});
  if (vcd_) vcd_->change(vcd_gate_, level, now);
}

void Probes::marker_pin(bool level, Picos now) {
  marker_.push_back({now, level});
  if (vcd_) vcd_->change(vcd_marker_, level, now);
}

void Probes::lcd_bus(unsigned data, bool e, bool rs, Picos now) {
  if (!vcd_) return;
  if (vcd_data_ >= 0) vcd_->change(vcd_data_, data, now);
  for (unsigned b = 0; b < 4; ++b) vcd_->change(vcd_d_[b], (data >> b) & 1u, now);
  vcd_->change(vcd_e_, e ? 1 : 0, now);
  vcd_->change(vcd_rs_, rs ? 1 : 0, now);
}

void Probes::draw_input_until(Picos t) {
  // A time at or before input_drawn_ is ignored, which also keeps t - t0 positive for the unsigned
  // conversion below.
  if (!vcd_ || t <= input_drawn_) return;
  // At most kMaxDrawnRate edges a second over the stretch, and one more for the edge that may
  // fall at either end: a steady input at the limit is drawn whatever the stretch's phase.
  const Picos t0 = input_drawn_;
  // The product is taken in 128 bits because picoseconds times a rate can outgrow 64. At a limit
  // of 1000 per second, a 10 ms stretch would allow 10 + 1 rises, hence 22 edges.
  const std::uint64_t rises = static_cast<std::uint64_t>(static_cast<u128>(t - t0) * kMaxDrawnRate / kPsPerSecond) + 1;
  if (!draw_edges(*vcd_, vcd_input_, input_, t0, t, 2 * rises)) {
    // Adjoining undrawn stretches merge: 0 to 10 ms followed by 10 to 20 ms is kept as one entry,
    // 0 to 20 ms.
    if (!not_drawn_.empty() && not_drawn_.back().second == t0)
      not_drawn_.back().second = t;
    else
      not_drawn_.push_back({t0, t});
  }
  input_drawn_ = t;
}

void Probes::advance(Picos now) {
  if (!vcd_) return;
  draw_input_until(now);
  // The flush time trails by 1 ms: 4 ms when now is 5 ms, and 0 during the first millisecond.
  vcd_->flush_until(now > kPsPerMs ? now - kPsPerMs : 0);
}

void Probes::close(Picos now) {
  if (!vcd_ || vcd_->closed()) return;
  // The last stretch has to be drawn while the writer is still open.
  draw_input_until(now);
  vcd_->close(now);
}

std::string Probes::vcd_error() const { return vcd_ ? vcd_->error() : std::string(); }
std::string Probes::vcd_note() const { return vcd_ ? vcd_->hidden_note() : std::string(); }

std::unique_ptr<snapshot::Saved> Probes::save() const {
  if (vcd_) throw std::logic_error("a checkpoint cannot take back a waveform file already written");
  return snapshot::capture(state(*this));
}

void Probes::restore(const snapshot::Saved& s) { snapshot::put(state(*this), s); }

}  // namespace gcsim
