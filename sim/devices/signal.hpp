#pragma once
// The signal generator on PA15: a constant level, a square wave, or a schedule of such segments
// that start at given device times. Every question the counter asks (edges in an interval, the
// time of the k-th edge, the transitions a synchroniser sees) is answered in closed form with exact
// integer arithmetic, so a 21 MHz input over hours costs the same as 1 Hz.
//
// Waveform conventions
// - A square wave of frequency f, duty d and phase p (fractions of one period) has the level
//   high  <=>  frac((t - start) * f + p) < d,
//   so with phase 0 the wave rises at its segment's start; a positive phase advances the wave (at
//   phase 90 degrees and duty 0.5 it starts a quarter period into its high phase and falls at T/4).
// - Duty and phase are held in units of 1/kTurn of a period (kTurn = 36 000 000): a decimal
//   fraction with up to five decimals and an angle in degrees with up to five decimals are exact.
// - Edges sit at exact rational instants. Counts over (t0, t1] include an edge exactly at t1 and
//   exclude one exactly at t0. An edge time reported in picoseconds is rounded UP: it is the first
//   picosecond at which the new level holds, the same rule as ClockDomain::time_of. level(t) is
//   the exact level at the instant t.
// - A schedule switches waveforms at its segment starts; a switch from low to high is a rising
//   edge at the segment start. Before the first segment the input is low.
// - A synchroniser sample taken at cycle k of a clock domain sees the exact level at the instant
//   cycle k completes (ClockDomain::time_of(k) is that instant rounded up to the picosecond).
//   sampled_rising_edges counts the samples that see high after a sample that saw low. This is
//   exact in every regime, including an input faster than half the sample rate, where the count
//   is that of the aliased signal (and 0 for an input at an exact multiple of the sample rate).
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/signals.hpp"
#include "sim/core/time.hpp"

namespace gcsim {

// Faults added to a square wave. All of them keep the generator a pure function of time: every
// edge is computed from its own index, so the same description gives the same edges to the
// picosecond whatever the order and the slicing of the questions asked.
// - Jitter moves each edge n (rising edge of period k: n = 2k, falling: 2k + 1) by an amount
//   drawn from the seed and n alone: sigma * (u_1 + ... + u_12 - 6) for twelve uniform numbers of
//   a counter-based generator, a Gaussian of RMS sigma bounded at +-6 sigma, in whole picoseconds.
// - A glitch is an extra high pulse of the given width starting at the given phase of a period
//   (from that period's nominal rising edge), in every period or every Nth (periods 0, N, 2N ...).
//   It is not jittered, and it must lie in the low phase, clear of the jittered edges around it.
// Edges of a wave with faults sit at whole picoseconds: each nominal edge is rounded up, then moved.
// A synchroniser's or filter's count of such a wave takes one pass over its edges in the interval
// (a few nanoseconds per edge), drawing an edge's jitter only where a sample lies within 6 sigma
// of the nominal edge: elsewhere the samples see what they would see without it.
struct Faults {
  Picos jitter_rms = 0;  // sigma in ps; 0: none
  std::uint64_t seed = 0;
  Picos glitch_width = 0;          // ps; 0: none
  std::uint64_t glitch_phase = 0;  // from the period's rising edge, in units of 1/kTurn of a period
  std::uint64_t glitch_every = 1;  // a glitch in periods 0, N, 2N, ...
  bool any() const { return jitter_rms != 0 || glitch_width != 0; }
  bool operator==(const Faults&) const = default;
};

// What one segment of the input does.
struct Waveform {
  static constexpr std::uint64_t kTurn = 36'000'000;  // one period, in duty/phase units
  static constexpr MilliHz kMaxFrequency = hz(100'000'000);

  enum class Kind { Constant, Square };
  Kind kind = Kind::Constant;
  bool level = false;              // Constant
  MilliHz frequency = 0;           // Square, in millihertz, 0 < f <= 100 MHz
  std::uint64_t duty = kTurn / 2;  // Square, 0 < duty < kTurn
  std::uint64_t phase = 0;         // Square, 0 <= phase < kTurn
  Faults faults;                   // Square

  static Waveform constant(bool level);
  // Throws std::invalid_argument for a frequency above 100 MHz or a duty outside (0, kTurn).
  // A frequency of 0 gives the constant level the wave holds at its phase.
  static Waveform square(MilliHz f, std::uint64_t duty = kTurn / 2, std::uint64_t phase = 0);
  // This square wave with faults. Throws std::invalid_argument when the jitter could reorder
  // edges (6 sigma must stay inside every phase with a picosecond to spare) or the glitch does
  // not fit in the low phase.
  Waveform with(const Faults& f) const;
  // The shortest high or low phase in ps (rounded down), faults included; kNever for a constant.
  Picos narrowest_phase() const;

