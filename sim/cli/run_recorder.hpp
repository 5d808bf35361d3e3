#pragma once
// Collects what the run plot shows from a running board: the PB1 gate, the input schedule, the
// gate-end interrupts (entries of TIM3's interrupt, the one that ends each gate), the screens and
// the diagnostics. Construct it before the run; record() may be called at any time.
//
// The gate is the board's own log of PB1 (its probes keep kLimit changes: about 15 hours of a
// healthy gate); the interrupts are kept here, in a bounded log of as many entries: a fixed
// amount of memory whatever the firmware does. Past the limit the record says up to when each
// lane is complete, and the plot shows the rest as not recorded. Screens and diagnostics are
// those the board keeps (the first of each kind), with the count and last time of the kinds it
// stopped keeping.
#include <cstddef>

#include "sim/board/board.hpp"
#include "sim/core/bounded_log.hpp"
#include "sim/trace/run_plot.hpp"

namespace gcsim {

class RunRecorder {
 public:
  static constexpr std::size_t kLimit = Probes::kGateLogLimit;

  explicit RunRecorder(Board& board);
  RunRecord record() const;

 private:
  const Board& board_;
  BoundedLog<Picos> interrupts_{kLimit};
};

}  // namespace gcsim
