#pragma once
// Runs a board to an end time for the command line, as fast as it goes or paced against a clock
// (real time: device time never runs ahead of the wall clock by more than one slice), and
// measures the wall time the run took. The run goes in slices so that an interrupt (Ctrl-C) is
// seen within one slice of device time; a stuck processor still runs to the end, as a board on
// the bench would.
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
  // Device time between checks for an interrupt otherwise: short enough to answer Ctrl-C at once
  // even when the board runs slower than real time, long enough to cost nothing.
  static constexpr Picos kInterruptSlice = 50 * kPsPerMs;

  explicit Runner(Board& board, bool realtime = false, PacingClock clock = PacingClock::wall());

  // Checked between slices; the run ends at the first slice boundary where it returns true.
  void set_interrupt(std::function<bool()> interrupted) { interrupted_ = std::move(interrupted); }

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
};

}  // namespace gcsim