  bool operator==(const Waveform&) const = default;
};

struct SignalSegment {
  Picos start = 0;
  Waveform wave;
  bool operator==(const SignalSegment&) const = default;
};

class SignalGenerator : public EdgeSource {
 public:
  SignalGenerator() : SignalGenerator(Waveform::constant(false)) {}
  explicit SignalGenerator(Waveform w);
  // Segment starts must increase strictly (std::invalid_argument otherwise).
  explicit SignalGenerator(std::vector<SignalSegment> schedule);

  const std::vector<SignalSegment>& segments() const { return segs_; }
  // One line for a person: "square 1000 Hz duty 0.5 phase 0" or "0 s: ...; 3 s: ...".
  std::string describe() const;

  bool level(Picos t) const override;
  std::uint64_t rising_edges(Picos t0, Picos t1) const override;
  std::uint64_t sampled_rising_edges(Picos t0, Picos t1, const ClockDomain& sampler) const override;
  Picos time_of_rising_edge(Picos after, std::uint64_t k) const override;
  Picos next_change(Picos t) const override;
  MilliHz max_frequency(Picos t0, Picos t1) const override;
  // The shorter phase of the square segments in (t0, t1]; 0 when a segment starts inside the
  // interval (a switch can cut a phase short).
  Picos narrowest_phase(Picos t0, Picos t1) const override;
  // The longer phase of a square segment (with its jitter); kNever for a constant or a switch.
  Picos widest_phase(Picos t0, Picos t1) const override;
  // The time after which a square segment without jitter repeats: the fewest whole periods
  // (times N for a glitch every Nth period) that last a whole number of picoseconds; 0 for jitter.
  Picos exact_period(Picos t0, Picos t1) const override;
  Picos held_every_period(Picos t0, Picos t1) const override;
  std::uint64_t filtered_rises(Picos t0, Picos t1, const ClockDomain& sampler, unsigned n) const override;

 private:
  std::size_t segment_at(Picos t) const;
  Picos segment_end(std::size_t i) const { return i + 1 < segs_.size() ? segs_[i + 1].start : kNever; }
  bool rises_at_boundary(std::size_t i) const;  // segment i -> i + 1
  // Low-to-high steps of samples k0 .. k1, each the level at its picosecond (waves with faults).
  std::uint64_t sampled_at_picoseconds(std::uint64_t k0, std::uint64_t k1, const ClockDomain& clk) const;
  std::vector<SignalSegment> segs_;
};

// "1000 Hz", "12.5 Hz", "0.001 Hz": the exact value in hertz.
std::string format_frequency(MilliHz f);
// "0 s", "1.5 s", "0.000000000001 s": the exact value in seconds.
std::string format_seconds(Picos t);
// "5 ns", "1.5 us", "250 ps", "2 s": the exact value in the largest unit it reaches.
std::string format_duration(Picos t);

// Signal descriptions for the command line. Grammar (whitespace around the separators is allowed):
//   signal   := waveform | timed (';' timed)*
//   timed    := time '=' waveform                   times increase strictly; "0s=const:1;2.5s=..."
//   time     := decimal ('s' | 'ms' | 'us' | 'ns' | 'ps')     a whole number of picoseconds
//   waveform := 'const:' ('0' | '1' | 'low' | 'high')
//             | 'square:' frequency (',' option)*
//             | 'pulse:' frequency ',' 'width=' time (',' option)*   a square of that pulse width
//   option   := 'duty=' decimal ['%']               strictly between 0 and 1 (or 0 and 100 %)
//             | 'width=' time                       the high phase (instead of duty; pulse: only)
//             | 'phase=' angle
//             | 'jitter=' time                      RMS of a Gaussian jitter on every edge
//             | 'seed=' digits                      the jitter's seed (default: drawn and shown)
//             | 'glitch=' time ['@' angle]          an extra pulse at that phase (default 270 deg)
//             | 'every=' digits                     the glitch in every Nth period only
//   angle    := ['-'] decimal ['deg' | 'turn']      degrees by default; 'turn' = periods
//   frequency:= decimal ['k' | 'M'] ['Hz']          0 to 100 MHz, a whole number of millihertz
//   decimal  := digits ['.' digits]
// Each option at most once. A frequency of 0 is a generator with its output off (constant low).
// Examples: "const:0", "square:1000", "square:12.5k,duty=0.25,phase=90", "square:21MHz",
//           "0s=square:1k;3s=square:2k;5s=const:0", "pulse:1M,width=5ns",
//           "square:10k,jitter=2ns,seed=7", "square:1k,glitch=50ns@270", "square:1k,glitch=1us,every=10".
// Throws std::invalid_argument with one line naming the description and its bad part.
SignalGenerator parse_signal(std::string_view text);
// "12345678", "12.5k", "21M", "1kHz" -> millihertz; throws std::invalid_argument.
MilliHz parse_frequency(std::string_view text);
// "2.5s", "200ms", "10ns" -> picoseconds, by the grammar's `time`; throws std::invalid_argument.
Picos parse_time(std::string_view text);

}  // namespace gcsim
