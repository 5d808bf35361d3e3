#pragma once
// gatecount-sim --gdb: the board halted at reset, served to one debugger at a time.
#include <csignal>

#include "sim/board/board.hpp"
#include "sim/board/options.hpp"

namespace gcsim {

// Runs the debug server until the client kills the board, the run reaches --seconds (when
// given), or `signal` becomes non-zero; then prints the summary. Returns the exit status.
int run_with_gdb(const SimOptions& opt, const BoardConfig& cfg, volatile std::sig_atomic_t& signal);

}  // namespace gcsim
