#pragma once
// Runs a board to an end time for the command line, as fast as it goes or paced against a clock
// (real time: device time never runs ahead of the wall clock by more than one slice), and
// measures the wall time the run took. The run goes in slices of device time so that an
// interrupt (Ctrl-C) is seen between two.
//
// Where a slice ends is visible in what a run records (a stop ends an idle jump, and the polling
// loop runs again before the next one), so slices have a fixed device length and never follow
// the wall time they take: the same run records the same on any machine, loaded or not. A stuck
// processor still runs to the end, as a board on the bench would.
//
// The clock is a parameter so that pacing can be checked without waiting for it.
#include <functional>

#include "sim/core/time.hpp"

namespace gcsim {

class Board;

struct PacingClock {
  std::function<double()> seconds;            // wall time in seconds from any fixed origin
  std::function<void(double)> sleep_seconds;  // waits that long
  static PacingClock wall();                  // the steady clock and std::this_thread::sleep_for
};

class Runner {
 public:
  // Device time paced in slices of this length when running in real time.
  static constexpr Picos kPaceSlice = 10 * kPsPerMs;
  // Device time between checks for an interrupt otherwise, at most: long enough to cost nothing.
  static constexpr Picos kInterruptSlice = 50 * kPsPerMs;

  explicit Runner(Board& board, bool realtime = false, PacingClock clock = PacingClock::wall());

  // Checked between slices; the run ends at the first slice boundary where it returns true.
  void set_interrupt(std::function<bool()> interrupted) { interrupted_ = std::move(interrupted); }
  // Called after every slice (for a progress line).
  void set_after_slice(std::function<void()> f) { after_slice_ = std::move(f); }

  // Runs until device time `end`, a stop from a callback, or an interrupt.
  void run_until(Picos end);
  // Wall time since the runner was made.
  double wall_seconds() const { return clock_.seconds() - start_; }

 private:
  Board& board_;
  bool realtime_;
  PacingClock clock_;
  double start_;
  std::function<bool()> interrupted_;
  std::function<void()> after_slice_;
};

}  // namespace gcsim
