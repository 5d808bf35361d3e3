#pragma once
// What the board's parts hand to each other: clock frequencies, digital levels, interrupt lines and
// the measured input.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/time.hpp"

namespace gcsim {

// A clock frequency that the clock controller derives and its consumers follow (HCLK, PCLK1, the
// APB1 timer clock, ...). Consumers re-anchor their clock domain when it changes.
class ClockSignal {
 public:
  using Listener = std::function<void(MilliHz old_freq, MilliHz new_freq, Picos now)>;
  explicit ClockSignal(std::string name, MilliHz f = 0) : name_(std::move(name)), freq_(f) {}
  MilliHz frequency() const { return freq_; }
  const std::string& name() const { return name_; }
  void subscribe(Listener l) { listeners_.push_back(std::move(l)); }
  void set(MilliHz f, Picos now) {
    if (f == freq_) return;
    MilliHz old = freq_;
    freq_ = f;
    for (auto& l : listeners_) l(old, f, now);
  }
  // Back to a checkpoint's frequency, told to no one: the listeners are put back as well.
  void restore_frequency(MilliHz f) { freq_ = f; }

 private:
  std::string name_;
  MilliHz freq_;
  std::vector<Listener> listeners_;
};

// A digital level with listeners that hear every change, with its time (a timer output, a gate).
class Wire {
 public:
  using Listener = std::function<void(bool level, Picos now)>;
  explicit Wire(std::string name, bool level = false) : name_(std::move(name)), level_(level) {}
  bool level() const { return level_; }
  const std::string& name() const { return name_; }
  void subscribe(Listener l) { listeners_.push_back(std::move(l)); }
  void set(bool level, Picos now) {
    if (level == level_) return;
    level_ = level;
    for (auto& l : listeners_) l(level, now);
  }
  // Back to a checkpoint's level, told to no one: the listeners are put back as well.
  void restore_level(bool level) { level_ = level; }

 private:
  std::string name_;
  bool level_;
  std::vector<Listener> listeners_;
};

// Interrupt request lines of the device peripherals, as the NVIC sees them. STM32 peripheral
// interrupts are level signals: the line stays high while a flag and its enable are both set.
class IrqSink {
 public:
  virtual ~IrqSink() = default;
  virtual void set_irq_level(unsigned irq, bool level, Picos now) = 0;
};

// A signal on an input pin, answered in closed form so that a 21 MHz input costs no more than 1 Hz.
class EdgeSource {
 public:
  virtual ~EdgeSource() = default;
  // Level at time t.
  virtual bool level(Picos t) const = 0;
  // Number of rising edges in the half-open interval (t0, t1].
  virtual std::uint64_t rising_edges(Picos t0, Picos t1) const = 0;
  // Rising transitions seen by a synchroniser that samples the input at every cycle of `sampler`
  // falling in (t0, t1] (a sample at cycle k is taken at sampler.time_of(k)). Equal to
  // rising_edges() while high and low phases both last at least two sample periods.
  virtual std::uint64_t sampled_rising_edges(Picos t0, Picos t1, const class ClockDomain& sampler) const = 0;
  // Time of the k-th rising edge (k >= 1) strictly after t, kNever if there is none (a counter
  // uses it to schedule its overflow).
  virtual Picos time_of_rising_edge(Picos after, std::uint64_t k) const = 0;
  // Time of the first level change strictly after t, kNever if none (for waveform output).
  virtual Picos next_change(Picos t) const = 0;
  // Highest frequency present in (t0, t1], in millihertz (for the input-rate warning).
  virtual MilliHz max_frequency(Picos t0, Picos t1) const = 0;
  // A lower bound on the shortest high or low phase in (t0, t1] (for the pulse-width warning and
  // for sampling shortcuts that hold only while every phase spans several samples); 0 when the
  // source cannot tell.
  virtual Picos narrowest_phase(Picos /*t0*/, Picos /*t1*/) const { return 0; }
  // An upper bound on the longest high or low phase in (t0, t1]; kNever when the source cannot
  // tell (a filter that needs longer runs than this can never move).
  virtual Picos widest_phase(Picos /*t0*/, Picos /*t1*/) const { return kNever; }
  // P > 0 when the level over (t0, t1] repeats exactly every P ps (level(t + P) == level(t));
  // 0 when it does not or the source cannot tell.
  virtual Picos exact_period(Picos /*t0*/, Picos /*t1*/) const { return 0; }
  // With an exact period: a phase length that the input holds at least once in every period (a
  // lower bound); 0 when it cannot tell.
  virtual Picos held_every_period(Picos /*t0*/, Picos /*t1*/) const { return 0; }
  // Rising transitions of an N-sample digital filter behind the sampler, registered in (t0, t1]
  // (sim/core/edge_sampling.hpp gives the rules and the generic answer, the default).
  virtual std::uint64_t filtered_rises(Picos t0, Picos t1, const class ClockDomain& sampler, unsigned n) const;
};

}  // namespace gcsim
