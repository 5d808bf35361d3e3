#pragma once
// Command-line options of gatecount-sim.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace gcsim {

struct SimOptions {
  std::string firmware;                   // the ELF to run
  std::optional<std::string> freq;        // --freq HZ (a square wave of that frequency)
  std::optional<std::string> signal;      // --signal SPEC
  double seconds = 6.0;                   // --seconds S, device time (a unit s, ms or us may follow)
  bool seconds_given = false;             // --seconds was on the command line
  std::optional<std::string> gdb;         // --gdb [HOST:]PORT: serve a debugger instead of running
  std::optional<std::string> vcd;         // --vcd FILE
  std::uint64_t vcd_timescale_ps = 1;     // --vcd-timescale 1ps|1ns|10ns
  std::optional<std::string> trace;       // --trace FILE
  std::optional<std::string> json;        // --json FILE
  std::optional<std::string> screenshot;  // --screenshot FILE.png|FILE.svg: the LCD at the end
  std::vector<double> screenshot_at;      // --screenshot-at T (seconds), each to FILE-T.ext
  std::string lcd_colour = "green";       // --lcd-colour green|blue
  std::optional<std::string> plot;        // --plot FILE.svg
  bool no_crystal = false;                // --no-crystal: HSE never starts
  double ppm = 0.0;                       // --ppm E: crystal error
  bool lcd_warm = false;                  // --lcd-warm: the display's power-on reset is already over
  bool lcd_5v = false;                    // --lcd-supply 5: the display on 5 V instead of 3.3 V
  std::string timing = "typical";         // --timing typical|fastest|slowest: the processor's cycle counts
  std::string lcd_clock = "typical";      // --lcd-clock typical|slowest|fastest: the display's oscillator
  bool realtime = false;                  // --realtime: pace to the wall clock
  bool fast_forward = true;               // --no-fast-forward turns the idle jump off
  bool lenient = false;                   // --lenient: unmodelled addresses read as zero
  bool quiet = false;                     // --quiet: no screens, only the summary
  bool strict = false;                    // --strict: timing violations make the exit status non-zero
  bool help = false;
};

// A bad command line; what() is one line for the user.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What gatecount-sim's exit status says, so that `gatecount-sim ... && echo ok` means what it
// says. When several hold, the first in this list is the status.
enum ExitStatus : int {
  kExitSigint = 130,  // ended early by SIGINT (128 + 2) or SIGTERM (128 + 15), outputs complete
  kExitSigterm = 143,
  kExitOutput = 3,      // an output file (--vcd, --json, --plot, ...) could not be opened or lost data
  kExitProcessor = 1,   // the processor faulted, locked up or got stuck
  kExitViolations = 4,  // with --strict: timing rules were broken
  kExitUsage = 2,       // a bad command line or a firmware file that cannot be loaded
  kExitHealthy = 0,     // the run reached its end with the processor healthy
};

// Each option with a value takes it as the next word or after '=' (`--seconds 3`, `--seconds=3`).
SimOptions parse_options(const std::vector<std::string>& args);
std::string usage_text();
// Where the screenshot taken at `seconds` goes: FILE's name with "-T" before its ending, T the
// exact device time ("lcd.png" at 2.5 s -> "lcd-2.5s.png").
std::string screenshot_path(const std::string& file, double seconds);
// Every option the parser knows, as spelled on the command line ("--freq", ...).
std::vector<std::string> option_names();

}  // namespace gcsim
