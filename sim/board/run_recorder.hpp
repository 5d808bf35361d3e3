#pragma once
// Collects what the run plot shows from a running board: the PB1 gate, the input schedule, the
// gate-end interrupts (entries of TIM3's interrupt, the one that ends each gate), the screens and
// the diagnostics. Construct it before the run; record() may be called at any time.
#include <vector>

#include "sim/board/board.hpp"
#include "sim/trace/run_plot.hpp"

namespace gcsim {

class RunRecorder {
 public:
  explicit RunRecorder(Board& board);
  RunRecord record() const;

 private:
  const Board& board_;
  std::vector<Picos> interrupts_;
};

}  // namespace gcsim
