#pragma once
// The parts of a command-line run that both modes share (a plain run and a run served to gdb):
// the console that shows screens and diagnostics as they happen, and the end of the run (the
// summary, the JSON timeline, the files that lost data and the exit status).
//
// A plain run goes parse -> check outputs -> build -> open outputs -> run -> report (run_board);
// under --gdb the debugger drives the run between build and report (run_with_gdb).
#include <csignal>
#include <string>
#include <vector>

#include "sim/board/board.hpp"
#include "sim/cli/console.hpp"
#include "sim/cli/options.hpp"
#include "sim/trace/output_file.hpp"

namespace gcsim {

// Prints every settled screen and every diagnostic above Info as it happens.
void attach_console(Board& b, Console& console);

// How a run ended, as the report needs it.
struct RunEnd {
  int signal = 0;                 // the signal that ended the run early (SIGHUP, SIGINT, SIGTERM), or 0
  std::string ended_early;        // why the board ended the run before its time ("the processor locked up"), or empty
  double wall_seconds = 0;        // wall time the run took
  std::vector<std::string> lost;  // one line per output file that lost data
};

// Why the processor can make no more progress worth running for (an interrupt storm, a
// lock-up), or empty; a run ends early for it unless --keep-going.
std::string processor_ended(const Board& b);

// The exit status of a run that has ended (ExitStatus, the first that holds).
int exit_status(const Board& b, const SimOptions& opt, const RunEnd& end);

// Prints the summary (and how the run was interrupted), writes the JSON timeline to `json` or,
// with --json -, to standard output, names every output that lost data on standard error, and
// returns the exit status.
int report(const Board& b, const SimOptions& opt, RunEnd end, Console& console, OutputFile* json);

// The name a signal that ends a run has in messages and in the timeline ("SIGTERM").
const char* signal_name(int signal);

// The two modes. `signal` is set by the handlers of SIGHUP, SIGINT and SIGTERM.
int run_board(const SimOptions& opt, volatile std::sig_atomic_t& signal);
int run_with_gdb(const SimOptions& opt, volatile std::sig_atomic_t& signal);

}  // namespace gcsim
