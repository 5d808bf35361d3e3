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

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace gcsim {
namespace {


constexpr u128 kPsMilli = 1'000'000'000'000'000ULL;  // ps per second * mHz per Hz
constexpr u128 kM = static_cast<u128>(Waveform::kTurn) * kPsMilli;
constexpr u128 kU128Max = ~static_cast<u128>(0);

u128 fq(const Waveform& w) { return static_cast<u128>(w.frequency) * Waveform::kTurn; }
u128 phase_units(const Waveform& w) { return static_cast<u128>(w.phase) * kPsMilli; }
u128 duty_units(const Waveform& w) { return static_cast<u128>(w.duty) * kPsMilli; }

u128 theta(const SignalSegment& s, Picos t) {
  return static_cast<u128>(t - s.start) * fq(s.wave) + phase_units(s.wave);
}

bool square_level(const SignalSegment& s, Picos t) { return theta(s, t) % kM < duty_units(s.wave); }

bool level_in(const SignalSegment& s, Picos t) {
  return s.wave.kind == Waveform::Kind::Constant ? s.wave.level : square_level(s, t);
}

// The level an instant before t (t > start): a rise exactly at t leaves it low, a fall exactly at
// t leaves it high.
bool level_before(const SignalSegment& s, Picos t) {
  if (s.wave.kind == Waveform::Kind::Constant) return s.wave.level;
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
  u128 hi = theta(s, b) - (inclusive ? 0 : 1);
  return static_cast<std::uint64_t>(hi / kM - theta(s, a) / kM);
}

Picos next_square_change(const SignalSegment& s, Picos t) {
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
  std::uint64_t rises(std::uint64_t j0, std::uint64_t n) const {
    // X_j low (X_j >= dd) and X_{j+1} = X_j + p*M (mod qm) high (< dd).
    u128 a = (qm - p * kM) % qm;  // the arc [a, a + dd) of X_j that steps into the high phase
    u128 total = 0;
    auto add = [&](u128 u, u128 v) { total += count_in(j0, n, std::max(u, dd), v); };
    if (a + dd <= qm) {
      add(a, a + dd);
    } else {
      add(a, qm);
      add(0, a + dd - qm);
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
  std::string s = std::to_string(units / kPerDegree);
  if (std::uint64_t frac = units % kPerDegree) {
    std::string d = std::to_string(frac + kPerDegree).substr(1);
    while (d.back() == '0') d.pop_back();
    s += "." + d;
  }
  return s + "\u00B0";
}

std::string describe_wave(const Waveform& w) {
  if (w.kind == Waveform::Kind::Constant) return w.level ? "constant high" : "constant low";
  std::string d = "square " + format_frequency(w.frequency) + ", duty " + format_fraction(w.duty);
  if (w.phase != 0) d += ", phase " + format_degrees(w.phase);
  return d;
}

}  // namespace

std::string format_frequency(MilliHz f) {
  std::string s = std::to_string(f / 1000);
  if (MilliHz frac = f % 1000) {
    std::string d = std::to_string(frac + 1000).substr(1);
    while (d.back() == '0') d.pop_back();
    s += "." + d;
  }
  return s + " Hz";
}

std::string format_seconds(Picos t) {
  std::string s = std::to_string(t / kPsPerSecond);
  if (Picos frac = t % kPsPerSecond) {
    std::string d = std::to_string(frac + kPsPerSecond).substr(1);
    while (d.back() == '0') d.pop_back();
    s += "." + d;
  }
  return s + " s";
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
  if (f == 0) return constant(phase < duty);
  Waveform w;
  w.kind = Kind::Square;
  w.frequency = f;
  w.duty = duty;
  w.phase = phase;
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
  auto it = std::upper_bound(segs_.begin(), segs_.end(), t,
                             [](Picos v, const SignalSegment& s) { return v < s.start; });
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
    if (segs_[i].wave.kind == Waveform::Kind::Square) m = std::max(m, segs_[i].wave.frequency);
  }
  return m;
}

Picos SignalGenerator::narrowest_phase(Picos t0, Picos t1) const {
  std::size_t i = segment_at(t0);
  if (i + 1 < segs_.size() && segs_[i + 1].start <= t1) return 0;
  const Waveform& w = segs_[i].wave;
  if (w.kind == Waveform::Kind::Constant) return kNever;
  // The shorter phase lasts min(d, 1 - d) / f; edges rounded to the picosecond may shorten it by one.
  u128 units = std::min(w.duty, Waveform::kTurn - w.duty);
  u128 ps = units * kPsMilli / fq(w);
  return ps > 1 ? static_cast<Picos>(ps - 1) : 0;
}

std::uint64_t SignalGenerator::sampled_rising_edges(Picos t0, Picos t1, const ClockDomain& clk) const {
  if (!clk.running() || t1 <= t0) return 0;
  std::uint64_t k0 = clk.cycles_at(t0), k1 = clk.cycles_at(t1);
  if (k1 <= k0) return 0;

  // Segment governing the exact instant of sample k.
  auto segment_of_sample = [&](std::uint64_t k) {
    std::size_t lo = 0, hi = segs_.size();
    while (hi - lo > 1) {
      std::size_t mid = (lo + hi) / 2;
      if (first_sample_at(clk, segs_[mid].start) <= k) lo = mid; else hi = mid;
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
