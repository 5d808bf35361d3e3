#pragma once
// Command-line options of gatecount-sim.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace gcsim {

struct SimOptions {
  std::string firmware;              // the ELF to run
  std::optional<std::string> freq;   // --freq HZ (a square wave of that frequency)
  std::optional<std::string> signal; // --signal SPEC
  double seconds = 6.0;              // --seconds S, device time
  std::optional<std::string> vcd;    // --vcd FILE
  std::optional<std::string> trace;  // --trace FILE
  std::optional<std::string> json;   // --json FILE
  bool no_crystal = false;           // --no-crystal: HSE never starts
  double ppm = 0.0;                  // --ppm E: crystal error
  bool realtime = false;             // --realtime: pace to the wall clock
  bool fast_forward = true;          // --no-fast-forward turns the idle jump off
  bool lenient = false;              // --lenient: unmodelled addresses read as zero
  bool quiet = false;                // --quiet: no screens, only the summary
  bool help = false;
};

// A bad command line; what() is one line for the user.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Each option with a value takes it as the next word or after '=' (`--seconds 3`, `--seconds=3`).
SimOptions parse_options(const std::vector<std::string>& args);
std::string usage_text();
// Every option the parser knows, as spelled on the command line ("--freq", ...).
std::vector<std::string> option_names();

}  // namespace gcsim
