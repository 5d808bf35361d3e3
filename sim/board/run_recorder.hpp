#pragma once
// Collects what the run plot shows from a running board: the PB1 gate, the input schedule, the
// gate-end interrupts (entries of TIM3's interrupt, the one that ends each gate), the screens and
// the diagnostics. Construct it before the run; record() may be called at any time.
//
// The gate and the interrupts are kept here, each in its own bounded log of kLimit entries:
// about 15 hours of a healthy gate, and a fixed amount of memory whatever the firmware does to
// the pin. Past the limit the record says up to when each lane is complete, and the plot shows
// the rest as not recorded. Diagnostics are those the board keeps (the first of each kind), with
// the count and last time of the kinds it stopped keeping.
#include <cstddef>

#include "sim/board/board.hpp"
#include "sim/core/bounded_log.hpp"
#include "sim/trace/run_plot.hpp"

namespace gcsim {

class RunRecorder {
 public:
  static constexpr std::size_t kLimit = 100'000;

  explicit RunRecorder(Board& board);
  RunRecord record() const;

 private:
  const Board& board_;
  BoundedLog<RunRecord::Level> gate_{kLimit};
  BoundedLog<Picos> interrupts_{kLimit};
};

}  // namespace gcsim
