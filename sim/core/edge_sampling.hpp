#pragma once
// What a clocked input stage sees of an EdgeSource: a sampler that takes the input's level at each
// cycle of a clock, followed by a digital filter that moves its output to a new level only after N
// consecutive samples agree on it (N = 1: the plain synchroniser).
//
// This is the generic, exact answer for any source that can tell its level and its next change:
// the work is one step per input change or per sample, whichever is fewer, in the interval asked
// for plus the history needed to know the filter's state at its start. Sources with a closed form
// (a periodic square wave) answer faster through their own sampled_rising_edges(); the timer uses
// this only where no closed form applies.
//
// Conventions
// - Sample k sees source.level(sampler.time_of(k)), the level at the picosecond the sample is
//   taken (ClockDomain::time_of rounds up).
// - A rising transition of the filter output is registered at the sample that completes the run
//   of N high samples; counts over (t0, t1] take the registrations at samples whose time lies in
//   (t0, t1].
// - The filter's state at t0 is rebuilt from the input's history: from the latest run of N equal
//   samples before it, looking back at most kMaxHistorySamples samples, or from the sampler's
//   anchor, where the output is taken as low (the filter's reset state). An input that holds no
//   level for N samples within that history leaves the output where it was: low.
//
// Giving up on a signal
// - One question can take a walk over hundreds of millions of input changes (a fast jittered
//   input counted over a whole gate), far longer than a person waits for Ctrl-C to be answered.
//   A front end that ends its run on a signal hands the flag its handler sets to
//   watch_walk_stop(). Walks look at it every kWalkStopSteps steps; once it is set, every walk ends
//   where it is and answers with what it has counted so far, short of the input's true count, and
//   the first to do so calls `give_up`, which must end the run at once (stop the core): nothing
//   decided from such an answer may reach what the run records.
#include <csignal>
#include <cstdint>
#include <functional>

#include "sim/core/signals.hpp"
#include "sim/core/time.hpp"

namespace gcsim {

inline constexpr std::uint64_t kMaxHistorySamples = 1u << 22;
// Steps of a walk between two looks at the stop flag: a few microseconds of work.
inline constexpr unsigned kWalkStopSteps = 1u << 10;

// Makes walks give up once `*flag` is non-zero (see above); nullptr: they never do. The flag and
// `give_up` must outlive the watch; WalkStopWatch ends it.
void watch_walk_stop(const volatile std::sig_atomic_t* flag, std::function<void()> give_up);
// Whether a walk has given up since the last watch_walk_stop().
bool walk_given_up();
// For walks of their own: whether to give up now, looked at every kWalkStopSteps steps; the
// first walk to give up has the run stopped.
bool walk_must_stop();

// Watches `flag` for as long as it lives.
class WalkStopWatch {
 public:
  WalkStopWatch(const volatile std::sig_atomic_t& flag, std::function<void()> give_up) {
    watch_walk_stop(&flag, std::move(give_up));
  }
  ~WalkStopWatch() { watch_walk_stop(nullptr, {}); }
  WalkStopWatch(const WalkStopWatch&) = delete;
  WalkStopWatch& operator=(const WalkStopWatch&) = delete;
};

// First sample k (at or after the sampler's anchor) whose time is at or after t.
std::uint64_t first_sample_at_or_after(const ClockDomain& sampler, Picos t);

// The samples of an input as a walk reads them: run by run, from a given sample on. A walk's
// answer depends on the levels of the samples alone, so any runs that give the same levels give
// the same counts, however long their steps.
class SampleRuns {
 public:
  virtual ~SampleRuns() = default;
  // Goes to sample k (at or after the sampler's anchor) and returns its level.
  virtual bool start(std::uint64_t k) = 0;
  // From the current sample k on: a later sample kc such that samples k .. kc - 1 all have the
  // level of sample k (the first sample of the other level, or any earlier one). When kc <= limit
  // `level` is set to kc's level and the runs go on from kc; past `limit` the walk is over.
  virtual std::uint64_t next(std::uint64_t limit, bool& level) = 0;
};

// The runs of any source, through its level() and next_change(): one step per change of the
// input or per sample, whichever is fewer.
class SourceRuns final : public SampleRuns {
 public:
  SourceRuns(const EdgeSource& source, const ClockDomain& sampler) : s_(source), c_(sampler) {}
  bool start(std::uint64_t k) override;
  std::uint64_t next(std::uint64_t limit, bool& level) override;

 private:
  const EdgeSource& s_;
  const ClockDomain& c_;
  std::uint64_t k_ = 0;
};

// Low-to-high steps k - 1 -> k of the samples `runs` gives, for k in (k0, k1] (no filter).
std::uint64_t sampled_rises(SampleRuns& runs, std::uint64_t k0, std::uint64_t k1);

// Registrations of rising transitions of the N-sample filter output in (t0, t1].
std::uint64_t filtered_rising_edges(const EdgeSource& source, Picos t0, Picos t1, const ClockDomain& sampler,
                                    unsigned n);
// The same, with the samples read from `runs` (a faster view of the same source's samples).
std::uint64_t filtered_rising_edges(const EdgeSource& source, SampleRuns& runs, Picos t0, Picos t1,
                                    const ClockDomain& sampler, unsigned n);

}  // namespace gcsim
