#pragma once
// Small stand-ins for the board around the peripheral models: a square-wave input in closed form,
// an interrupt line recorder, a wire recorder, a way to let device time pass, and a bus that
// brings a model to the time of each access as the board's bus does.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/bus/bus.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/core/signals.hpp"
#include "sim/core/time.hpp"

namespace gcsim::test {

// A 50 % square wave of frequency f (millihertz). Half-period edge k (k >= 0) falls at
// phase + floor(k * 1e15 / (2 f)) ps; even k rise, odd k fall.
class SquareWave : public EdgeSource {
 public:
  SquareWave(MilliHz f, Picos phase = 0) : f_(f), phase_(phase) {}

  bool level(Picos t) const override { return half_edges(t) % 2 == 1; }
  std::uint64_t rising_edges(Picos t0, Picos t1) const override { return t1 <= t0 ? 0 : rises(t1) - rises(t0); }
  // By definition: every sample of the sampler in (t0, t1], compared with the one before it.
  std::uint64_t sampled_rising_edges(Picos t0, Picos t1, const ClockDomain& sampler) const override {
    std::uint64_t c0 = sampler.cycles_at(t0), c1 = sampler.cycles_at(t1);
    bool prev = level(sampler.time_of(c0));
    std::uint64_t n = 0;
    for (std::uint64_t c = c0 + 1; c <= c1; ++c) {
      bool l = level(sampler.time_of(c));
      n += l && !prev;
      prev = l;
    }
    return n;
  }
  Picos time_of_rising_edge(Picos after, std::uint64_t k) const override {
    std::uint64_t n = rises(after) + k - 1;
    return edge_time(2 * n);
  }
  Picos next_change(Picos t) const override { return edge_time(half_edges(t)); }
  MilliHz max_frequency(Picos, Picos) const override { return f_; }
  Picos narrowest_phase(Picos, Picos) const override {
    return static_cast<Picos>(1'000'000'000'000'000ULL / (2 * f_)) - 1;
  }

 private:
  // Number of half-period edges at or before t.
  std::uint64_t half_edges(Picos t) const {
    if (t < phase_) return 0;
    u128 a = static_cast<u128>(t - phase_ + 1) * (2 * f_);
    u128 b = 1'000'000'000'000'000ULL;
    return static_cast<std::uint64_t>((a + b - 1) / b);
  }
  std::uint64_t rises(Picos t) const { return (half_edges(t) + 1) / 2; }
  Picos edge_time(std::uint64_t k) const {
    u128 x = static_cast<u128>(k) * 1'000'000'000'000'000ULL / (2 * f_);
    return phase_ + static_cast<Picos>(x);
  }
  MilliHz f_;
  Picos phase_;
};

class ConstantLevel : public EdgeSource {
 public:
  explicit ConstantLevel(bool level) : level_(level) {}
  bool level(Picos) const override { return level_; }
  std::uint64_t rising_edges(Picos, Picos) const override { return 0; }
  std::uint64_t sampled_rising_edges(Picos, Picos, const ClockDomain&) const override { return 0; }
  Picos time_of_rising_edge(Picos, std::uint64_t) const override { return kNever; }
  Picos next_change(Picos) const override { return kNever; }
  MilliHz max_frequency(Picos, Picos) const override { return 0; }

 private:
  bool level_;
};

struct IrqRecord {
  unsigned irq;
  bool level;
  Picos time;
};

class RecordingIrq : public IrqSink {
 public:
  void set_irq_level(unsigned irq, bool level, Picos now) override { log.push_back({irq, level, now}); }
  std::vector<IrqRecord> log;
};

// Every level change of a wire, with its time.
struct WireLog {
  explicit WireLog(Wire& w) {
    w.subscribe([this](bool level, Picos t) { changes.emplace_back(level, t); });
  }
  std::vector<std::pair<bool, Picos>> changes;
};

// Lets device time pass to `t`, firing every event due on the way, as the board does between
// instructions.
inline void run_until(Scheduler& s, Picos t) {
  for (Picos next = s.next_time(); next <= t; next = s.next_time()) s.run_due(next);
}

// One model alone at address 0 of a bus whose sync fires every event due by the access time, as
// on the board: the model's own events and those of the models around it (sharing `sched`).
class ModelBus {
 public:
  ModelBus(Scheduler& sched, Peripheral& model, std::uint32_t size = 0x400) {
    bus_.map(0, size, model);
    bus_.set_sync([&sched](Picos now) { sched.run_due(now); });
  }
  std::uint32_t read(std::uint32_t offset, Picos now, unsigned size = 4) {
    std::uint32_t v = 0;
    EXPECT_TRUE(bus_.read(offset, size, now, 0, v)) << "nothing at offset " << offset;
    return v;
  }
  void write(std::uint32_t offset, std::uint32_t value, Picos now, unsigned size = 4) {
    EXPECT_TRUE(bus_.write(offset, value, size, now, 0)) << "nothing at offset " << offset;
  }

 private:
  Bus bus_;
};

}  // namespace gcsim::test
