// The synchroniser's and the filter's view of inputs with faults: the generator's one-pass walk
// over edges and samples against two references, sample by sample from the documented rules and
// the generic walk over level() and next_change() (sim/core/edge_sampling.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/edge_sampling.hpp"
#include "sim/devices/signal.hpp"

using namespace gcsim;

namespace {

constexpr Picos kUs = kPsPerUs;

// Sample k sees the level at the picosecond it is taken.
bool sample(const SignalGenerator& g, const ClockDomain& c, std::uint64_t k) { return g.level(c.time_of(k)); }

// Registrations of the N-sample filter in (t0, t1], one sample at a time: the output moves to a
// level once N consecutive samples agree on it. Its state at t0 comes from the latest run of N
// equal samples at or before it, within kMaxHistorySamples and after the clock's anchor; without
// one it is the reset state, low.
std::uint64_t per_sample(const SignalGenerator& g, const ClockDomain& c, Picos t0, Picos t1, unsigned n) {
  const std::uint64_t k0 = c.cycles_at(t0), k1 = c.cycles_at(t1);
  if (k1 <= k0) return 0;
  const std::uint64_t oldest = k0 - std::min(k0 - c.anchor_cycles(), kMaxHistorySamples);
  // Backwards from k0 for a run of n equal samples.
  bool out = false, run_level = false;
  std::uint64_t run = 0, from = oldest;
  for (std::uint64_t k = k0 + 1; k-- > oldest;) {
    bool l = sample(g, c, k);
    if (run == 0 || l != run_level) {
      run_level = l;
      run = 0;
    }
    if (++run == n) {
      // Samples k .. k + n - 1 agree: the output holds their level from k + n - 1 on.
      out = l;
      from = k + n;
      break;
    }
  }
  if (run < n) {
    from = oldest;
    run = 0;
  }
  std::uint64_t count = 0;
  for (std::uint64_t k = from; k <= k1; ++k) {
    bool l = sample(g, c, k);
    if (run == 0 || l != run_level) {
      run_level = l;
      run = 0;
    }
    ++run;
    if (run >= n && out != run_level) {
      out = run_level;
      if (out && k > k0) ++count;
    }
  }
  return count;
}

std::uint64_t fast(const SignalGenerator& g, const ClockDomain& c, Picos t0, Picos t1, unsigned n) {
  return n == 1 ? g.sampled_rising_edges(t0, t1, c) : g.filtered_rises(t0, t1, c, n);
}

struct JitterCase {
  const char* signal;
  Picos t0, t1;
};

// Frequencies below, at and above a quarter and half of the 84 MHz sample rate and at it, jitter
// from 1 ps to most of a phase, several seeds, glitches, and schedules switching mid-interval.
const JitterCase kCases[] = {
    {"square:10M,jitter=4ns,seed=1", 0, 300 * kUs},
    {"square:20.9M,jitter=50ps,seed=2", 1'234'567, 201'234'567},
    {"square:21M,jitter=1ps,seed=3", 7, 150 * kUs},
    {"square:30M,duty=0.4,jitter=500ps,seed=4", 0, 200 * kUs},
    {"square:41.9M,jitter=20ps,seed=5", 55'555, 100 * kUs},
    {"square:42M,jitter=1ps,seed=6", 0, 100 * kUs},
    {"square:45M,jitter=50ps,seed=1", 0, 300 * kUs},
    {"square:45M,jitter=900ps,seed=123456789", 3 * kUs, 103 * kUs},
    {"square:45M,phase=100,jitter=400ps,seed=8", 1, 100 * kUs},
    {"square:60M,duty=0.3,jitter=100ps,seed=9", 0, 100 * kUs},
    {"square:83.9M,jitter=10ps,seed=10", 0, 100 * kUs},
    {"square:84M,jitter=2ps,seed=11", 0, 100 * kUs},
    {"square:99M,jitter=300ps,seed=12", 0, 80 * kUs},
    {"square:100k,jitter=5ns,seed=13", 0, 2 * kPsPerMs},
    {"square:10M,glitch=5ns,jitter=200ps,seed=14", 0, 200 * kUs},
    {"square:7M,glitch=20ns,every=3,jitter=1ns,seed=15", 0, 300 * kUs},
    {"square:33M,glitch=3ns", 0, 100 * kUs},
    {"pulse:1.000037M,width=5ns,jitter=300ps,seed=16", 0, 1 * kPsPerMs},
    {"0s=square:45M,jitter=50ps,seed=1;40us=square:30M,jitter=1ns,seed=2;55us=const:1;"
     "55.01us=square:60M,duty=0.3,jitter=10ps,seed=3;70us=square:5M;80us=square:21M,jitter=100ps,seed=4",
     0, 100 * kUs},
    {"0s=square:50M,jitter=700ps,seed=5;20.0005us=square:50M,jitter=700ps,seed=6", 19 * kUs, 21 * kUs},
};

// Clocks as the timers sample: CK_INT anchored at 0 or later, and a divided fDTS.
std::vector<ClockDomain> clocks() {
  return {ClockDomain(hz(84'000'000)), ClockDomain(hz(84'000'000), 777'777, 31), ClockDomain(hz(42'000'000), 3, 0)};
}

std::string what(const JitterCase& c, const ClockDomain& clk, Picos t0, Picos t1, unsigned n) {
  return std::string(c.signal) + " at " + format_frequency(clk.frequency()) + " anchored " +
         std::to_string(clk.anchor_time()) + " ps, N=" + std::to_string(n) + ", (" + std::to_string(t0) + ", " +
         std::to_string(t1) + "] ps";
}

}  // namespace

TEST(JitteredSampling, CountsMatchEverySampleAndTheGenericWalk) {
  for (const JitterCase& c : kCases) {
    const SignalGenerator g = parse_signal(c.signal);
    for (const ClockDomain& clk : clocks()) {
      for (unsigned n : {1u, 2u, 3u, 8u}) {
        const std::uint64_t want = per_sample(g, clk, c.t0, c.t1, n);
        EXPECT_EQ(fast(g, clk, c.t0, c.t1, n), want) << what(c, clk, c.t0, c.t1, n);
        EXPECT_EQ(filtered_rising_edges(g, c.t0, c.t1, clk, n), want) << "generic walk: " << what(c, clk, c.t0, c.t1, n);
      }
    }
  }
}

// Intervals that start and end exactly on an edge or a sample, or a picosecond either side, and
// intervals of a sample or less: the counts of slices add up, and each matches every sample.
TEST(JitteredSampling, IntervalsOnEdgesAndSamplesAddUp) {
  for (const char* signal : {"square:45M,jitter=900ps,seed=3", "square:21M,jitter=50ps,seed=4",
                             "square:60M,duty=0.3,glitch=1ns@300,jitter=20ps,seed=5"}) {
    const SignalGenerator g = parse_signal(signal);
    const ClockDomain clk(hz(84'000'000), 777'777, 31);
    std::vector<Picos> cuts = {1 * kUs};
    for (int i = 0; i < 40; ++i) {
      const Picos t = cuts.back();
      const Picos edge = i % 2 ? g.next_change(t) : g.time_of_rising_edge(t, 1 + i % 3);
      const Picos at_sample = clk.time_of(clk.cycles_at(edge) + 1 + i % 5);
      const Picos offsets[] = {0, 1, 0, 0, 2};
      cuts.push_back(edge + offsets[i % 5]);
      if (i % 4 == 0) cuts.push_back(at_sample);
      if (i % 7 == 0) cuts.push_back(cuts.back() - 1 + offsets[i % 5]);
      std::sort(cuts.begin(), cuts.end());
    }
    for (unsigned n : {1u, 2u, 4u}) {
      std::uint64_t sum = 0;
      for (std::size_t i = 1; i < cuts.size(); ++i) {
        const std::uint64_t part = fast(g, clk, cuts[i - 1], cuts[i], n);
        ASSERT_EQ(part, per_sample(g, clk, cuts[i - 1], cuts[i], n))
            << signal << " N=" << n << " over (" << cuts[i - 1] << ", " << cuts[i] << "] ps";
        sum += part;
      }
      EXPECT_EQ(sum, fast(g, clk, cuts.front(), cuts.back(), n)) << signal << " N=" << n << ": slices do not add up";
    }
  }
}

// Over a long interval (tens of milliseconds, millions of samples) the one pass and the generic
// walk still agree, for the synchroniser alone and behind a filter.
TEST(JitteredSampling, LongIntervalsMatchTheGenericWalk) {
  const SignalGenerator g = parse_signal("square:45M,jitter=900ps,seed=21");
  const ClockDomain clk(hz(84'000'000), 1'000'000'000, 84'000);
  const Picos t0 = 1'500'000'007, t1 = t0 + 20 * kPsPerMs;
  for (unsigned n : {1u, 2u}) {
    const std::uint64_t want = filtered_rising_edges(g, t0, t1, clk, n);
    EXPECT_GT(want, 10'000u) << "N=" << n << ": too few counts to tell";
    EXPECT_EQ(fast(g, clk, t0, t1, n), want) << "N=" << n << " over 20 ms";
  }
}
