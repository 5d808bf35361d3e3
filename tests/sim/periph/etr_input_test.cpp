// The ETR input stage: polarity, asynchronous prescaler, sampler and digital filter, checked
// against a sample-by-sample model, and through the timer: narrow pulses at 1 MHz with and without
// the prescaler, and the filter against pulses narrower and wider than its window.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/core/diag.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/devices/signal.hpp"
#include "sim/periph/etr_input.hpp"
#include "sim/periph/gptimer.hpp"
#include "test_signals.hpp"
#include "tests/sim/test_text.hpp"

using namespace gcsim;
using T = GpTimer;
using gcsim::test::diag_dump;

namespace {

constexpr MilliHz kTimClk = hz(84'000'000);

// The stage sample by sample from power-on (prescaler count 0, filter output low): the count
// registered at each sample whose time lies in (t0, t1].
std::uint64_t reference_counts(const EdgeSource& pin, const EtrSettings& s, Picos t0, Picos t1) {
  ClockDomain ck(kTimClk);
  EtrSampling smp = etr_sampling(s.filter, s.dts_shift);
  auto etrp_level = [&](Picos t) {
    std::uint64_t rises = pin.rising_edges(0, t);
    bool etr = pin.level(t);
    if (s.falling) {
      rises = rises + (pin.level(0) ? 1 : 0) - (etr ? 1 : 0);  // falling edges in (0, t]
      etr = !etr;
    }
    return s.divider == 1 ? etr : rises % s.divider < s.divider / 2;
  };
  bool out = false, run_level = false;
  unsigned run = 0;
  std::uint64_t counts = 0;
  for (std::uint64_t j = 0;; ++j) {
    Picos t = ck.time_of(j * smp.ck_divider);
    if (t > t1) break;
    bool l = etrp_level(t);
    run = (j > 0 && l == run_level) ? run + 1 : 1;
    run_level = l;
    if (run >= smp.n && l != out) {
      out = l;
      if (l && t > t0) ++counts;
    }
  }
  return counts;
}

std::string settings_text(const EtrSettings& s) {
  return std::string("ETP ") + (s.falling ? "1" : "0") + " ETPS /" + std::to_string(s.divider) + " ETF " +
         std::to_string(s.filter) + " CKD " + std::to_string(s.dts_shift);
}

// A pulse train: `width_ps` high at the start of each period of frequency f.
Waveform pulses(MilliHz f, Picos width_ps) {
  u128 duty = static_cast<u128>(width_ps) * f * Waveform::kTurn / 1'000'000'000'000'000ULL;
  return Waveform::square(f, static_cast<std::uint64_t>(duty));
}

// The true width of such a train's pulses after duty rounding.
double width_ns(const Waveform& w) {
  return static_cast<double>(w.duty) / Waveform::kTurn / (static_cast<double>(w.frequency) / 1000) * 1e9;
}

}  // namespace

