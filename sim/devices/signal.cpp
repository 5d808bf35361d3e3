// Closed-form edge arithmetic of the signal generator.
//
// Inside a square segment starting at s, the wave's phase is tracked as the integer
//   Theta(t) = (t - s) * f * kTurn + phase * 1e15,
// with one period = M = kTurn * 1e15 units (f in mHz, t in ps: f/1e15 periods per ps). Rising edges
// sit where Theta is a multiple of M, falling edges where Theta = k*M + duty*1e15. Over 2^64 ps at
// 100 MHz Theta stays below 6.7e37, inside unsigned 128-bit range.
//
// Sampled counting: with f/fs = p/q in lowest terms, the phase seen at sample k, as a fraction of a
// period scaled by q*M, is the integer X_k = (X_0 + (k - k0) * p * M) mod (q*M). A low-to-high step
// between samples j and j+1 happens when X_j lies in a fixed set of at most two arcs; counting the
// j in an arc is a sum of floors of a linear function, evaluated by the Euclid-like floor_sum.
#include "sim/devices/signal.hpp"

#include "sim/core/edge_sampling.hpp"
#include "sim/core/text.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace gcsim {
namespace {

constexpr u128 kPsMilli = 1'000'000'000'000'000ULL;  // ps per second * mHz per Hz
constexpr u128 kM = static_cast<u128>(Waveform::kTurn) * kPsMilli;
constexpr u128 kU128Max = ~static_cast<u128>(0);

u128 fq(const Waveform& w) { return static_cast<u128>(w.frequency) * Waveform::kTurn; }
u128 phase_units(const Waveform& w) { return static_cast<u128>(w.phase) * kPsMilli; }
u128 duty_units(const Waveform& w) { return static_cast<u128>(w.duty) * kPsMilli; }

i128 floor_div(i128 a, i128 b) {  // b > 0
  i128 q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
i128 ceil_div(i128 a, i128 b) { return -floor_div(-a, b); }

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The jitter of the edges of one segment: edge n moves by sigma * (sum of twelve uniforms - 6),
// rounded to the nearest ps, so never by more than 6 sigma.
struct Jitter {
  std::uint64_t key;
  i128 sigma;
  Jitter(const Faults& f, Picos segment_start)
      : key(splitmix(f.seed ^ splitmix(segment_start))), sigma(static_cast<i128>(f.jitter_rms)) {}

  i128 of(std::int64_t n) const {
    if (sigma == 0) return 0;
    std::uint64_t k = key ^ static_cast<std::uint64_t>(n) * 0xD6E8FEB86659FD93ULL;
    std::uint64_t sum = 0;  // twelve 32-bit numbers: below 2^36
    for (unsigned i = 0; i < 12; ++i) sum += splitmix(k + i) >> 32;
    i128 centred = static_cast<i128>(sum) - (static_cast<i128>(6) << 32);
    return (centred * sigma + (static_cast<i128>(1) << 31)) >> 32;  // rounded, halves up
  }
};

// The edges of a square segment with faults, as whole picoseconds. Period k spans the phase
// [k*M, (k+1)*M); its pulse is [rise(k), fall(k)), its glitch [glitch(k), glitch(k) + width).
// Jitter stays below half of every phase, so only the neighbouring periods of a time matter.
struct FaultyTrain {
  const SignalSegment& seg;
  const Faults& f;
  Jitter jitter;
  i128 fqv, p, d, gp;

  explicit FaultyTrain(const SignalSegment& s)
      : seg(s),
        f(s.wave.faults),
        jitter(s.wave.faults, s.start),
        fqv(static_cast<i128>(fq(s.wave))),
        p(static_cast<i128>(phase_units(s.wave))),
        d(static_cast<i128>(duty_units(s.wave))),
        gp(static_cast<i128>(s.wave.faults.glitch_phase) * static_cast<i128>(kPsMilli)) {}

  i128 at(i128 theta_value) const { return static_cast<i128>(seg.start) + ceil_div(theta_value - p, fqv); }
  i128 rise(i128 k) const { return at(k * static_cast<i128>(kM)) + jitter.of(static_cast<std::int64_t>(2 * k)); }
  i128 fall(i128 k) const { return at(k * static_cast<i128>(kM) + d) + jitter.of(static_cast<std::int64_t>(2 * k + 1)); }
  bool has_glitch(i128 k) const {
    i128 e = static_cast<i128>(f.glitch_every);
    return f.glitch_width != 0 && ((k % e) + e) % e == 0;
  }
  i128 glitch(i128 k) const { return at(k * static_cast<i128>(kM) + gp); }
  i128 period_of(Picos t) const { return floor_div(static_cast<i128>(t - seg.start) * fqv + p, static_cast<i128>(kM)); }

  bool level(Picos t) const {
    i128 k = period_of(t), tt = t;
    for (i128 j = k - 1; j <= k + 1; ++j) {
      if (rise(j) <= tt && tt < fall(j)) return true;
      if (has_glitch(j) && glitch(j) <= tt && tt < glitch(j) + static_cast<i128>(f.glitch_width)) return true;
    }
    return false;
  }
  // Rising edges at or before t, counted from a fixed origin (only differences matter).
  i128 rises_upto(Picos t) const {
    i128 k = period_of(t), tt = t;
    i128 n = k + 1 - (rise(k) > tt ? 1 : 0) + (rise(k + 1) <= tt ? 1 : 0);
    if (f.glitch_width != 0) {
      i128 last = floor_div(static_cast<i128>(t - seg.start) * fqv + p - gp, static_cast<i128>(kM));
      n += floor_div(last, static_cast<i128>(f.glitch_every));
    }
    return n;
  }
  // Rising edges in (a, b] (both inside the segment).
  std::uint64_t rises(Picos a, Picos b) const {
    return b <= a ? 0 : static_cast<std::uint64_t>(rises_upto(b) - rises_upto(a));
  }
  Picos next_change(Picos t) const {
    i128 k = period_of(t), tt = t, best = -1;
    auto take = [&](i128 c) {
      if (c > tt && (best < 0 || c < best)) best = c;
    };
    for (i128 j = k - 1; j <= k + 2; ++j) {
      take(rise(j));
      take(fall(j));
      if (has_glitch(j)) {
        take(glitch(j));
        take(glitch(j) + static_cast<i128>(f.glitch_width));
      }
    }
    return best < 0 || best >= static_cast<i128>(kNever) ? kNever : static_cast<Picos>(best);
  }
  // Time of the k-th rising edge after `after` (k >= 1), at or before `limit`; kNever if none.
  Picos kth_rise(Picos after, std::uint64_t k, Picos limit) const {
    i128 base = rises_upto(after);
    auto enough = [&](Picos t) { return rises_upto(t) - base >= static_cast<i128>(k); };
    Picos lo = after, span = 1, hi = after;
    do {
      if (hi >= limit) return kNever;
      lo = hi;
      hi = limit - hi > span ? hi + span : limit;
      span *= 2;
    } while (!enough(hi));
    while (hi - lo > 1) {
      Picos mid = lo + (hi - lo) / 2;
      if (enough(mid))
        hi = mid;
      else
        lo = mid;
    }
    return hi;
  }
};

bool faulty(const SignalSegment& s) { return s.wave.kind == Waveform::Kind::Square && s.wave.faults.any(); }

// ceil(x / d) for x stepped by a constant, without a division per step: x = a * d - b with
// 0 <= b < d, so the ceiling is a. For the times of a segment's edges and of a clock's samples.
struct CeilStep {
  i128 a = 0;
  std::uint64_t b = 0;
  std::uint64_t d = 1;
  i128 q = 0;  // the step is q * d + r
  std::uint64_t r = 0;

  CeilStep() = default;
  CeilStep(i128 x, std::uint64_t divisor, u128 step) : d(divisor) {
    q = static_cast<i128>(step / d);
    r = static_cast<std::uint64_t>(step % d);
    reset(x);
  }
  void reset(i128 x) {
    a = ceil_div(x, static_cast<i128>(d));
    b = static_cast<std::uint64_t>(a * static_cast<i128>(d) - x);
  }
  void step() {
    if (r > b) {
      a += q + 1;
      b = d - (r - b);
    } else {
      a += q;
      b -= r;
    }
  }
};

// The first sample of a clock at or after a time, without a 128-bit division: a floating-point
// estimate of the quotient, made exact by one multiplication.
struct SampleIndex {
  Picos t0;
  std::uint64_t c0;
  std::uint64_t fs;
  double ratio;  // sample periods per ps

  explicit SampleIndex(const ClockDomain& c)
      : t0(c.anchor_time()), c0(c.anchor_cycles()), fs(c.frequency()), ratio(static_cast<double>(fs) / 1e15) {}

  // floor(dt * fs / 1e15), and the remainder.
  std::uint64_t quotient(std::uint64_t dt, std::uint64_t& rem) const {
    constexpr i128 kUnit = static_cast<i128>(kPsMilli);
    auto est = static_cast<std::uint64_t>(static_cast<double>(dt) * ratio);
    i128 r = static_cast<i128>(static_cast<u128>(dt) * fs) - static_cast<i128>(est) * kUnit;
    for (; r < 0; r += kUnit) --est;
    for (; r >= kUnit; r -= kUnit) ++est;
    rem = static_cast<std::uint64_t>(r);
    return est;
  }
  // As first_sample_at_or_after().
  std::uint64_t first_at(i128 t) const {
    if (t <= static_cast<i128>(t0)) return c0;
    std::uint64_t rem = 0;
    return c0 + quotient(static_cast<std::uint64_t>(t - 1 - static_cast<i128>(t0)), rem) + 1;
  }
};

// The samples one clock takes of one segment with faults, read off the segment's edges in one
// pass: each edge is reached once, in order, its nominal time stepped without a division and its
// first sample found by a multiplication; its jitter is drawn only when a sample lies within
// 6 sigma of its nominal time (elsewhere every time in that window has the same first sample at
// or after it, so the samples see the same levels).
//
// Sample m sees the level of the last edge at or before its time; the first sample at or after
// an edge is the edge's sample A, so the level the samples see changes only at the A of some
// edge, to the kind of the last edge with that A.
class TrainSamples {
 public:
  // From sample k, whose time lies in the segment; samples from k_end on lie in the next one.
  TrainSamples(const SignalSegment& s, const ClockDomain& c, std::uint64_t k, std::uint64_t k_end)
      : train_(s),
        index_(c),
        k_end_(k_end),
        reach_(6 * static_cast<i128>(s.wave.faults.jitter_rms)),
        span_(static_cast<u128>(2 * reach_) * c.frequency()) {
    const u64 fq = static_cast<u64>(train_.fqv);
    const Picos tk = c.time_of(k);
    level_ = train_.level(tk);
    // Edges of the periods before the one of tk - 1 all lie before tk.
    j_ = train_.period_of(tk) - 1;
    const i128 x = j_ * static_cast<i128>(kM) - train_.p;
    rise_ = CeilStep(x, fq, kM);
    fall_ = CeilStep(x + train_.d, fq, kM);
    if (s.wave.faults.glitch_width != 0) glitch_ = CeilStep(x + train_.gp, fq, kM);
    const i128 every = static_cast<i128>(s.wave.faults.glitch_every);
    glitch_count_ = static_cast<std::uint64_t>(((j_ % every) + every) % every);
    // The edges at or before tk, whose samples are k or earlier, are behind.
    do load(); while (pend_a_ <= k);
  }

  bool level() const { return level_; }

  // As SampleRuns::next; a return of k_end says the samples reached the next segment.
  std::uint64_t next(std::uint64_t limit, bool& level) {
    while (true) {
      const std::uint64_t a = pend_a_;
      if (a >= k_end_) return k_end_;
      if (a > limit) return a;
      bool high = pend_high_;
      load();
      while (pend_a_ == a) {
        high = pend_high_;
        load();
      }
      if (high != level_) {
        level_ = high;
        level = high;
        return a;
      }
    }
  }

  // Rising transitions the samples see up to sample `last`, from the current one; gives up as a
  // walk does (edge_sampling.hpp).
  std::uint64_t rises(std::uint64_t last) {
    std::uint64_t count = 0;
    if (walk_given_up()) return count;
    unsigned steps = 0;
    while (pend_a_ <= last) {
      if (++steps == kWalkStopSteps) {
        steps = 0;
        if (walk_must_stop()) break;
      }
      const std::uint64_t a = pend_a_;
      bool high = pend_high_;
      load();
      while (pend_a_ == a) {
        high = pend_high_;
        load();
      }
      count += high && !level_;
      level_ = high;
    }
    return count;
  }

 private:
  using u64 = std::uint64_t;

  // The next edge in order, with its first sample, into pend_.
  void load() {
    const i128 start = static_cast<i128>(train_.seg.start);
    i128 nominal = 0;
    bool jittered = false;
    std::int64_t n = 0;
    switch (phase_) {
      case 0:
        nominal = start + rise_.a;
        jittered = true;
        n = static_cast<std::int64_t>(2 * j_);
        pend_high_ = true;
        phase_ = 1;
        break;
      case 1:
        nominal = start + fall_.a;
        jittered = true;
        n = static_cast<std::int64_t>(2 * j_ + 1);
        pend_high_ = false;
        phase_ = glitch_count_ == 0 && train_.f.glitch_width != 0 ? 2 : 4;
        break;
      case 2:
        nominal = start + glitch_.a;
        pend_high_ = true;
        phase_ = 3;
        break;
      default:
        nominal = start + glitch_.a + static_cast<i128>(train_.f.glitch_width);
        pend_high_ = false;
        phase_ = 4;
        break;
    }
    if (phase_ == 4) next_period();
    pend_a_ = jittered && reach_ != 0 ? first_of_jittered(nominal, n) : index_.first_at(nominal);
  }

  // The first sample at or after edge n, nominally at `nominal`: the first sample at or after
  // nominal - 6 sigma when no sample lies within 6 sigma, without drawing the jitter.
  u64 first_of_jittered(i128 nominal, std::int64_t n) const {
    const i128 lo = nominal - reach_ - 1 - static_cast<i128>(index_.t0);
    if (lo >= 0 && span_ < kPsMilli) {
      u64 rem = 0;
      const u64 q = index_.quotient(static_cast<u64>(lo), rem);
      const u64 first = index_.c0 + q + 1;  // the first sample at or after nominal - 6 sigma
      if (rem + span_ < kPsMilli) return first;
      // It is the one sample within 6 sigma, at or after the edge, moved by J, when
      // (J + 6 sigma) * fs < 1e15 - rem; otherwise the next one is.
      const i128 moved = reach_ + train_.jitter.of(n);
      return static_cast<u128>(moved) * index_.fs < kPsMilli - rem ? first : first + 1;
    }
    return index_.first_at(nominal + train_.jitter.of(n));
  }

  void next_period() {
    ++j_;
    rise_.step();
    fall_.step();
    if (train_.f.glitch_width != 0) glitch_.step();
    if (++glitch_count_ == train_.f.glitch_every) glitch_count_ = 0;
    phase_ = 0;
  }

  FaultyTrain train_;
  SampleIndex index_;
  u64 k_end_;
  i128 reach_;  // 6 sigma: the farthest an edge moves
  u128 span_;   // 12 sigma in units of 1e-15 sample periods
  bool level_ = false;
  i128 j_ = 0;          // the period of the next edge
  unsigned phase_ = 0;  // its edge in the period: rise, fall, glitch start, glitch end
  std::uint64_t glitch_count_ = 0;
  CeilStep rise_, fall_, glitch_;
  u64 pend_a_ = 0;
  bool pend_high_ = false;
};

// A jittered segment whose nominal edges and the clock's samples come back together: after
// `block` samples, a whole number of periods and of sample periods later, the same nominal edges
// lie within 6 sigma of the same samples. Every other sample sees the wave without its jitter (no
// edge can move past it), so a block counts the rises of the nominal wave, corrected at the few
// samples that one edge's jitter decides; only the jitter of those edges is drawn. Such a sample
// sees the edge's level when the edge comes at or before it, and the level before the edge when
// it comes after (edges lie more than 12 sigma apart).
class RepeatingSamples {
 public:
  static constexpr std::uint64_t kMaxBlock = 4096;

  // The repeat in samples of a jittered segment under a clock (and its periods), or 0 when it is
  // longer than kMaxBlock or a sample period is shorter than 12 sigma.
  static std::uint64_t block_of(const SignalSegment& s, const ClockDomain& c, std::uint64_t& periods) {
    const Faults& f = s.wave.faults;
    if (f.jitter_rms == 0 || static_cast<u128>(12 * f.jitter_rms) * c.frequency() >= kPsMilli) return 0;
    auto gcd = [](u128 a, u128 b) {
      while (b != 0) a = std::exchange(b, a % b);
      return a;
    };
    const u128 gw = gcd(s.wave.frequency, kPsMilli), gs = gcd(c.frequency(), kPsMilli);
    const u128 wave_ps = kPsMilli / gw * f.glitch_every, wave_periods = s.wave.frequency / gw * f.glitch_every;
    const u128 sample_ps = kPsMilli / gs, sample_count = c.frequency() / gs;
    const u128 per_sample_block = wave_ps / gcd(wave_ps, sample_ps);  // sample repeats per block
    if (per_sample_block > kMaxBlock || per_sample_block * sample_count > kMaxBlock) return 0;
    const u128 length = per_sample_block * sample_ps;
    periods = static_cast<std::uint64_t>(length / wave_ps * wave_periods);
    return static_cast<std::uint64_t>(per_sample_block * sample_count);
  }

  // Blocks from sample ka on, whose edges (and a block's either side) lie in the segment.
  RepeatingSamples(const SignalSegment& s, const ClockDomain& c, std::uint64_t ka, std::uint64_t block,
                   std::uint64_t periods)
      : nominal_(s), train_(s), ka_(ka), block_(block), periods_(periods), fs_(c.frequency()),
        reach_(6 * static_cast<i128>(s.wave.faults.jitter_rms)) {
    nominal_.wave.faults.jitter_rms = 0;
    const FaultyTrain plain(nominal_);
    std::vector<bool> nom(block);
    for (std::uint64_t u = 0; u < block; ++u) nom[u] = plain.level(c.time_of(ka + u));
    for (std::uint64_t u = 0; u < block; ++u) count_ += !nom[u] && nom[(u + 1) % block];
    auto nom_at = [&](std::int64_t off) {
      const auto b = static_cast<std::int64_t>(block);
      return static_cast<bool>(nom[static_cast<std::size_t>(((off % b) + b) % b)]);
    };
    // The jittered edges of one block of periods, each with the one sample within 6 sigma of it.
    const SampleIndex index(c);
    const u128 span = static_cast<u128>(2 * reach_) * fs_;
    jb_ = train_.period_of(c.time_of(ka));
    const u64 fq = static_cast<u64>(train_.fqv);
    const i128 x = jb_ * static_cast<i128>(kM) - train_.p;
    CeilStep rise(x, fq, kM), fall(x + train_.d, fq, kM);
    for (std::uint64_t j = 0; j < periods; ++j, rise.step(), fall.step()) {
      for (bool high : {true, false}) {
        const i128 nominal = static_cast<i128>(s.start) + (high ? rise.a : fall.a);
        const i128 lo = nominal - reach_ - 1 - static_cast<i128>(index.t0);
        u64 rem = 0;
        const u64 q = index.quotient(static_cast<u64>(lo), rem);
        if (rem + span < kPsMilli) continue;
        Near e;
        e.off = static_cast<std::int64_t>(index.c0 + q + 1 - ka);
        e.n = static_cast<std::int64_t>(2 * j + (high ? 0 : 1));
        e.high = high;
        e.room = kPsMilli - rem;
        e.at = nom_at(e.off);
        e.before = nom_at(e.off - 1);
        e.after = nom_at(e.off + 1);
        near_.push_back(e);
      }
    }
  }

  // Rising steps of samples ka .. ka + blocks * block; gives up as a walk does.
  std::uint64_t rises(std::uint64_t blocks) {
    if (walk_given_up()) return 0;
    const auto b = static_cast<std::int64_t>(block_);
    const std::int64_t end = static_cast<std::int64_t>(blocks) * b;  // the last sample's offset
    std::int64_t corr = 0;
    // The last sample a jitter decided: its offset, levels and the step to the next sample.
    std::int64_t prev = -2;
    bool prev_seen = false;
    const Near* prev_e = nullptr;
    auto close_prev = [&](std::int64_t next_off) {  // the step from prev to prev + 1
      if (prev_e == nullptr || prev + 1 == next_off || prev + 1 > end) return;
      corr += (!prev_seen && prev_e->after) - (!prev_e->at && prev_e->after);
    };
    for (std::int64_t blk = -1; blk <= static_cast<std::int64_t>(blocks); ++blk) {
      // A block is many steps of a walk: the stop flag is looked at every few.
      if ((blk & 7) == 7 && walk_must_stop()) {
        blocks = blk > 0 ? static_cast<std::uint64_t>(blk) : 0;  // the whole blocks behind
        break;
      }
      const std::int64_t base = blk * b, n_base = 2 * static_cast<std::int64_t>(jb_) + blk * 2 * static_cast<std::int64_t>(periods_);
      for (const Near& e : near_) {
        const std::int64_t off = e.off + base;
        if (off < 0 || off > end) continue;
        const i128 moved = reach_ + train_.jitter.of(n_base + e.n);
        const bool seen = static_cast<u128>(moved) * fs_ < e.room ? e.high : !e.high;
        close_prev(off);
        if (off >= 1) {
          const bool left = off - 1 == prev ? prev_seen : e.before;
          corr += (!left && seen) - (!e.before && e.at);
        }
        prev = off;
        prev_seen = seen;
        prev_e = &e;
      }
    }
    close_prev(end + 2);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(blocks * count_) + corr);
  }

 private:
  using u64 = std::uint64_t;
  struct Near {
    std::int64_t off;  // the sample, from ka
    std::int64_t n;    // the edge, from the block's first
    bool high;         // a rise
    u128 room;         // the edge comes at or before the sample when (J + 6 sigma) * fs < room
    bool at, before, after;  // the nominal levels of the sample and its neighbours
  };
  SignalSegment nominal_;
  FaultyTrain train_;
  u64 ka_, block_, periods_, fs_;
  i128 reach_;
  i128 jb_ = 0;
  u64 count_ = 0;
  std::vector<Near> near_;
};

u128 theta(const SignalSegment& s, Picos t) {
  return static_cast<u128>(t - s.start) * fq(s.wave) + phase_units(s.wave);
}

bool square_level(const SignalSegment& s, Picos t) {
  if (faulty(s)) return FaultyTrain(s).level(t);
  return theta(s, t) % kM < duty_units(s.wave);
}

bool level_in(const SignalSegment& s, Picos t) {
  return s.wave.kind == Waveform::Kind::Constant ? s.wave.level : square_level(s, t);
}

// The level an instant before t (t > start): a rise exactly at t leaves it low, a fall exactly at
// t leaves it high.
bool level_before(const SignalSegment& s, Picos t) {
  if (s.wave.kind == Waveform::Kind::Constant) return s.wave.level;
  if (faulty(s)) return FaultyTrain(s).level(t - 1);  // edges sit at whole picoseconds
  u128 r = theta(s, t) % kM;
  return r != 0 && r <= duty_units(s.wave);
}

// The first picosecond at which the segment's phase reaches `th` (> Theta(start)).
Picos time_at_theta(const SignalSegment& s, u128 th) {
  u128 d = th - phase_units(s.wave);
  u128 f = fq(s.wave);
  u128 dt = (d + f - 1) / f;
  u128 t = dt + s.start;
  return t >= kNever ? kNever : static_cast<Picos>(t);
}

// Rising edges of a square segment at exact instants in (a, b], or (a, b) when !inclusive.
std::uint64_t rises_between(const SignalSegment& s, Picos a, Picos b, bool inclusive) {
  if (b <= a) return 0;
  if (faulty(s)) return FaultyTrain(s).rises(a, inclusive ? b : b - 1);
  u128 hi = theta(s, b) - (inclusive ? 0 : 1);
  return static_cast<std::uint64_t>(hi / kM - theta(s, a) / kM);
}

Picos next_square_change(const SignalSegment& s, Picos t) {
  if (faulty(s)) return FaultyTrain(s).next_change(t);
  u128 th = theta(s, t);
  u128 rise = (th / kM + 1) * kM;
  // Falls are the rises of the phase shifted by one low phase.
  u128 shift = kM - duty_units(s.wave);
  u128 fall = ((th + shift) / kM + 1) * kM - shift;
  return std::min(time_at_theta(s, rise), time_at_theta(s, fall));
}

u128 floor_sum(u128 n, u128 m, u128 a, u128 b) {
  // sum_{i=0}^{n-1} floor((a*i + b) / m)
  u128 ans = 0;
  while (true) {
    if (a >= m) {
      ans += n * (n - 1) / 2 * (a / m);
      a %= m;
    }
    if (b >= m) {
      ans += n * (b / m);
      b %= m;
    }
    u128 y_max = a * n + b;
    if (y_max < m) break;
    n = y_max / m;
    b = y_max % m;
    std::swap(m, a);
  }
  return ans;
}

// The phase lattice of one square segment as seen by one sampler.
struct SampleLattice {
  const SignalSegment& seg;
  const ClockDomain& clk;
  u128 p, q;  // f / fs in lowest terms, p reduced mod q
  u128 qm;    // q * M: one period in X units
  u128 dd;    // duty in X units

