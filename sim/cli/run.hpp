#pragma once
// The parts of a command-line run that both modes share (a plain run and a run served to gdb):
// the console that shows screens and diagnostics as they happen, and the end of the run (the
// summary, the JSON timeline, the files that lost data and the exit status).
//
// A plain run goes parse -> build -> open outputs -> run -> report (run_board); under --gdb the
// debugger drives the run between build and report (run_with_gdb).
#include <csignal>
#include <string>
#include <vector>

#include "sim/board/board.hpp"
#include "sim/cli/options.hpp"
#include "sim/trace/output_file.hpp"

namespace gcsim {

// Prints every settled screen and every diagnostic above Info on standard output as it happens.
void attach_console(Board& b);

// How a run ended, as the report needs it.
struct RunEnd {
  int signal = 0;                  // SIGINT or SIGTERM when one ended the run early
  double wall_seconds = 0;         // wall time the run took
  std::vector<std::string> lost;   // one line per output file that lost data
};

// The exit status of a run that has ended (ExitStatus, the first that holds).
int exit_status(const Board& b, const SimOptions& opt, const RunEnd& end);

// Prints the summary (and how the run was interrupted), writes the JSON timeline to `json` when
// given, names every file that lost data on standard error, and returns the exit status.
int report(const Board& b, const SimOptions& opt, RunEnd end, OutputFile* json);

// The two modes. `signal` is set by the handlers of SIGINT and SIGTERM.
int run_board(const SimOptions& opt, volatile std::sig_atomic_t& signal);
int run_with_gdb(const SimOptions& opt, volatile std::sig_atomic_t& signal);

}  // namespace gcsim
