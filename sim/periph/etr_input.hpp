#pragma once
// The external trigger input stage of a general-purpose timer (RM0090 18.3.3, external trigger
// input block), from the pin to the counter clock:
//
//   ETR pin -> polarity (SMCR.ETP) -> asynchronous prescaler (SMCR.ETPS) -> ETRP
//           -> sampler at fSAMPLING and filter of N samples (SMCR.ETF, CR1.CKD) -> ETRF -> counter
//
// - The prescaler is a plain counter of ETR edges that works without the timer clock: with /2,
//   /4 or /8 its output ETRP rises at every 2nd, 4th or 8th edge and stays high for half of them,
//   so a pulse of any width reaches the sampler as a phase of whole input periods.
// - ETRP is then sampled with fSAMPLING (CK_INT, or fDTS = CK_INT / 2^CKD divided by 2 to 32) and
//   filtered: ETRF moves to a new level once N consecutive samples agree on it (ETF = 0: no
//   filter, N = 1, samples at fDTS). Each rising transition of ETRF is one count, registered at
//   the sample that completes the run, so a clean edge is delayed by up to N sample periods and a
//   pulse shorter than N samples is lost. With ETPS = /1 a pulse shorter than a sample period is
//   counted only when a sample falls inside it.
// - The resynchronisation from ETRF to the counter is taken as immediate: its fixed delay of a few
//   CK_INT cycles moves every count alike and changes no count of a gate that lasts longer.
//
// Samples of a divided clock are taken at the CK_INT cycles that are multiples of the divider,
// counted from the timer clock's last change of frequency.
//
// Counting is closed-form wherever the input allows: while every ETRP phase spans more than N
// samples, each ETRP rise is registered exactly N - 1 samples after the first sample that sees it,
// so counts follow from the source's own edge arithmetic; while no phase can hold N samples the
// filter never moves; a source with a closed sampled form (a square wave, for the synchroniser
// and for the filter while its low phase holds more than N samples) uses that form; otherwise (a
// glitch against the filter, a signal near its window) samples are walked run by run
// (sim/core/edge_sampling.hpp): three periods of an exactly periodic input, every change of any
// other.
#include <cstdint>

#include "sim/core/edge_sampling.hpp"
#include "sim/core/signals.hpp"
#include "sim/core/time.hpp"

namespace gcsim {

// The settings of the stage, as SMCR and CR1 hold them.
struct EtrSettings {
  bool falling = false;    // ETP
  unsigned divider = 1;    // ETPS: 1, 2, 4 or 8
  unsigned filter = 0;     // ETF, 0..15
  unsigned dts_shift = 0;  // CKD: fDTS = CK_INT >> CKD
};

// fSAMPLING divider (from CK_INT) and N for an ETF value and fDTS divider.
struct EtrSampling {
  unsigned ck_divider;
  unsigned n;
};
EtrSampling etr_sampling(unsigned etf, unsigned dts_shift);

class EtrInput {
 public:
  // pin: the ETR input; ck: CK_INT; prescaler_at_anchor: the prescaler's count (0 .. divider-1)
  // at time `anchor`.
  EtrInput(const EdgeSource& pin, const ClockDomain& ck, const EtrSettings& s, Picos anchor,
           std::uint64_t prescaler_at_anchor);
  EtrInput(const EtrInput&) = delete;
  EtrInput& operator=(const EtrInput&) = delete;

  // Edges that reach the prescaler (after the polarity selector) in (t0, t1].
  std::uint64_t prescaler_edges(Picos t0, Picos t1) const;
  // Counts (rising transitions of ETRF) registered in (t0, t1].
  std::uint64_t counts(Picos t0, Picos t1) const;
  // Time of the k-th count (k >= 1) after t_a (exact), or a lower bound of it with `exact` false
  // (kNever when there is none).
  Picos time_of_count(Picos t_a, std::uint64_t k, bool& exact) const;

  const ClockDomain& sampler() const { return sampler_; }
  unsigned filter_length() const { return n_; }
  // Whether every ETRP phase from t0 on spans more than N samples (the closed form holds).
  bool wide(Picos t0, Picos t1) const;
  // Whether no ETRP phase can hold N samples: the filter never moves.
  bool blocked(Picos t0, Picos t1) const;
  const EdgeSource& etrp() const { return *etrp_; }

  // ETR after the polarity selector: with ETP = 1 the falling edges of the pin are counted.
  class Inverted : public EdgeSource {
   public:
    explicit Inverted(const EdgeSource& s) : s_(s) {}
    bool level(Picos t) const override { return !s_.level(t); }
    std::uint64_t rising_edges(Picos t0, Picos t1) const override;
    std::uint64_t sampled_rising_edges(Picos t0, Picos t1, const ClockDomain& c) const override {
      return filtered_rising_edges(*this, t0, t1, c, 1);
    }
    Picos time_of_rising_edge(Picos after, std::uint64_t k) const override;
    Picos next_change(Picos t) const override { return s_.next_change(t); }
    MilliHz max_frequency(Picos t0, Picos t1) const override { return s_.max_frequency(t0, t1); }
    Picos narrowest_phase(Picos t0, Picos t1) const override { return s_.narrowest_phase(t0, t1); }
    Picos widest_phase(Picos t0, Picos t1) const override { return s_.widest_phase(t0, t1); }
    Picos exact_period(Picos t0, Picos t1) const override { return s_.exact_period(t0, t1); }
    Picos held_every_period(Picos t0, Picos t1) const override { return s_.held_every_period(t0, t1); }

   private:
    const EdgeSource& s_;
  };

  // ETRP: the prescaler's output. It rises at the edges whose running count m (edges of the
  // source in (0, t]) satisfies (m + offset) mod divider = 0 and falls half-way.
  class Prescaled : public EdgeSource {
   public:
    Prescaled(const EdgeSource& s, unsigned divider, std::uint64_t offset) : s_(s), div_(divider), off_(offset) {}
    bool level(Picos t) const override { return state(t) < div_ / 2; }
    std::uint64_t rising_edges(Picos t0, Picos t1) const override;
    std::uint64_t sampled_rising_edges(Picos t0, Picos t1, const ClockDomain& c) const override {
      return filtered_rising_edges(*this, t0, t1, c, 1);
    }
    Picos time_of_rising_edge(Picos after, std::uint64_t k) const override;
    Picos next_change(Picos t) const override;
    MilliHz max_frequency(Picos t0, Picos t1) const override { return s_.max_frequency(t0, t1) / div_; }
    // Each phase is div/2 whole periods of the source, each at least two of its phases long.
    Picos narrowest_phase(Picos t0, Picos t1) const override {
      Picos n = s_.narrowest_phase(t0, t1);
      return n > kNever / div_ ? kNever : n * div_;
    }
    Picos widest_phase(Picos t0, Picos t1) const override {
      Picos w = s_.widest_phase(t0, t1);
      return w > kNever / div_ ? kNever : w * div_;
    }

   private:
    std::uint64_t state(Picos t) const { return (s_.rising_edges(0, t) + off_) % div_; }
    const EdgeSource& s_;
    unsigned div_;
    std::uint64_t off_;
  };

 private:
  const EdgeSource& pin_;
  Inverted inverted_;
  const EdgeSource* etr_;  // after the polarity selector
  Prescaled prescaled_;
  const EdgeSource* etrp_;  // after the prescaler
  unsigned n_;
  ClockDomain sampler_;
  Picos sample_period_;  // rounded up
};

}  // namespace gcsim
