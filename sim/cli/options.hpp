#pragma once
// Command-line options of gatecount-sim. Each option is parsed once, in its row of the table in
// options.cpp, into the type the program uses: what configures the board lands in `board`, ready
// to build it; times are device time; names of enum values come from the tables beside their enums.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board/board.hpp"
#include "sim/core/time.hpp"
#include "sim/gdb/server.hpp"
#include "sim/trace/lcd_picture.hpp"

namespace gcsim {

struct SimOptions {
  std::string firmware;  // the ELF to run
  // --freq, --signal, --no-crystal, --ppm, --lcd-warm, --lcd-supply, --lcd-clock, --timing,
  // --no-fast-forward and --lenient, as the board is built from them.
  BoardConfig board;
  std::optional<std::string> input;              // the --freq or --signal text as given, for the record
  Picos seconds = 6 * kPsPerSecond;              // --seconds: device time to run
  bool seconds_given = false;                    // --seconds was on the command line
  std::optional<gdb::Endpoint> gdb;              // --gdb [HOST:]PORT: serve a debugger instead of running
  std::optional<std::size_t> checkpoint_mib;     // --checkpoint-memory MIB: the budget for going back under gdb
  std::optional<std::string> vcd;                // --vcd FILE
  Picos vcd_timescale = 1;                       // --vcd-timescale 1ps|1ns|10ns
  bool vcd_bus = false;                          // --vcd-bus: the LCD data bus as a 4-bit vector too
  std::optional<std::string> trace;              // --trace FILE
  std::optional<std::string> json;               // --json FILE ("-": standard output)
  std::optional<std::string> screenshot;         // --screenshot FILE.png|FILE.svg: the LCD at the end
  std::vector<Picos> screenshot_at;              // --screenshot-at T, each to FILE-T.ext, in the order given
  LcdColour lcd_colour = LcdColour::Green;       // --lcd-colour
  std::optional<std::string> plot;               // --plot FILE.svg
  bool realtime = false;                         // --realtime: pace to the wall clock
  bool quiet = false;                            // --quiet: no screens, only the summary
  bool strict = false;                           // --strict: timing violations make the exit status non-zero
  bool keep_going = false;                       // --keep-going: run on after a storm or a lock-up
  bool help = false;
};

// A bad command line; what() is one line for the user.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What gatecount-sim's exit status says, so that `gatecount-sim ... && echo ok` means what it
// says. When several hold, the first in this list is the status.
enum ExitStatus : int {
  kExitSighup = 129,  // ended early by SIGHUP (128 + 1), SIGINT (128 + 2) or SIGTERM (128 + 15), outputs complete
  kExitSigint = 130,
  kExitSigterm = 143,
  kExitOutput = 3,      // an output file (--vcd, --json, --plot, ...) or standard output could not be written
  kExitProcessor = 1,   // the processor faulted, locked up or got stuck
  kExitViolations = 4,  // with --strict: timing rules were broken
  kExitUsage = 2,       // a bad command line or a firmware file that cannot be loaded
  kExitHealthy = 0,     // the run reached its end with the processor healthy
};

// Each option with a value takes it as the next word or after '=' (`--seconds 3`, `--seconds=3`).
// Throws UsageError.
SimOptions parse_options(const std::vector<std::string>& args);
std::string usage_text();
// Where the screenshot taken at `at` goes: FILE's name with "-T" before its ending, T the exact
// device time ("lcd.png" at 2.5 s -> "lcd-2.5s.png").
std::string screenshot_path(const std::string& file, Picos at);
// Every option the parser knows, as spelled on the command line ("--freq", ...).
std::vector<std::string> option_names();

}  // namespace gcsim
