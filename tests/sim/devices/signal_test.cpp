// Signal generator: closed-form edge counts against formulas over long intervals and against
// per-picosecond and per-sample brute force over short ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/edge_sampling.hpp"
#include "sim/devices/signal.hpp"

using namespace gcsim;

namespace {

constexpr std::uint64_t kTurn = Waveform::kTurn;
constexpr std::uint64_t kHalf = kTurn / 2;
constexpr std::uint64_t kQuarter = kTurn / 4;
constexpr Picos kHour = 3600 * kPsPerSecond;

// Rising edges of a phase-0 square wave fall at k * 1e15 / f ps (f in mHz), k = 0, 1, ...
std::uint64_t formula_rises(MilliHz f, Picos t0, Picos t1) {
  auto upto = [f](Picos t) { return static_cast<std::uint64_t>(static_cast<u128>(t) * f / 1'000'000'000'000'000ULL); };
  return upto(t1) - upto(t0);
}

// Level transitions seen at every picosecond of (t0, t1].
struct Brute {
  std::uint64_t rises = 0;
  std::vector<Picos> changes;
};
Brute brute_force(const SignalGenerator& g, Picos t0, Picos t1) {
  Brute b;
  bool prev = g.level(t0);
  for (Picos t = t0 + 1; t <= t1; ++t) {
    bool l = g.level(t);
    if (l != prev) b.changes.push_back(t);
    b.rises += l && !prev;
    prev = l;
  }
  return b;
}

// The closed forms over (t0, t1] against the brute force `b` of the same span: the count of
// rising edges, the walk of next_change through every change, and the k-th rising edge as the
// first picosecond of its high phase, counted as the k-th.
void expect_closed_forms_agree(const SignalGenerator& g, Picos t0, Picos t1, const Brute& b, const std::string& what) {
  EXPECT_EQ(g.rising_edges(t0, t1), b.rises) << what;
  std::vector<Picos> walked;
  for (Picos t = g.next_change(t0); t <= t1; t = g.next_change(t)) walked.push_back(t);
  EXPECT_EQ(walked, b.changes) << what;
  for (std::uint64_t k = 1; k <= b.rises; ++k) {
    Picos t = g.time_of_rising_edge(t0, k);
    ASSERT_TRUE(g.level(t) && !g.level(t - 1)) << what << " edge " << k << " at " << t;
    ASSERT_EQ(g.rising_edges(t0, t), k) << what << " edge " << k << " at " << t;
  }
}

}  // namespace

struct RateCase {
  const char* name;
  MilliHz f;
  Picos t0, t1;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class SquareRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(SquareRate, RisingEdgesMatchTheEdgeFormula) {
  const RateCase& c = GetParam();
  SignalGenerator g(Waveform::square(c.f));
  EXPECT_EQ(g.rising_edges(c.t0, c.t1), formula_rises(c.f, c.t0, c.t1))
      << c.name << " over (" << c.t0 << ", " << c.t1 << "] ps";
  // Additivity at an arbitrary split point.
  Picos mid = c.t0 + (c.t1 - c.t0) / 3 + 17;
  EXPECT_EQ(g.rising_edges(c.t0, mid) + g.rising_edges(mid, c.t1), g.rising_edges(c.t0, c.t1)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(SignalTest, SquareRate,
                         ::testing::Values(RateCase{"1 Hz, one gate", hz(1), 1'100'000'000'000, 2'100'000'000'000},
                                           RateCase{"1 Hz, edge exactly at t1", hz(1), 0, 3 * kPsPerSecond},
                                           RateCase{"999 Hz", hz(999), 1'100'000'000'000, 2'100'000'000'000},
                                           RateCase{"12.5 Hz", 12'500, 123, 7 * kPsPerSecond + 5},
                                           RateCase{"1000.001 Hz", 1'000'001, 0, kHour},
                                           RateCase{"21 MHz for ten hours", hz(21'000'000), 0, 10 * kHour},
                                           RateCase{"21 MHz late gate", hz(21'000'000), 9 * kHour + 1'100'000'000'000,
                                                    9 * kHour + 2'100'000'000'000},
                                           RateCase{"100 MHz for five days", hz(100'000'000), 0, 120 * kHour},
                                           RateCase{"33.333333 MHz", 33'333'333'000, 7, 2 * kPsPerSecond + 3}));

TEST(SignalTest, TwentyOneMegahertzOverTenHoursIsExact) {
  SignalGenerator g(Waveform::square(hz(21'000'000)));
  EXPECT_EQ(g.rising_edges(0, 10 * kHour), 21'000'000ULL * 36'000);
  // A 1.000 s gate anywhere counts exactly f (the edges are at whole multiples of 1/f).
  EXPECT_EQ(g.rising_edges(5 * kHour + 1'100'000'000'000 + 1, 5 * kHour + 2'100'000'000'000 + 1), 21'000'000u);
}

struct ShapeCase {
  const char* name;
  MilliHz f;
  std::uint64_t duty, phase;
  Picos t0, t1;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class SquareShape : public ::testing::TestWithParam<ShapeCase> {};

// Every picosecond's level, counted by brute force, agrees with the closed forms.
TEST_P(SquareShape, ClosedFormsAgreeWithEveryPicosecond) {
  const ShapeCase& c = GetParam();
  SignalGenerator g(Waveform::square(c.f, c.duty, c.phase));
  expect_closed_forms_agree(g, c.t0, c.t1, brute_force(g, c.t0, c.t1), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    SignalTest, SquareShape,
    ::testing::Values(ShapeCase{"100 MHz", hz(100'000'000), kHalf, 0, 0, 200'000},
                      ShapeCase{"100 MHz duty 0.1", hz(100'000'000), kTurn / 10, 0, 3, 150'003},
                      ShapeCase{"33.333333 MHz duty 0.25 phase 90", 33'333'333'000, kQuarter, kQuarter, 11, 300'011},
                      ShapeCase{"21 MHz phase 0.7", hz(21'000'000), kHalf, kTurn / 10 * 7, 1'000'000, 1'400'000},
                      ShapeCase{"7.77 MHz duty 0.9 phase 359 deg", 7'770'000'000, kTurn / 10 * 9, kTurn / 360 * 359, 0,
                                500'000}));

struct LevelCase {
  Picos t;
  bool level;
};

// 1 kHz, duty 0.25, phase 90 degrees: the wave is a quarter period ahead, so it has just ended
// its high quarter at t = 0 and rises at 0.75 ms.
TEST(SignalTest, PhaseAdvancesTheWave) {
  SignalGenerator g(Waveform::square(hz(1000), kQuarter, kQuarter));
  const LevelCase cases[] = {{0, false},          {749'999'999, false},   {750'000'000, true},
                             {999'999'999, true}, {1'000'000'000, false}, {1'750'000'000, true}};
  for (const auto& c : cases) EXPECT_EQ(g.level(c.t), c.level) << "t = " << c.t << " ps";
  EXPECT_EQ(g.time_of_rising_edge(0, 1), 750'000'000u);
  EXPECT_EQ(g.next_change(0), 750'000'000u);
  EXPECT_EQ(g.next_change(750'000'000), 1'000'000'000u);
}

TEST(SignalTest, PhaseZeroRisesAtTimeZero) {
  SignalGenerator g(Waveform::square(hz(1000)));
  EXPECT_TRUE(g.level(0));
  EXPECT_FALSE(g.level(500'000'000));
  EXPECT_EQ(g.time_of_rising_edge(0, 1), 1'000'000'000u);  // the edge at 0 is not after 0
  EXPECT_EQ(g.rising_edges(0, 1'000'000'000), 1u);
}

// Fractional frequency: 3 mHz rises at k * 333.33... s; reported times round up.
TEST(SignalTest, FractionalFrequencyEdgeTimesRoundUp) {
  SignalGenerator g(Waveform::square(3));
  EXPECT_EQ(g.time_of_rising_edge(0, 1), 333'333'333'333'334u);
  EXPECT_EQ(g.time_of_rising_edge(0, 3), 1'000'000'000'000'000u);
  EXPECT_EQ(g.rising_edges(0, 333'333'333'333'333), 0u);
  EXPECT_EQ(g.rising_edges(0, 333'333'333'333'334), 1u);
}

TEST(SignalTest, KthEdgeAfterHoursAtTwentyOneMegahertz) {
  SignalGenerator g(Waveform::square(hz(21'000'000)));
  Picos after = 7 * kHour + 12'345;
  Picos t = g.time_of_rising_edge(after, 21'000'000);
  EXPECT_EQ(g.rising_edges(after, t), 21'000'000u);
  EXPECT_EQ(g.rising_edges(after, t - 1), 20'999'999u);
  EXPECT_EQ(g.time_of_rising_edge(after, ~std::uint64_t{0}), kNever);
}

TEST(SignalTest, ConstantLevelsHaveNoEdges) {
  for (bool lvl : {false, true}) {
    SignalGenerator g(Waveform::constant(lvl));
    EXPECT_EQ(g.level(12345), lvl);
    EXPECT_EQ(g.rising_edges(0, kHour), 0u);
    EXPECT_EQ(g.next_change(0), kNever);
    EXPECT_EQ(g.time_of_rising_edge(0, 1), kNever);
    EXPECT_EQ(g.max_frequency(0, kHour), 0u);
    EXPECT_EQ(g.sampled_rising_edges(0, kPsPerSecond, ClockDomain(hz(84'000'000))), 0u);
  }
}

// 1 kHz for 3 s, 2 kHz until 5 s, then low: 2999 edges inside the first segment, the edge at 3 s
// where the 2 kHz wave starts high, 3999 inside the second, none at 5 s.
TEST(SignalTest, ScheduleCountsAcrossSegmentBoundaries) {
  SignalGenerator g({{0, Waveform::square(hz(1000))},
                     {3 * kPsPerSecond, Waveform::square(hz(2000))},
                     {5 * kPsPerSecond, Waveform::constant(false)}});
  EXPECT_EQ(g.rising_edges(0, 3 * kPsPerSecond - 1), 2999u);
  EXPECT_EQ(g.rising_edges(3 * kPsPerSecond - 1, 3 * kPsPerSecond), 1u);
  EXPECT_EQ(g.rising_edges(0, 10 * kPsPerSecond), 2999u + 1 + 3999);
  EXPECT_EQ(g.rising_edges(2'500'000'000'000, 3'500'000'000'000), 500u + 1000);
  EXPECT_EQ(g.time_of_rising_edge(2'999'000'000'000, 1), 3 * kPsPerSecond);
  EXPECT_EQ(g.time_of_rising_edge(2'999'000'000'000, 2), 3'000'500'000'000u);
  // 4.999 s is itself an edge; the one due at 5 s never comes because the input goes low there.
  EXPECT_EQ(g.time_of_rising_edge(4'999'000'000'000, 1), 4'999'500'000'000u);
  EXPECT_EQ(g.time_of_rising_edge(4'999'000'000'000, 2), kNever);
  EXPECT_EQ(g.next_change(4'999'500'000'000), 4'999'750'000'000u);
  EXPECT_EQ(g.next_change(4'999'750'000'000), kNever);
  EXPECT_EQ(g.max_frequency(0, 2 * kPsPerSecond), hz(1000));
  EXPECT_EQ(g.max_frequency(0, 4 * kPsPerSecond), hz(2000));
  EXPECT_EQ(g.max_frequency(6 * kPsPerSecond, 7 * kPsPerSecond), 0u);
}

// Short segments, switched in the middle of phases: closed forms against every picosecond.
TEST(SignalTest, ScheduleAgreesWithEveryPicosecond) {
  SignalGenerator g({{0, Waveform::square(hz(50'000'000), kQuarter, 0)},
                     {100'003, Waveform::constant(true)},
                     {100'500, Waveform::square(hz(30'000'000), kHalf, kTurn / 3)},
                     {200'777, Waveform::constant(false)},
                     {210'000, Waveform::square(hz(100'000'000), kHalf, kHalf)}});
  expect_closed_forms_agree(g, 0, 300'000, brute_force(g, 0, 300'000), "schedule");
}

TEST(SignalTest, FirstSegmentLaterThanZeroIsPrecededByLow) {
  SignalGenerator g({{kPsPerMs, Waveform::constant(true)}});
  EXPECT_FALSE(g.level(0));
  EXPECT_TRUE(g.level(kPsPerMs));
  EXPECT_EQ(g.rising_edges(0, kPsPerSecond), 1u);
  EXPECT_EQ(g.time_of_rising_edge(0, 1), kPsPerMs);
}

TEST(SignalTest, RejectsOutOfRangeWaves) {
  EXPECT_THROW(Waveform::square(hz(100'000'000) + 1), std::invalid_argument);
  EXPECT_THROW(Waveform::square(hz(1), 0), std::invalid_argument);
  EXPECT_THROW(Waveform::square(hz(1), kTurn), std::invalid_argument);
  EXPECT_THROW(SignalGenerator({{5, Waveform::constant(true)}, {5, Waveform::constant(false)}}), std::invalid_argument);
  // 0 Hz is a generator with its output off, whatever the duty and phase: low, as --freq 0 is.
  EXPECT_EQ(Waveform::square(0), Waveform::constant(false));
  EXPECT_EQ(Waveform::square(0, kTurn / 2, kTurn / 4), Waveform::constant(false));
}

// ---- Sampled counting ---------------------------------------------------------------------------

namespace {

// Exact level at the instant of sample k: frac((sigma - s) * f / 1e15 + phase) < duty, worked in
// units of 1 / (kTurn * 1e15 * fs) of a period. Only for short intervals (no overflow care).
bool exact_sample_level(const SignalGenerator& g, const ClockDomain& clk, std::uint64_t k) {
  const u128 e15 = 1'000'000'000'000'000ULL;
  const u128 fs = clk.frequency();
  // sigma * fs = t_a * fs + (k - c_a) * 1e15
  u128 sig = static_cast<u128>(clk.anchor_time()) * fs + static_cast<u128>(k - clk.anchor_cycles()) * e15;
  const SignalSegment* seg = &g.segments().front();
  for (const auto& s : g.segments())
    if (static_cast<u128>(s.start) * fs <= sig) seg = &s;
  if (seg->wave.kind == Waveform::Kind::Constant) return seg->wave.level;
  u128 period = static_cast<u128>(kTurn) * e15 * fs;
  u128 th = (sig - static_cast<u128>(seg->start) * fs) * seg->wave.frequency * kTurn +
            static_cast<u128>(seg->wave.phase) * e15 * fs;
  return th % period < static_cast<u128>(seg->wave.duty) * e15 * fs;
}

std::uint64_t brute_sampled(const SignalGenerator& g, const ClockDomain& clk, Picos t0, Picos t1) {
  std::uint64_t k0 = clk.cycles_at(t0), k1 = clk.cycles_at(t1), n = 0;
  bool prev = exact_sample_level(g, clk, k0);
  for (std::uint64_t k = k0 + 1; k <= k1; ++k) {
    bool l = exact_sample_level(g, clk, k);
    n += l && !prev;
    prev = l;
  }
  return n;
}

}  // namespace

struct SampledCase {
  const char* name;
  Waveform wave;
  MilliHz fs;
};

void PrintTo(const SampledCase& c, std::ostream* os) { *os << c.name; }

class Sampled : public ::testing::TestWithParam<SampledCase> {};

TEST_P(Sampled, MatchesPerSampleBruteForce) {
  const SampledCase& c = GetParam();
  SignalGenerator g(c.wave);
  for (ClockDomain clk : {ClockDomain(c.fs), ClockDomain(c.fs, 777'777, 31)}) {
    for (auto [t0, t1] : {std::pair<Picos, Picos>{0, 40'000'000}, {1'234'567, 9'876'543}, {5'000'000, 5'000'001}}) {
      EXPECT_EQ(g.sampled_rising_edges(t0, t1, clk), brute_sampled(g, clk, t0, t1))
          << c.name << " sampled at " << format_frequency(c.fs) << " over (" << t0 << ", " << t1 << "] anchor "
          << clk.anchor_time();
    }
  }
}

// With an integer sample period the sample instants are whole picoseconds, so the brute force
// can use level() at time_of(k) directly.
TEST_P(Sampled, MatchesLevelAtSampleTimesForWholePicosecondPeriods) {
  const SampledCase& c = GetParam();
  SignalGenerator g(c.wave);
  ClockDomain clk(hz(80'000'000));  // 12 500 ps
  std::uint64_t n = 0;
  for (std::uint64_t k = 1; k <= 4000; ++k) n += g.level(clk.time_of(k)) && !g.level(clk.time_of(k - 1));
  EXPECT_EQ(g.sampled_rising_edges(0, clk.time_of(4000), clk), n) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    SignalTest, Sampled,
    ::testing::Values(
        SampledCase{"1 MHz", Waveform::square(hz(1'000'000)), hz(84'000'000)},
        SampledCase{"21 MHz", Waveform::square(hz(21'000'000)), hz(84'000'000)},
        SampledCase{"21 MHz duty 0.1 (short high phase)", Waveform::square(hz(21'000'000), kTurn / 10), hz(84'000'000)},
        SampledCase{"41.9 MHz phase 33 deg", Waveform::square(41'900'000'000, kHalf, kTurn / 360 * 33), hz(84'000'000)},
        SampledCase{"50 MHz (aliased)", Waveform::square(hz(50'000'000)), hz(84'000'000)},
        SampledCase{"84 MHz (the sample rate)", Waveform::square(hz(84'000'000)), hz(84'000'000)},
        SampledCase{"83.9 MHz duty 0.3", Waveform::square(83'900'000'000, kTurn / 10 * 3), hz(84'000'000)},
        SampledCase{"100 MHz duty 0.1", Waveform::square(hz(100'000'000), kTurn / 10), hz(84'000'000)},
        SampledCase{"12.345678 MHz at 16 MHz", Waveform::square(12'345'678'000, kTurn / 7), hz(16'000'000)}));

TEST(SignalTest, SampledScheduleMatchesBruteForce) {
  SignalGenerator g({{0, Waveform::square(hz(10'000'000))},
                     {1'000'003, Waveform::square(hz(60'000'000), kTurn / 5)},
                     {1'000'010, Waveform::constant(true)},  // shorter than one sample period
                     {1'005'000, Waveform::constant(false)},
                     {2'000'000, Waveform::square(hz(97'000'000), kHalf, kQuarter)}});
  ClockDomain clk(hz(84'000'000));
  EXPECT_EQ(g.sampled_rising_edges(0, 3'000'000, clk), brute_sampled(g, clk, 0, 3'000'000));
  EXPECT_EQ(g.sampled_rising_edges(999'000, 1'010'000, clk), brute_sampled(g, clk, 999'000, 1'010'000));
}

// Below half the sample rate with both phases longer than a sample the synchroniser sees every
// edge: a one-hour window at 21 MHz counts exactly what rising_edges counts between the samples.
TEST(SignalTest, SampledEqualsTrueCountBelowNyquistOverAnHour) {
  SignalGenerator g(Waveform::square(hz(21'000'000)));
  ClockDomain clk(hz(84'000'000));
  Picos t0 = 2 * kHour + 1'100'000'000'000, t1 = 3 * kHour + 1'100'000'000'000;
  EXPECT_EQ(g.sampled_rising_edges(t0, t1, clk), 21'000'000ULL * 3600);
  EXPECT_EQ(g.sampled_rising_edges(t0, t1, clk), g.rising_edges(clk.time_of(clk.cycles_at(t0)), t1));
}

// 50 MHz sampled at 84 MHz aliases to 84 - 50 = 34 MHz: one rise per alias period.
TEST(SignalTest, SampledAliasesAboveNyquistOverAnHour) {
  SignalGenerator g(Waveform::square(hz(50'000'000)));
  ClockDomain clk(hz(84'000'000));
  std::uint64_t n = g.sampled_rising_edges(kHour, 2 * kHour, clk);
  EXPECT_NEAR(static_cast<double>(n), 34e6 * 3600, 1.0);
}

// Waves with faults, described as on the command line.
struct FaultCase {
  const char* name;
  const char* text;
  Picos t0, t1;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultyShape : public ::testing::TestWithParam<FaultCase> {};

// The same per-picosecond brute force as for clean waves: counts, changes and k-th edges agree.
TEST_P(FaultyShape, ClosedFormsAgreeWithEveryPicosecond) {
  const FaultCase& c = GetParam();
  SignalGenerator g = parse_signal(c.text);
  Brute b = brute_force(g, c.t0, c.t1);
  ASSERT_GT(b.rises, 2u) << c.name;
  ASSERT_NO_FATAL_FAILURE(expect_closed_forms_agree(g, c.t0, c.t1, b, c.name));
  // The sampled view of a wave with faults is the level at each sample's picosecond.
  ClockDomain clk(hz(84'000'000), 333, 0);
  std::uint64_t k0 = clk.cycles_at(c.t0), k1 = clk.cycles_at(c.t1), n = 0;
  for (std::uint64_t k = k0 + 1; k <= k1; ++k) n += g.level(clk.time_of(k)) && !g.level(clk.time_of(k - 1));
  EXPECT_EQ(g.sampled_rising_edges(c.t0, c.t1, clk), n) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    SignalTest, FaultyShape,
    ::testing::Values(FaultCase{"10 MHz, 2 ns jitter", "square:10M,jitter=2ns,seed=1", 0, 1'000'000},
                      FaultCase{"7.3 MHz duty 0.3, 1 ns jitter, phase",
                                "square:7.3M,duty=0.3,phase=77,jitter=1ns,seed=9", 123'457, 1'400'000},
                      FaultCase{"5 MHz, 3 ns glitch every period", "square:5M,glitch=3ns@300", 0, 1'000'000},
                      FaultCase{"5 MHz, 10 ns glitch every 3rd period, jitter",
                                "square:5M,glitch=10ns,every=3,jitter=500ps,seed=4", 50'000, 2'000'000},
                      FaultCase{"20 ns pulses at 2 MHz, glitch", "pulse:2M,width=20ns,glitch=4ns@0.5turn", 0,
                                2'000'000},
                      FaultCase{"a schedule of a glitched and a jittered wave",
                                "0s=square:5M,glitch=5ns;300ns=square:3M,jitter=1ns,seed=2", 0, 1'500'000}));

TEST(SignalTest, JitterIsTheSameForTheSameSeedWhateverTheSlicing) {
  SignalGenerator a = parse_signal("square:1M,jitter=5ns,seed=42");
  SignalGenerator b = parse_signal("square:1M,jitter=5ns,seed=42");
  SignalGenerator other = parse_signal("square:1M,jitter=5ns,seed=43");
  // Edge by edge from two different starting points.
  std::vector<Picos> from_zero, from_later, other_edges;
  for (Picos t = a.next_change(0); t < 2 * kPsPerMs; t = a.next_change(t)) from_zero.push_back(t);
  for (Picos t = b.next_change(kPsPerMs - 1); t < 2 * kPsPerMs; t = b.next_change(t)) from_later.push_back(t);
  for (Picos t = other.next_change(0); t < 2 * kPsPerMs; t = other.next_change(t)) other_edges.push_back(t);
  ASSERT_EQ(from_zero.size(), 4000u);
  std::vector<Picos> tail(from_zero.end() - static_cast<std::ptrdiff_t>(from_later.size()), from_zero.end());
  EXPECT_EQ(from_later, tail) << "the edges after 1 ms depend on where the walk started";
  EXPECT_NE(from_zero, other_edges) << "another seed gave the same edges";
  // Counts over many slices add up to the count over the whole.
  std::uint64_t sum = 0;
  Picos t = 0;
  for (Picos step : {1u, 999'999u, 123u, 5'000'000u, 77'777u}) {
    for (int i = 0; i < 40 && t + step <= 2 * kPsPerMs; ++i, t += step) sum += a.rising_edges(t, t + step);
  }
  sum += a.rising_edges(t, 2 * kPsPerMs);
  EXPECT_EQ(sum, b.rising_edges(0, 2 * kPsPerMs));
}

// The displacement of each edge from its nominal time: a Gaussian of the given RMS, never past
// six times it.
TEST(SignalTest, JitterHasTheRmsAskedForAndStaysWithinSixSigma) {
  for (Picos sigma : {1'000u, 30'000u}) {
    SignalGenerator g = parse_signal("square:100k,jitter=" + std::to_string(sigma) + "ps,seed=11");
    double sum2 = 0;
    Picos worst = 0;
    const int edges = 20'000;
    Picos t = 0;
    for (int n = 1; n <= edges; ++n) {
      t = g.next_change(t);
      Picos nominal = static_cast<Picos>(n) * 5'000'000;  // half periods of 10 us
      Picos dev = t > nominal ? t - nominal : nominal - t;
      worst = std::max(worst, dev);
      sum2 += static_cast<double>(dev) * static_cast<double>(dev);
    }
    double rms = std::sqrt(sum2 / edges);
    EXPECT_NEAR(rms, static_cast<double>(sigma), 0.03 * static_cast<double>(sigma)) << sigma << " ps";
    EXPECT_LE(worst, 6 * sigma) << sigma << " ps";
    EXPECT_GT(worst, 2 * sigma) << sigma << " ps: no tail at all";
  }
}

TEST(SignalTest, GlitchesAddOneRisingEdgeInEveryNthPeriod) {
  struct Case {
    const char* text;
    std::uint64_t rises_per_second;
  } cases[] = {
      {"square:1k,glitch=50ns@270", 2000},
      {"square:1k,glitch=50ns@270,every=10", 1100},
      {"pulse:10k,width=5us,glitch=1us@0.9turn,every=3", 13'334},
  };
  for (const Case& c : cases) {
    SignalGenerator g = parse_signal(c.text);
    EXPECT_EQ(g.rising_edges(0, kPsPerSecond), c.rises_per_second) << c.text;
  }
  // 1 kHz with a 50 ns glitch at 270 degrees: high for 50 ns from 0.75 ms.
  SignalGenerator g = parse_signal("square:1k,glitch=50ns@270");
  const Picos at = 750'000'000;
  EXPECT_FALSE(g.level(at - 1));
  EXPECT_TRUE(g.level(at));
  EXPECT_TRUE(g.level(at + 49'999));
  EXPECT_FALSE(g.level(at + 50'000));
  EXPECT_EQ(g.narrowest_phase(0, kPsPerSecond), 50'000u) << "the glitch is the narrowest phase";
}

// A fast input with a glitch repeats after a few periods (10 MHz: 5 periods, 42 samples at
// 84 MHz), so its sampled count takes a few such stretches, not every edge of the gate; the count
// is still that of every sample, one by one.
TEST(SignalTest, SampledGlitchedFastInputsCountEverySampleThatSeesARise) {
  for (const char* text : {"square:10M,glitch=5ns", "square:30M,glitch=5ns", "square:33M,glitch=3ns",
                           "square:7M,glitch=20ns,every=3", "square:45M,duty=0.3,glitch=2ns@300",
                           "square:99M,glitch=2ns"}) {
    SignalGenerator g = parse_signal(text);
    for (ClockDomain clk : {ClockDomain(hz(84'000'000)), ClockDomain(hz(84'000'000), 777'777, 31)}) {
      const Picos t0 = 1'000'003, t1 = 301'000'000;
      std::uint64_t n = 0;
      for (std::uint64_t k = clk.cycles_at(t0) + 1; k <= clk.cycles_at(t1); ++k)
        n += g.level(clk.time_of(k)) && !g.level(clk.time_of(k - 1));
      EXPECT_EQ(g.sampled_rising_edges(t0, t1, clk), n) << text << ", clock anchored at " << clk.anchor_time();
    }
  }
}

// A count that walks every edge (a jittered input) looks at the run's stop flag as it goes: while
// the flag is clear the count is the whole one; once it is set the walk gives up with a count short
// of it and has the run stopped, once, and later questions give up at once too.
TEST(SignalTest, AWalkGivesUpWhenTheRunIsToStop) {
  SignalGenerator g = parse_signal("square:100M,jitter=1ps,seed=1");
  const ClockDomain clk(hz(84'000'000));
  const Picos t1 = 200 * kPsPerUs;  // 40 000 edges
  const std::uint64_t whole = g.sampled_rising_edges(0, t1, clk);
  ASSERT_GT(whole, 2 * kWalkStopSteps);
  for (const bool stop : {false, true}) {
    volatile std::sig_atomic_t flag = stop ? SIGINT : 0;
    int stops = 0;
    const WalkStopWatch watch(flag, [&stops] { ++stops; });
    const std::uint64_t n = g.sampled_rising_edges(0, t1, clk);
    const std::uint64_t again = g.sampled_rising_edges(t1, 2 * t1, clk);
    EXPECT_EQ(walk_given_up(), stop);
    EXPECT_EQ(stops, stop ? 1 : 0) << "the run is stopped once";
    if (stop) {
      EXPECT_LT(n, whole) << "given up before the end";
      EXPECT_EQ(again, 0u) << "a later walk gives up at once";
    } else {
      EXPECT_EQ(n, whole);
    }
  }
  EXPECT_FALSE(walk_given_up()) << "the watch ended with its scope";
}