  SampleLattice(const SignalSegment& s, const ClockDomain& c) : seg(s), clk(c) {
    std::uint64_t g = std::gcd(s.wave.frequency, c.frequency());
    q = c.frequency() / g;
    p = (s.wave.frequency / g) % q;
    qm = q * kM;
    dd = static_cast<u128>(s.wave.duty) * q * kPsMilli;
  }

  // Phase at the exact instant of sample k (k >= the clock's anchor cycle), scaled by q*M.
  u128 x(std::uint64_t k) const {
    u128 ta = static_cast<u128>(clk.anchor_time()) * seg.wave.frequency % kPsMilli;
    u128 ts = static_cast<u128>(seg.start) * seg.wave.frequency % kPsMilli;
    u128 r1 = (ta + kPsMilli - ts) % kPsMilli;  // ((t_anchor - start) * f) mod 1e15
    u128 t1 = q * Waveform::kTurn * r1;
    u128 t2 = (static_cast<u128>(k - clk.anchor_cycles()) * p % q) * kM;
    u128 t3 = static_cast<u128>(seg.wave.phase) * q * kPsMilli;
    return (t1 + t2 + t3) % qm;
  }

  bool high(std::uint64_t k) const { return x(k) < dd; }

  // Number of j in [j0, j0 + n) with u <= X_j < v (0 <= u <= v <= q*M).
  u128 count_in(std::uint64_t j0, std::uint64_t n, u128 u, u128 v) const {
    if (u >= v || n == 0) return 0;
    u128 x0 = x(j0);
    u128 bi = x0 / kM, bf = x0 % kM;
    auto lattice_ceil = [&](u128 bound) -> u128 {  // ceil((bound - bf) / M), never below 0
      if (bound <= bf) return 0;
      return (bound - bf + kM - 1) / kM;
    };
    u128 mlo = lattice_ceil(u), mhi = lattice_ceil(v);
    // [y mod q >= m] = floor((y - m + q) / q) - floor(y / q) for 0 <= m <= q.
    return floor_sum(n, q, p, bi + q - mlo) - floor_sum(n, q, p, bi + q - mhi);
  }