TEST(EtrInput, CountsMatchTheSampleBySampleModelInEveryRegime) {
  struct Case {
    const char* what;
    SignalGenerator pin;
    EtrSettings s;
  } cases[] = {
      {"clean 1 kHz, no filter", SignalGenerator(Waveform::square(hz(1000))), {}},
      {"5 ns pulses, no filter", SignalGenerator(pulses(hz(1'000'037), 5'000)), {}},
      {"5 ns pulses, ETPS /2", SignalGenerator(pulses(hz(1'000'037), 5'000)), {.divider = 2}},
      {"5 ns pulses, falling edges, ETPS /8",
       SignalGenerator(pulses(hz(1'000'037), 5'000)),
       {.falling = true, .divider = 8}},
      {"30 ns pulses, N = 2 at CK_INT", SignalGenerator(pulses(hz(1'000'037), 30'000)), {.filter = 1}},
      {"30 ns pulses, N = 4 at CK_INT", SignalGenerator(pulses(hz(1'000'037), 30'000)), {.filter = 2}},
      {"100 ns pulses, N = 8 at CK_INT", SignalGenerator(pulses(hz(1'000'037), 100'000)), {.filter = 3}},
      {"150 ns pulses, N = 6 at fDTS/2", SignalGenerator(pulses(hz(333'333), 150'000)), {.filter = 4}},
      {"150 ns pulses, N = 6 at fDTS/2, CKD /2",
       SignalGenerator(pulses(hz(333'333), 150'000)),
       {.filter = 4, .dts_shift = 1}},
      {"3 MHz square, N = 5 at fDTS/16", SignalGenerator(Waveform::square(hz(3'000'000))), {.filter = 10}},
      {"21 MHz square, no filter", SignalGenerator(Waveform::square(hz(21'000'000))), {}},
      {"1 MHz with a 30 ns glitch in every period, N = 8", parse_signal("square:1M,glitch=30ns@270"), {.filter = 3}},
      {"1 MHz with a 90 ns glitch in every period, N = 8", parse_signal("square:1M,glitch=90ns@270"), {.filter = 3}},
      {"250 kHz with a glitch every 3rd period, N = 6 at fDTS/2",
       parse_signal("square:250k,glitch=150ns,every=3"),
       {.filter = 4}},
      {"1 MHz with a 30 ns glitch, falling edges, N = 2",
       parse_signal("square:1M,glitch=30ns@270"),
       {.falling = true, .filter = 1}},
      {"90 ns pulses against N = 8, some caught", SignalGenerator(pulses(hz(1'000'037), 90'000)), {.filter = 3}},
      {"40 ns pulses against N = 4, some caught", SignalGenerator(pulses(hz(1'000'037), 40'000)), {.filter = 2}},
      {"130 ns pulses against N = 6 at fDTS/2, some caught",
       SignalGenerator(pulses(hz(777'777), 130'000)),
       {.filter = 4}},
      {"a switch from narrow pulses to a square, N = 8",
       SignalGenerator({{0, pulses(hz(1'000'000), 90'000)}, {700 * kPsPerUs + 3, Waveform::square(hz(250'000))}}),
       {.filter = 3}},
  };
  ClockDomain ck(kTimClk);
  // From 1 us on: a train that is high at power-on has no edge at 0 for the closed forms to count.
  const Picos cuts[] = {kPsPerUs, 300 * kPsPerUs + 17, 650 * kPsPerUs, 1100 * kPsPerUs + 5, 2 * kPsPerMs};
  for (const Case& c : cases) {
    EtrInput in(c.pin, ck, c.s, 0, 0);
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
      EXPECT_EQ(in.counts(cuts[i], cuts[i + 1]), reference_counts(c.pin, c.s, cuts[i], cuts[i + 1]))
          << c.what << " (" << settings_text(c.s) << "), window " << i;
    }
  }
}

TEST(EtrInput, TheTimeOfACountIsTheFirstPicosecondAtWhichItIsRegistered) {
  struct Case {
    const char* what;
    SignalGenerator pin;
    EtrSettings s;
  } cases[] = {
      {"clean 1 kHz, no filter", SignalGenerator(Waveform::square(hz(1000), Waveform::kTurn / 2, 1234)), {}},
      {"clean 1 kHz, N = 8 at fDTS/32", SignalGenerator(Waveform::square(hz(1000))), {.filter = 15}},
      {"5 ns pulses, no filter", SignalGenerator(pulses(hz(1'000'037), 5'000)), {}},
      {"30 ns pulses, N = 4", SignalGenerator(pulses(hz(1'000'037), 30'000)), {.filter = 2}},
      {"clean 10 kHz, falling edges, ETPS /4",
       SignalGenerator(Waveform::square(hz(10'000))),
       {.falling = true, .divider = 4}},
  };
  ClockDomain ck(kTimClk);
  for (const Case& c : cases) {
    Picos anchor = 123'456'789;
    EtrInput in(c.pin, ck, c.s, anchor, 0);
    for (std::uint64_t k : {1u, 2u, 7u}) {
      bool exact = false;
      Picos t = in.time_of_count(anchor, k, exact);
      ASSERT_NE(t, kNever) << c.what;
      if (exact) {
        EXPECT_EQ(in.counts(anchor, t), k) << c.what << ", count " << k;
        EXPECT_EQ(in.counts(anchor, t - 1), k - 1) << c.what << ", count " << k;
      } else {
        EXPECT_LE(in.counts(anchor, t - 1), k - 1) << c.what << ": a lower bound past count " << k;
      }
    }
  }
}

namespace {

// TIM2 counting ETR in external clock mode 2 while a gate wire (ITR2) is high.
struct GatedCounter {
  GatedCounter(const EdgeSource& input, std::uint32_t smcr_extra, std::uint32_t cr1_extra = 0) {
    counter.connect_itr(2, gate);
    counter.connect_etr(&input);
    counter.write(T::SMCR, T::SMCR_ECE | T::ts(T::Trigger::Itr2) | T::sms(T::SlaveMode::Gated) | smcr_extra, 4, 0);
    counter.write(T::CR1, T::CR1_CEN | cr1_extra, 4, 0);
  }
  // Counts over one gate from timer clock cycle `open` for `cycles` cycles.
  std::uint32_t gate_count(std::uint64_t open, std::uint64_t cycles) {
    ClockDomain ck(kTimClk);
    Picos t_open = ck.time_of(open), t_close = ck.time_of(open + cycles);
    counter.write(T::CNT, 0, 4, t_open - 1);
    gate.set(true, t_open);
    gcsim::test::run_until(sched, t_close);  // as the board does before the gate input changes
    gate.set(false, t_close);
    return counter.read(T::CNT, 4, t_close + 1);
  }
  Scheduler sched;
  Diagnostics diag;
  ClockSignal timclk{"TIMPCLK1", kTimClk};
  Wire gate{"gate"};
  GpTimer counter{"TIM2", 32, 28, sched, diag, timclk};
};

}  // namespace

// A 1 MHz input drifting against the 84 MHz timer clock, so that the sampling instant sweeps over
// every pulse phase: without the prescaler a pulse narrower than the 11.9 ns clock period is caught
// with the probability width / period; with ETPS /2 every pulse toggles the prescaler.
TEST(EtrInput, NarrowPulsesAreCountedInTheFractionTheSynchroniserCatches) {
  const MilliHz f = hz(1'000'037);
  const double period_ns = 1e3 / 84.0;
  const std::uint64_t gate_cycles = 8'400'000;  // 100 ms
  for (Picos width : {2'000u, 5'000u, 8'000u, 11'000u, 13'000u, 20'000u, 100'000u, 500'000u}) {
    for (bool prescaled : {false, true}) {
      SignalGenerator input(pulses(f, width));
      GatedCounter tim(input, prescaled ? T::etps(T::EtrPrescaler::Div2) : 0);
      ClockDomain ck(kTimClk);
      std::uint64_t open = 840'000 + 13;
      std::uint64_t edges = input.rising_edges(ck.time_of(open), ck.time_of(open + gate_cycles));
      std::uint32_t got = tim.gate_count(open, gate_cycles);
      double w = width_ns(input.segments()[0].wave);
      std::string what = std::to_string(width / 1000) + " ns pulses" + (prescaled ? ", ETPS /2" : "");
      if (prescaled) {
        EXPECT_NEAR(got, edges / 2.0, 1.0) << what << ": every pulse reaches the prescaler";
      } else if (w > period_ns) {
        EXPECT_EQ(got, edges) << what << ": wider than a clock period, every pulse is sampled";
      } else {
        double predicted = edges * w / period_ns;
        EXPECT_NEAR(got, predicted, 0.002 * edges) << what << ": " << edges << " pulses";
      }
      bool warned = !prescaled && w < period_ns;
      EXPECT_EQ(tim.diag.count("etr-width"), warned ? 1u : 0u) << what << "\n" << diag_dump(tim.diag);
    }
  }
}

// Pulses of a 1 kHz train against the filter: lost when no run of N samples can fit in them,
// counted when N samples always fit; a clean square is counted whatever the filter.
TEST(EtrInput, TheFilterDropsPulsesShorterThanItsWindowAndKeepsWiderOnes) {
  struct Case {
    unsigned etf, ckd;
  } cases[] = {{0, 0}, {1, 0}, {3, 0}, {4, 0}, {9, 0}, {13, 0}, {15, 0}, {4, 1}, {15, 2}};
  const std::uint64_t gate_cycles = 84'000'000;  // 1 s
  for (const Case& c : cases) {
    EtrSampling smp = etr_sampling(c.etf, c.ckd);
    Picos ts = 1'000'000ULL * smp.ck_divider / 84;  // sample period in ps, rounded down
    Picos lost = (smp.n - 1) * ts, kept = smp.n * (ts + 1) + 2'000;
    struct Input {
      const char* what;
      Waveform wave;
      std::uint32_t want;
    };
    std::vector<Input> inputs = {
        {"pulses wider than N samples", pulses(hz(1000), kept), 1000},
        {"a clean square", Waveform::square(hz(1000)), 1000},
    };
    if (lost > 1'000) inputs.push_back({"pulses narrower than N - 1 samples", pulses(hz(1000), lost - 1'000), 0});
    for (const Input& in : inputs) {
      SignalGenerator input(in.wave);
      GatedCounter tim(input, T::etf(c.etf), c.ckd << T::CR1_CKD_Pos);
      EXPECT_EQ(tim.gate_count(840'000 + 5, gate_cycles), in.want)
          << in.what << " (" << width_ns(in.wave) << " ns), ETF " << c.etf << " CKD " << c.ckd << ": N = " << smp.n
          << ", sample period " << ts << " ps";
    }
  }
}

TEST(EtrInput, TheFilterDelaysACleanEdgeByItsLatency) {
  struct Case {
    unsigned etf;
  } cases[] = {{0}, {1}, {3}, {8}, {15}};
  for (const Case& c : cases) {
    EtrSampling smp = etr_sampling(c.etf, 0);
    ClockDomain ck(kTimClk);
    // The input rises between two samples; the first sample after it starts the run of N.
    Picos rise = ck.time_of(840'000 * 4) + 3'000;
    SignalGenerator input({{0, Waveform::constant(false)}, {rise, Waveform::constant(true)}});
    GatedCounter tim(input, T::etf(c.etf));
    tim.gate.set(true, ck.time_of(840'000));
    std::uint64_t first = (ck.cycles_at(rise - 1) / smp.ck_divider + 1) * smp.ck_divider;  // first sample >= rise
    Picos registered = ck.time_of(first + (smp.n - 1) * smp.ck_divider);
    EXPECT_EQ(tim.counter.read(T::CNT, 4, registered - 1), 0u) << "ETF " << c.etf << ": counted before the latency";
    EXPECT_EQ(tim.counter.read(T::CNT, 4, registered), 1u)
        << "ETF " << c.etf << ": not counted at the " << smp.n << "th sample";
  }
}
