/*
 * Turns the words of the command line into a SimOptions and holds the help text. One pass from
 * left to right fills the struct, starting from its defaults, and rules between options are
 * checked after it. A bad word ends the parse with a UsageError. File names, the frequency and the
 * signal are passed on as typed.
 */
#include "sim/board/options.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace gcsim {

namespace {

// Reads the whole of text as one finite number from lo to hi, both ends included; opt only names
// the option in the error.
double parse_number(const std::string& opt, const std::string& text, double lo, double hi) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "3x" leaves end on the x and is refused.
  // Empty text leaves end on the terminator and needs its own test; isfinite refuses "inf", "nan"
  // and overflow such as 1e999.
  if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(v))
    throw UsageError(opt + ": '" + text + "' is not a number");
  if (v < lo || v > hi) {
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", lo, hi);
    throw UsageError(opt + ": " + text + " is out of range (" + range + ")");
  }
  return v;
}

}  // namespace

std::string usage_text() {
  return
      "usage: gatecount-sim [--freq HZ | --signal SPEC] [--seconds S] [--vcd FILE] [--trace FILE]\n"
      "                     [--json FILE] [--no-crystal] [--ppm E] [--realtime] [--no-fast-forward]\n"
      "                     [--lenient] [--quiet] FIRMWARE.elf\n"
      "\n"
      "Runs a gatecount firmware image on the virtual STM32F407 board: the processor, clock tree,\n"
      "GPIO ports and timers, an HD44780 16x2 LCD on port D and a signal generator on PA15.\n"
      "\n"
      "  --freq HZ          square wave of HZ on PA15 (0 to 100M; suffixes k and M), default 1000\n"
      "  --signal SPEC      input signal: const:0 | const:1 | square:F[,duty=D][,phase=DEG]\n"
      "                     or a schedule T=SIGNAL;T=SIGNAL;... with T like 0s, 2.5s, 300ms\n"
      "  --seconds S        device time to run (default 6)\n"
      "  --vcd FILE         waveform of PB1 (gate), PA15, the LCD bus and PE8 for GTKWave/PulseView\n"
      "  --trace FILE       every peripheral access: time, PC, address, value, read or write\n"
      "  --json FILE        the timeline (LCD changes, diagnostics, summary) for scripts\n"
      "  --no-crystal       a board without the 8 MHz crystal: HSERDY never comes\n"
      "  --ppm E            crystal error in parts per million (e.g. 20 or -35.5)\n"
      "  --realtime         pace the run to the wall clock\n"
      "  --no-fast-forward  execute idle polling loops instead of jumping to the next event\n"
      "  --lenient          read unmodelled addresses as zero (with a warning) instead of a bus fault\n"
      "  --quiet            print only the summary\n"
      "  --help             this text\n";
}

SimOptions parse_options(const std::vector<std::string>& args) {
  SimOptions o;
  // Takes the next word as the value and moves the caller's i onto it, so the loop does not read
  // it again as an option. A leading '-' is accepted, which lets "--ppm -35.5" work.
  auto value = [&](std::size_t& i) -> const std::string& {
    if (i + 1 >= args.size()) throw UsageError(args[i] + " needs a value");
    return args[++i];
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--freq") {
      o.freq = value(i);
    } else if (a == "--signal") {
      o.signal = value(i);
    } else if (a == "--seconds") {
      // a still refers to the option's own word after value(i) has moved i, so an error names the
      // option.
      o.seconds = parse_number(a, value(i), 0.0, 1e6);
    } else if (a == "--vcd") {
      o.vcd = value(i);
    } else if (a == "--trace") {
      o.trace = value(i);
    } else if (a == "--json") {
      o.json = value(i);
    } else if (a == "--no-crystal") {
      o.no_crystal = true;
    } else if (a == "--ppm") {
      o.ppm = parse_number(a, value(i), -10000.0, 10000.0);
    } else if (a == "--realtime") {
      o.realtime = true;
    } else if (a == "--no-fast-forward") {
      o.fast_forward = false;
    } else if (a == "--lenient") {
      o.lenient = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option '" + a + "' (see --help)");
    } else if (!o.firmware.empty()) {
      throw UsageError("more than one firmware file given ('" + o.firmware + "' and '" + a + "')");
    } else {
      o.firmware = a;
    }
  }
  // Help skips the checks below, so "--help" alone needs no firmware; a bad word anywhere on the
  // line has already thrown.
  if (o.help) return o;
  if (o.freq && o.signal) throw UsageError("--freq and --signal exclude each other");
  if (o.firmware.empty()) throw UsageError("no firmware file given (see --help)");
  return o;
}

}  // namespace gcsim
