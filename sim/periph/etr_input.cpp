#include "sim/periph/etr_input.hpp"

#include <algorithm>

namespace gcsim {

EtrSampling etr_sampling(unsigned etf, unsigned dts_shift) {
  // SMCR.ETF: 0 samples at fDTS without filter; 1-3 sample at CK_INT; 4-15 at fDTS / 2 ... / 32.
  static constexpr EtrSampling kTable[16] = {
      {1, 1}, {1, 2}, {1, 4},  {1, 8},  {2, 6},  {2, 8},  {4, 6},  {4, 8},
      {8, 6}, {8, 8}, {16, 5}, {16, 6}, {16, 8}, {32, 5}, {32, 6}, {32, 8},
  };
  EtrSampling s = kTable[etf & 15u];
  if (etf == 0 || etf >= 4) s.ck_divider <<= dts_shift;
  return s;
}

namespace {

ClockDomain divided(const ClockDomain& ck, unsigned d) {
  if (d == 1) return ck;
  // The first CK_INT cycle at or after the anchor that is a multiple of the divider.
  std::uint64_t c = (ck.anchor_cycles() + d - 1) / d * d;
  return ClockDomain(ck.frequency() / d, ck.time_of(c), c / d);
}

}  // namespace

EtrInput::EtrInput(const EdgeSource& pin, const ClockDomain& ck, const EtrSettings& s, Picos anchor,
                   std::uint64_t prescaler_at_anchor)
    : pin_(pin),
      inverted_(pin),
      etr_(s.falling ? static_cast<const EdgeSource*>(&inverted_) : &pin),
      prescaled_(*etr_, s.divider,
                 s.divider == 1
                     ? 0
                     : (prescaler_at_anchor + s.divider - etr_->rising_edges(0, anchor) % s.divider) % s.divider),
      etrp_(s.divider > 1 ? static_cast<const EdgeSource*>(&prescaled_) : etr_) {
  EtrSampling smp = etr_sampling(s.filter, s.dts_shift);
  n_ = smp.n;
  sampler_ = divided(ck, smp.ck_divider);
  sample_period_ = sampler_.running()
                       ? static_cast<Picos>((static_cast<u128>(kPsPerSecond) * 1000 + sampler_.frequency() - 1) /
                                            sampler_.frequency())
                       : kNever;
}

std::uint64_t EtrInput::prescaler_edges(Picos t0, Picos t1) const { return etr_->rising_edges(t0, t1); }

bool EtrInput::wide(Picos t0, Picos t1) const {
  if (sample_period_ == kNever) return false;
  Picos narrow = etrp_->narrowest_phase(t0, t1);
  return narrow > static_cast<Picos>(n_) * (sample_period_ + 1) + 1;
}

bool EtrInput::blocked(Picos t0, Picos t1) const {
  if (n_ == 1 || sample_period_ == kNever) return false;
  // A phase of L ps holds at most ceil(L / spacing) samples, and samples are at least the period
  // rounded down apart.
  Picos spacing = sample_period_ - 1;
  return etrp_->widest_phase(t0, t1) <= static_cast<Picos>(n_ - 1) * spacing;
}

std::uint64_t EtrInput::counts(Picos t0, Picos t1) const {
  if (t1 <= t0 || !sampler_.running()) return 0;
  if (blocked(t0, t1)) return 0;
  if (wide(t0, t1)) {
    // Each rise is registered at the (N-1)-th sample after the first one that sees it.
    std::uint64_t shift = n_ - 1;
    auto back = [&](std::uint64_t k) { return sampler_.time_of(k >= shift ? k - shift : 0); };
    return etrp_->rising_edges(back(sampler_.cycles_at(t0)), back(sampler_.cycles_at(t1)));
  }
  if (n_ == 1) return etrp_->sampled_rising_edges(t0, t1, sampler_);
  return etrp_->filtered_rises(t0, t1, sampler_, n_);
}

Picos EtrInput::time_of_count(Picos t_a, std::uint64_t k, bool& exact) const {
  exact = false;
  if (!sampler_.running()) return kNever;
  std::uint64_t shift = n_ - 1;
  if (blocked(t_a, kNever)) {
    exact = true;
    return kNever;
  }
  if (wide(t_a, kNever)) {
    exact = true;
    std::uint64_t ka = sampler_.cycles_at(t_a);
    Picos base = sampler_.time_of(ka >= shift ? ka - shift : 0);
    Picos r = etrp_->time_of_rising_edge(base, k);
    if (r == kNever) return kNever;
    return sampler_.time_of(first_sample_at_or_after(sampler_, r) + shift);
  }
  // Each count completes a run of N high samples that began with a rise of ETRP after the
  // sample before the run, so the k-th rise after that far back is a lower bound.
  Picos reach = static_cast<Picos>(n_ + 1) * (sample_period_ + 1);
  return etrp_->time_of_rising_edge(t_a > reach ? t_a - reach : 0, k);
}

std::uint64_t EtrInput::Inverted::rising_edges(Picos t0, Picos t1) const {
  if (t1 <= t0) return 0;
  // Over any interval, rising minus falling edges is the change of level.
  return s_.rising_edges(t0, t1) + (s_.level(t0) ? 1 : 0) - (s_.level(t1) ? 1 : 0);
}

Picos EtrInput::Inverted::time_of_rising_edge(Picos after, std::uint64_t k) const {
  if (k == 0) return after;
  // The k-th fall of the source: falls and rises alternate, so it is the change just before or
  // just after its k-th rise.
  if (s_.level(after)) {
    Picos from = k == 1 ? after : s_.time_of_rising_edge(after, k - 1);
    return from == kNever ? kNever : s_.next_change(from);
  }
  Picos r = s_.time_of_rising_edge(after, k);
  return r == kNever ? kNever : s_.next_change(r);
}

std::uint64_t EtrInput::Prescaled::rising_edges(Picos t0, Picos t1) const {
  if (t1 <= t0) return 0;
  std::uint64_t m0 = s_.rising_edges(0, t0) + off_;
  std::uint64_t m1 = m0 + s_.rising_edges(t0, t1);
  return m1 / div_ - m0 / div_;
}

Picos EtrInput::Prescaled::time_of_rising_edge(Picos after, std::uint64_t k) const {
  if (k == 0) return after;
  std::uint64_t c = state(after);
  std::uint64_t steps = div_ - c + (k - 1) * div_;  // to the next wrap to 0, then whole turns
  return s_.time_of_rising_edge(after, steps);
}

Picos EtrInput::Prescaled::next_change(Picos t) const {
  std::uint64_t c = state(t);
  std::uint64_t half = div_ / 2;
  std::uint64_t to_rise = div_ - c;
  std::uint64_t to_fall = c < half ? half - c : div_ - c + half;
  return s_.time_of_rising_edge(t, std::min(to_rise, to_fall));
}

}  // namespace gcsim
