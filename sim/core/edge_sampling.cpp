#include "sim/core/edge_sampling.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace gcsim {

std::uint64_t EdgeSource::filtered_rises(Picos t0, Picos t1, const ClockDomain& sampler, unsigned n) const {
  return filtered_rising_edges(*this, t0, t1, sampler, n);
}

std::uint64_t first_sample_at_or_after(const ClockDomain& c, Picos t) {
  if (t <= c.anchor_time()) return c.anchor_cycles();
  return c.cycles_at(t - 1) + 1;
}

namespace {

// The one run a process serves at a time, as the signal handler's flag is the process's.
struct WalkStop {
  const volatile std::sig_atomic_t* flag = nullptr;
  std::function<void()> give_up;
  bool given_up = false;
};
WalkStop g_walk_stop;

// Whether the walk must end now; the first walk to end so has the run stopped.
bool stop_walking() {
  if (g_walk_stop.given_up) return true;
  if (g_walk_stop.flag == nullptr || *g_walk_stop.flag == 0) return false;
  g_walk_stop.given_up = true;
  if (g_walk_stop.give_up) g_walk_stop.give_up();
  return true;
}

}  // namespace

void watch_walk_stop(const volatile std::sig_atomic_t* flag, std::function<void()> give_up) {
  g_walk_stop = WalkStop{flag, std::move(give_up), false};
}

bool walk_given_up() { return g_walk_stop.given_up; }

bool walk_must_stop() { return stop_walking(); }

namespace {

// Walks the samples h..k1 run by run. `known_low`: the filter output at h is low (the reset
// state); otherwise it is unknown until the first run of N equal samples (with N = 1 it is the
// sample itself). Returns the count of registrations in (k0, k1], or nothing when a registration
// after k0 depends on a state not yet known (more history is needed).
std::optional<std::uint64_t> walk(SampleRuns& r, std::uint64_t h, std::uint64_t k0, std::uint64_t k1, unsigned n,
                                  bool known_low) {
  int out = known_low ? 0 : -1;  // filter output: 0 low, 1 high, -1 unknown
  bool run_level = r.start(h);
  if (n == 1) out = run_level;
  std::uint64_t run_start = h;
  std::uint64_t count = 0;
  if (g_walk_stop.given_up) return count;
  unsigned steps = 0;
  auto settle = [&](std::uint64_t run_end) -> bool {  // the run now spans run_start..run_end
    if (out == static_cast<int>(run_level) || run_end - run_start + 1 < n) return true;
    std::uint64_t reg = run_start + n - 1;
    if (out < 0 && reg > k0) return false;
    if (out == 0 && run_level && reg > k0 && reg <= k1) ++count;
    out = run_level;
    return true;
  };
  while (true) {
    if (++steps == kWalkStopSteps) {
      steps = 0;
      if (stop_walking()) return count;
    }
    bool level = false;
    std::uint64_t kc = r.next(k1, level);
    if (!settle(std::min(kc - 1, k1))) return std::nullopt;
    if (kc > k1) break;
    if (level != run_level) {
      run_level = level;
      run_start = kc;
    }
    if (!settle(kc)) return std::nullopt;
  }
  return count;
}

// Registrations at samples in (k0, k1].
std::uint64_t registrations(SampleRuns& r, const ClockDomain& c, std::uint64_t k0, std::uint64_t k1, unsigned n) {
  if (k1 <= k0) return 0;
  // N = 1: the output is the sample itself, so the state at k0 is sample k0.
  if (n == 1) return *walk(r, k0, k0, k1, 1, false);
  std::uint64_t back = 4ull * n;
  while (true) {
    std::uint64_t avail = k0 - c.anchor_cycles();
    bool from_anchor = back >= avail || back > kMaxHistorySamples;
    std::uint64_t h = from_anchor ? k0 - std::min(avail, kMaxHistorySamples) : k0 - back;
    if (auto res = walk(r, h, k0, k1, n, from_anchor)) return *res;
    back *= 4;
  }
}

}  // namespace

std::uint64_t sampled_rises(SampleRuns& runs, std::uint64_t k0, std::uint64_t k1) {
  return k1 <= k0 ? 0 : *walk(runs, k0, k0, k1, 1, false);
}

bool SourceRuns::start(std::uint64_t k) {
  k_ = k;
  return s_.level(c_.time_of(k));
}

std::uint64_t SourceRuns::next(std::uint64_t limit, bool& level) {
  // Samples after k keep sample k's level until the first sample at or after the next change.
  Picos change = s_.next_change(c_.time_of(k_));
  std::uint64_t kc = change == kNever ? limit + 1 : std::max(first_sample_at_or_after(c_, change), k_ + 1);
  if (kc <= limit) level = start(kc);
  return kc;
}

std::uint64_t filtered_rising_edges(const EdgeSource& s, Picos t0, Picos t1, const ClockDomain& c, unsigned n) {
  SourceRuns runs(s, c);
  return filtered_rising_edges(s, runs, t0, t1, c, n);
}

std::uint64_t filtered_rising_edges(const EdgeSource& s, SampleRuns& runs, Picos t0, Picos t1, const ClockDomain& c,
                                    unsigned n) {
  if (!c.running() || t1 <= t0) return 0;
  n = std::max(n, 1u);
  std::uint64_t k0 = c.cycles_at(t0), k1 = c.cycles_at(t1);
  if (k1 <= k0) return 0;
  // An input that repeats every P ps is seen the same in every m samples once r periods make a
  // whole number m of sample periods (r P f = m, r the least such: a 10 MHz input at 84 MHz
  // repeats every 5 periods, 42 samples); once a run of N + 1 equal samples has fixed the
  // filter's state within a period, every later period registers the same. So three such
  // stretches are walked, not all: the work per gate is bounded whatever the input's rate.
  Picos p = s.exact_period(t0, t1);
  constexpr u128 kPsMilli = static_cast<u128>(kPsPerSecond) * 1000;
  const u128 per_period = static_cast<u128>(p) * c.frequency();  // sample periods per period, x 1e15
  u128 g = kPsMilli, rest = per_period;
  while (rest != 0) g = std::exchange(rest, g % rest);  // gcd(per_period, 1e15)
  const u128 repeats = p == 0 ? 0 : kPsMilli / g;
  const u128 units = per_period * repeats;
  if (p != 0 && units / kPsMilli <= (k1 - k0) / 4) {
    std::uint64_t m = static_cast<std::uint64_t>(units / kPsMilli);
    Picos spacing = c.time_of(c.anchor_cycles() + 1) - c.anchor_time() + 1;  // a sample period, rounded up
    // Without a filter (N = 1) the state at a sample is that sample, so every stretch is alike.
    bool settles = n == 1 || static_cast<u128>(s.held_every_period(t0, t1)) >= static_cast<u128>(n + 1) * (spacing + 1);
    if (m > 0 && settles && (k1 - k0) / m >= 4) {
      std::uint64_t whole = (k1 - k0) / m;
      std::uint64_t first = registrations(runs, c, k0, k0 + m, n);
      std::uint64_t each = registrations(runs, c, k0 + m, k0 + 2 * m, n);
      return first + (whole - 1) * each + registrations(runs, c, k0 + whole * m, k1, n);
    }
  }
  return registrations(runs, c, k0, k1, n);
}

}  // namespace gcsim