  // Low-to-high steps between samples j and j+1 for j in [j0, j0 + n).
  std::uint64_t rises(std::uint64_t j0, std::uint64_t n) const { return rises_into(j0, n, dd); }

  // Steps j -> j+1 for j in [j0, j0 + n) with X_j low and X_{j+1} < head (head <= dd): the next
  // sample lands in the first `head` of the high phase.
  std::uint64_t rises_into(std::uint64_t j0, std::uint64_t n, u128 head) const {
    // X_j low (X_j >= dd) and X_{j+1} = X_j + p*M (mod qm) < head.
    u128 a = (qm - p * kM) % qm;  // the arc [a, a + head) of X_j that steps into it
    u128 total = 0;
    auto add = [&](u128 u, u128 v) { total += count_in(j0, n, std::max(u, dd), v); };
    if (a + head <= qm) {
      add(a, a + head);
    } else {
      add(a, qm);
      add(0, a + head - qm);
    }
    return static_cast<std::uint64_t>(total);
  }
};

// First sample index whose exact instant is at or after t.
std::uint64_t first_sample_at(const ClockDomain& c, Picos t) {
  if (t <= c.anchor_time()) return c.anchor_cycles();
  u128 num = static_cast<u128>(t - c.anchor_time()) * c.frequency();
  return c.anchor_cycles() + static_cast<std::uint64_t>((num + kPsMilli - 1) / kPsMilli);
}

std::string format_fraction(std::uint64_t units) {
  // Fractions of a period as a short decimal (exact to 1e-9 for the five-decimal inputs).
  std::string s = std::to_string(units * 1'000'000'000ULL / Waveform::kTurn);
  while (s.size() < 10) s.insert(s.begin(), '0');
  s.insert(s.end() - 9, '.');
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// A phase as people write it: degrees of one period, 0 to 360, exact ("40°", "22.5°").
std::string format_degrees(std::uint64_t units) {
  constexpr std::uint64_t kPerDegree = Waveform::kTurn / 360;
  return std::to_string(units / kPerDegree) + decimals_text(units % kPerDegree, kPerDegree) + "\u00B0";
}

std::string describe_wave(const Waveform& w) {
  if (w.kind == Waveform::Kind::Constant) return w.level ? "constant high" : "constant low";
  std::string d = "square " + format_frequency(w.frequency) + ", duty " + format_fraction(w.duty);
  if (w.phase != 0) d += ", phase " + format_degrees(w.phase);
  const Faults& f = w.faults;
  if (f.jitter_rms != 0)
    d += ", jitter " + format_duration(f.jitter_rms) + " RMS (seed " + std::to_string(f.seed) + ")";
  if (f.glitch_width != 0) {
    d += ", glitch " + format_duration(f.glitch_width) + " at " + format_degrees(f.glitch_phase);
    if (f.glitch_every > 1) d += " every " + std::to_string(f.glitch_every) + " periods";
  }
  return d;
}

}  // namespace

std::string format_frequency(MilliHz f) { return std::to_string(f / 1000) + decimals_text(f % 1000, 1000) + " Hz"; }

std::string format_seconds(Picos t) {
  return std::to_string(t / kPsPerSecond) + decimals_text(t % kPsPerSecond, kPsPerSecond) + " s";
}

std::string format_duration(Picos t) {
  static constexpr struct {
    Picos ps;
    const char* unit;
  } kUnits[] = {{kPsPerSecond, "s"}, {kPsPerMs, "ms"}, {kPsPerUs, "us"}, {1000, "ns"}, {1, "ps"}};
  for (const auto& u : kUnits) {
    if (t < u.ps && u.ps != 1) continue;
    return std::to_string(t / u.ps) + decimals_text(t % u.ps, u.ps) + " " + u.unit;
  }
  return "0 s";
}

Waveform Waveform::constant(bool level) {
  Waveform w;
  w.kind = Kind::Constant;
  w.level = level;
  return w;
}

Waveform Waveform::square(MilliHz f, std::uint64_t duty, std::uint64_t phase) {
  if (f > kMaxFrequency) throw std::invalid_argument("square wave of " + format_frequency(f) + " is above 100 MHz");
  if (duty == 0 || duty >= kTurn) throw std::invalid_argument("duty cycle must lie strictly between 0 and 1");
  phase %= kTurn;
  if (f == 0) return constant(false);  // a generator at 0 Hz has its output off
  Waveform w;
  w.kind = Kind::Square;
  w.frequency = f;
  w.duty = duty;
  w.phase = phase;
  return w;
}

Waveform Waveform::with(const Faults& f) const {
  if (kind != Kind::Square) throw std::invalid_argument("faults need a square wave");
  if (f.glitch_every == 0) throw std::invalid_argument("a glitch every 0th period");
  Waveform w = *this;
  w.faults = f;
  if (!f.any()) return w;
  if (f.glitch_width != 0 && (f.glitch_phase <= duty || f.glitch_phase >= kTurn))
    throw std::invalid_argument("the glitch at " + format_degrees(f.glitch_phase) + " is not in the low phase (" +
                                format_degrees(duty) + " to 360\u00B0)");
  if (w.narrowest_phase() < 1)
    throw std::invalid_argument(f.glitch_width != 0
                                    ? "the glitch does not fit in the low phase, clear of the edges around it"
                                    : "a jitter of 6 sigma = " + format_duration(6 * f.jitter_rms) +
                                          " would reorder edges: it must stay inside every phase");
  return w;
}

SignalGenerator::SignalGenerator(Waveform w) : segs_{SignalSegment{0, w}} {}

SignalGenerator::SignalGenerator(std::vector<SignalSegment> schedule) : segs_(std::move(schedule)) {
  if (segs_.empty()) segs_.push_back(SignalSegment{0, Waveform::constant(false)});
  for (std::size_t i = 1; i < segs_.size(); ++i) {
    if (segs_[i].start <= segs_[i - 1].start)
      throw std::invalid_argument("signal schedule: segment at " + format_seconds(segs_[i].start) +
                                  " does not come after " + format_seconds(segs_[i - 1].start));
  }
  if (segs_.front().start != 0) segs_.insert(segs_.begin(), SignalSegment{0, Waveform::constant(false)});
}

std::string SignalGenerator::describe() const {
  if (segs_.size() == 1) return describe_wave(segs_[0].wave);
  std::string out;
  for (const auto& s : segs_) {
    if (!out.empty()) out += "; ";
    out += format_seconds(s.start) + ": " + describe_wave(s.wave);
  }
  return out;
}

std::size_t SignalGenerator::segment_at(Picos t) const {
  auto it =
      std::upper_bound(segs_.begin(), segs_.end(), t, [](Picos v, const SignalSegment& s) { return v < s.start; });
  return static_cast<std::size_t>(it - segs_.begin()) - 1;  // segs_[0].start == 0 <= t
}

bool SignalGenerator::rises_at_boundary(std::size_t i) const {
  Picos e = segs_[i + 1].start;
  return !level_before(segs_[i], e) && level_in(segs_[i + 1], e);
}

bool SignalGenerator::level(Picos t) const { return level_in(segs_[segment_at(t)], t); }

std::uint64_t SignalGenerator::rising_edges(Picos t0, Picos t1) const {
  if (t1 <= t0) return 0;
  std::uint64_t n = 0;
  for (std::size_t i = segment_at(t0); i < segs_.size(); ++i) {
    const SignalSegment& s = segs_[i];
    Picos lo = std::max(t0, s.start);
    Picos e = segment_end(i);
    bool square = s.wave.kind == Waveform::Kind::Square;
    if (e > t1) {
      if (square) n += rises_between(s, lo, t1, true);
      break;
    }
    if (square) n += rises_between(s, lo, e, false);
    n += rises_at_boundary(i);
  }
  return n;
}

Picos SignalGenerator::time_of_rising_edge(Picos after, std::uint64_t k) const {
  if (k == 0) return after;
  for (std::size_t i = segment_at(after); i < segs_.size(); ++i) {
    const SignalSegment& s = segs_[i];
    Picos lo = std::max(after, s.start);
    Picos e = segment_end(i);
    if (s.wave.kind == Waveform::Kind::Square) {
      bool last = e == kNever;
      std::uint64_t avail = last ? ~std::uint64_t{0} : rises_between(s, lo, e, false);
      if (k <= avail) {
        if (faulty(s)) return FaultyTrain(s).kth_rise(lo, k, last ? kNever - 1 : e - 1);
        u128 kk = theta(s, lo) / kM + k;
        u128 limit = (static_cast<u128>(kNever) * fq(s.wave) + phase_units(s.wave)) / kM + 1;
        if (kk > limit) return kNever;
        return time_at_theta(s, kk * kM);
      }
      k -= avail;
    }
    if (e == kNever) break;
    if (rises_at_boundary(i) && --k == 0) return e;
  }
  return kNever;
}

Picos SignalGenerator::next_change(Picos t) const {
  if (t == kNever) return kNever;
  for (std::size_t i = segment_at(t); i < segs_.size(); ++i) {
    const SignalSegment& s = segs_[i];
    Picos from = std::max(t, s.start);
    Picos e = segment_end(i);
    if (s.wave.kind == Waveform::Kind::Square) {
      Picos c = next_square_change(s, from);
      if (c < e) return c;
    }
    if (e == kNever) return kNever;
    if (level_in(segs_[i + 1], e) != level_in(s, e - 1)) return e;
  }
  return kNever;
}

MilliHz SignalGenerator::max_frequency(Picos t0, Picos t1) const {
  MilliHz m = 0;
  for (std::size_t i = segment_at(t0); i < segs_.size() && segs_[i].start <= t1; ++i) {
    const Waveform& w = segs_[i].wave;
    if (w.kind != Waveform::Kind::Square) continue;
    MilliHz f = w.frequency;
    if (w.faults.glitch_width != 0) f += w.frequency / w.faults.glitch_every;  // one more rise per glitch
    m = std::max(m, f);
  }
  return m;
}

Picos SignalGenerator::narrowest_phase(Picos t0, Picos t1) const {
  std::size_t i = segment_at(t0);
  if (i + 1 < segs_.size() && segs_[i + 1].start <= t1) return 0;
  return segs_[i].wave.narrowest_phase();
}

Picos SignalGenerator::widest_phase(Picos t0, Picos t1) const {
  std::size_t i = segment_at(t0);
  if (i + 1 < segs_.size() && segs_[i + 1].start <= t1) return kNever;
  const Waveform& w = segs_[i].wave;
  if (w.kind == Waveform::Kind::Constant) return kNever;
  u128 ps = static_cast<u128>(std::max(w.duty, Waveform::kTurn - w.duty)) * kPsMilli / fq(w);
  return static_cast<Picos>(ps + 2 + 12 * static_cast<u128>(w.faults.jitter_rms));
}

Picos SignalGenerator::exact_period(Picos t0, Picos t1) const {
  std::size_t i = segment_at(t0);
  if (i + 1 < segs_.size() && segs_[i + 1].start <= t1) return 0;
  const Waveform& w = segs_[i].wave;
  if (w.kind != Waveform::Kind::Square || w.faults.jitter_rms != 0) return 0;
  // The fewest whole periods that last a whole number of picoseconds: q / f = 1e15 / gcd(f, 1e15)
  // ps for q = f / gcd (30 MHz: 3 periods, 100 ns). Edges rounded to the picosecond come back
  // alike after it.
  u128 g = kPsMilli, rest = w.frequency;
  while (rest != 0) g = std::exchange(rest, g % rest);
  u128 p = kPsMilli / g * w.faults.glitch_every;
  return p >= kNever ? 0 : static_cast<Picos>(p);
}

Picos SignalGenerator::held_every_period(Picos t0, Picos t1) const {
  if (exact_period(t0, t1) == 0) return 0;
  const Waveform& w = segs_[segment_at(t0)].wave;
  auto ps_of = [&](u128 units) { return units * kPsMilli / fq(w); };
  // The high phase comes every period; the low phase whole in a period without a glitch, else
  // split around it.
  u128 held = ps_of(w.duty);
  if (w.faults.glitch_width == 0 || w.faults.glitch_every > 1) {
    held = std::max(held, ps_of(Waveform::kTurn - w.duty));
  } else {
    held = std::max({held, ps_of(w.faults.glitch_phase - w.duty),
                     ps_of(Waveform::kTurn - w.faults.glitch_phase) -
                         std::min<u128>(w.faults.glitch_width, ps_of(Waveform::kTurn - w.faults.glitch_phase))});
  }
  return held > 2 ? static_cast<Picos>(held - 2) : 0;
}

Picos Waveform::narrowest_phase() const {
  if (kind == Kind::Constant) return kNever;
  auto ps_of = [&](u128 units) {  // a span of the phase in ps, rounded down
    return static_cast<i128>(units * kPsMilli / fq(*this));
  };
  // Edges rounded to the picosecond may shorten a phase by one; jitter by 6 sigma at each end.
  i128 spread = 12 * static_cast<i128>(faults.jitter_rms) + 1;
  i128 narrow = ps_of(std::min(duty, kTurn - duty)) - spread;
  if (faults.glitch_width != 0) {
    i128 before = ps_of(faults.glitch_phase - duty) - spread / 2 - 1;
    i128 after = ps_of(kTurn - faults.glitch_phase) - static_cast<i128>(faults.glitch_width) - spread / 2 - 1;
    narrow = std::min({narrow, before, after, static_cast<i128>(faults.glitch_width)});
  }
  return narrow > 0 ? static_cast<Picos>(narrow) : 0;
}

namespace {

// The generator's samples: segments with faults through TrainSamples, the others through their
// level() and next_change().
class GeneratorRuns final : public SampleRuns {
 public:
  GeneratorRuns(const SignalGenerator& g, const ClockDomain& c) : g_(g), c_(c), plain_(g, c) {}

  bool start(std::uint64_t k) override {
    train_.reset();
    const auto& segs = g_.segments();
    auto it = std::upper_bound(segs.begin(), segs.end(), c_.time_of(k),
                               [](Picos v, const SignalSegment& s) { return v < s.start; });
    // Samples from `end_` on lie in a later segment.
    end_ = it == segs.end() ? kNoEnd : first_sample_at_or_after(c_, it->start);
    const SignalSegment& seg = *(it - 1);
    if (!faulty(seg)) return plain_.start(k);
    train_.emplace(seg, c_, k, end_);
    return train_->level();
  }

  std::uint64_t next(std::uint64_t limit, bool& level) override {
    std::uint64_t kc = train_ ? train_->next(limit, level) : plain_.next(limit, level);
    if (kc >= end_ && kc <= limit) level = start(kc);
    return kc;
  }

 private:
  static constexpr std::uint64_t kNoEnd = ~std::uint64_t{0};
  const SignalGenerator& g_;
  const ClockDomain& c_;
  SourceRuns plain_;
  std::optional<TrainSamples> train_;
  std::uint64_t end_ = kNoEnd;
};

}  // namespace

std::uint64_t SignalGenerator::filtered_rises(Picos t0, Picos t1, const ClockDomain& clk, unsigned n) const {
  if (n <= 1) return sampled_rising_edges(t0, t1, clk);
  if (!clk.running() || t1 <= t0) return 0;
  std::uint64_t k0 = clk.cycles_at(t0), k1 = clk.cycles_at(t1);
  if (k1 <= k0) return 0;
  // Closed form for a plain square whose low phase holds more than N samples, so that the filter
  // is low again before every pulse: a pulse registers, N - 1 samples after its first sample,
  // exactly when its first sample lands in the first (duty - (N - 1) sample steps) of it.
  std::size_t i = segment_at(t0);
  const SignalSegment& s = segs_[i];
  bool one_segment = i + 1 >= segs_.size() || segs_[i + 1].start > t1;
  bool plain = s.wave.kind == Waveform::Kind::Square && !s.wave.faults.any();
  std::uint64_t from = k0 + 1 >= n ? k0 + 1 - n : 0;  // the low sample before the first run counted
  // A whole period of the segment lies before, so the filter's state there is the segment's own.
  std::uint64_t settled = plain ? first_sample_at(clk, s.start) + clk.frequency() / s.wave.frequency + 1 + n : 0;
  if (one_segment && plain && from >= settled &&
      static_cast<u128>(Waveform::kTurn - s.wave.duty) * clk.frequency() >
          static_cast<u128>(n + 2) * s.wave.frequency * Waveform::kTurn) {
    SampleLattice lat(s, clk);
    u128 lead = static_cast<u128>(n - 1) * lat.p * kM;
    if (lat.dd <= lead) return 0;
    return lat.rises_into(from, k1 - k0, lat.dd - lead);
  }
  GeneratorRuns runs(*this, clk);
  return filtered_rising_edges(*this, runs, t0, t1, clk, n);
}

std::uint64_t SignalGenerator::sampled_at_picoseconds(std::uint64_t k0, std::uint64_t k1, const ClockDomain& clk) const {
  // Stretch by stretch of the samples in one segment, and the steps from one to the next.
  std::uint64_t n = 0;
  for (std::uint64_t j = k0; j < k1;) {
    std::size_t i = segment_at(clk.time_of(j));
    Picos end = segment_end(i);
    std::uint64_t last = end == kNever ? k1 : std::min(k1, first_sample_at_or_after(clk, end) - 1);
    std::uint64_t periods = 0;
    std::uint64_t block = last > j && faulty(segs_[i]) ? RepeatingSamples::block_of(segs_[i], clk, periods) : 0;
    if (block != 0 && last - j >= 64 * block) {
      // A few blocks' margin either side, so that the blocks' edges lie in the segment.
      const std::uint64_t ka = j + 2 * block, blocks = (last - ka) / block - 2, kb = ka + blocks * block;
      n += TrainSamples(segs_[i], clk, j, last + 1).rises(ka);
      n += RepeatingSamples(segs_[i], clk, ka, block, periods).rises(blocks);
      n += TrainSamples(segs_[i], clk, kb, last + 1).rises(last);
    } else if (last > j && faulty(segs_[i])) {
      n += TrainSamples(segs_[i], clk, j, last + 1).rises(last);
    } else if (last > j) {
      SourceRuns runs(*this, clk);
      n += sampled_rises(runs, j, last);
    }
    if (last == k1) break;
    n += !level(clk.time_of(last)) && level(clk.time_of(last + 1));
    j = last + 1;
  }
  return n;
}

std::uint64_t SignalGenerator::sampled_rising_edges(Picos t0, Picos t1, const ClockDomain& clk) const {
  if (!clk.running() || t1 <= t0) return 0;
  std::uint64_t k0 = clk.cycles_at(t0), k1 = clk.cycles_at(t1);
  if (k1 <= k0) return 0;
  for (std::size_t i = segment_at(t0); i < segs_.size() && segs_[i].start <= t1; ++i)
    if (faulty(segs_[i])) {
      // A wave that repeats (glitches without jitter) is walked over a few repeats, not all.
      if (exact_period(t0, t1) == 0) return sampled_at_picoseconds(k0, k1, clk);
      GeneratorRuns runs(*this, clk);
      return filtered_rising_edges(*this, runs, t0, t1, clk, 1);
    }

  // Segment governing the exact instant of sample k.
  auto segment_of_sample = [&](std::uint64_t k) {
    std::size_t lo = 0, hi = segs_.size();
    while (hi - lo > 1) {
      std::size_t mid = (lo + hi) / 2;
      if (first_sample_at(clk, segs_[mid].start) <= k)
        lo = mid;
      else
        hi = mid;
    }
    return lo;
  };
  auto sample_high = [&](std::uint64_t k) {
    const SignalSegment& s = segs_[segment_of_sample(k)];
    if (s.wave.kind == Waveform::Kind::Constant) return s.wave.level;
    return SampleLattice(s, clk).high(k);
  };

  std::uint64_t n = 0;
  std::uint64_t j = k0;  // each step counted is (j -> j + 1), j + 1 in (k0, k1]
  while (j < k1) {
    std::size_t i = segment_of_sample(j);
    std::uint64_t last = k1;
    if (i + 1 < segs_.size()) last = std::min(last, first_sample_at(clk, segs_[i + 1].start) - 1);
    if (segs_[i].wave.kind == Waveform::Kind::Square && last > j) n += SampleLattice(segs_[i], clk).rises(j, last - j);
    if (last == k1) break;
    n += !sample_high(last) && sample_high(last + 1);
    j = last + 1;
  }
  return n;
}

}  // namespace gcsim
